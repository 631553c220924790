// The serial EEPROM at pin level, driven by a host that bit-bangs it the
// way start-up software does.
#include "serial_host.h"

#include <boards/board_factory.h>
#include <boards/serial_eeprom.h>

#include <gtest/gtest.h>

namespace boards {
namespace {

using test::EepromHost;
using Op = SerialEeprom::Op;

class EepromTest : public ::testing::TestWithParam<uint16_t> {
protected:
    void SetUp() override {
        m_board = MakeBoard({.model = 0xB301, .bridge = GetParam()}, m_clock);
        m_eeprom = m_board->FindPart<SerialEeprom>();
        ASSERT_NE(m_eeprom, nullptr);
    }
    unsigned Bits() const { return GetParam() == kBridge9030 ? 8 : 6; }

    VirtualClock m_clock;
    std::unique_ptr<Board> m_board;
    SerialEeprom* m_eeprom = nullptr;
};

// 0x9030 interfaces carry 8 address bits, others 6: the two high bits of an
// address are then simply never sent, and reach a lower word.
TEST_P(EepromTest, ReadsWithTheInterfacesAddressWidth) {
    EXPECT_EQ(m_eeprom->AddressBits(), Bits());
    m_eeprom->SetWord(0x45 & (m_eeprom->WordCount() - 1), 0xA5C3);
    m_eeprom->SetWord(0x06, 0x0102);
    EepromHost host(*m_board, Bits());

    EXPECT_EQ(host.Read(0x45), 0xA5C3);
    EXPECT_FALSE(host.LeadingBit());
    EXPECT_EQ(host.Read(0x06), 0x0102);
    EXPECT_EQ(host.Read(0x07), 0xFFFF);  // never written: erased
    const auto ops = m_eeprom->Instructions();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].op, Op::Read);
    EXPECT_EQ(ops[0].address, Bits() == 8 ? 0x45 : 0x05);
    EXPECT_TRUE(m_eeprom->Violations().empty());
}

TEST_P(EepromTest, WritesOnlyWhileEnabled) {
    EepromHost host(*m_board, Bits());
    host.Write(10, 0x1234, /*enableFirst=*/false);
    EXPECT_EQ(m_eeprom->Word(10), 0xFFFF);

    host.Write(10, 0x1234);
    EXPECT_EQ(m_eeprom->Word(10), 0x1234);
    EXPECT_EQ(host.Read(10), 0x1234);
    EXPECT_FALSE(m_eeprom->WriteEnabled());  // the sequence ends with write disable

    const auto ops = m_eeprom->Instructions();
    ASSERT_EQ(ops.size(), 6u);
    EXPECT_EQ(ops[0].op, Op::Write);
    EXPECT_FALSE(ops[0].accepted);
    EXPECT_EQ(ops[1].op, Op::WriteDisable);
    EXPECT_EQ(ops[2].op, Op::WriteEnable);
    EXPECT_EQ(ops[3].op, Op::Write);
    EXPECT_TRUE(ops[3].accepted);
    EXPECT_EQ(ops[3].address, 10);
    EXPECT_EQ(ops[3].data, 0x1234);
    EXPECT_EQ(ops[4].op, Op::WriteDisable);
    EXPECT_EQ(ops[5].op, Op::Read);
    EXPECT_TRUE(m_eeprom->Violations().empty());
}

// Programming takes the chip's write cycle: busy shows on data-out with
// select high, and an instruction sent meanwhile is ignored.
TEST_P(EepromTest, ProgrammingKeepsTheChipBusyForItsWriteCycle) {
    EepromHost host(*m_board, Bits());
    m_eeprom->SetWord(11, 0xBEEF);
    host.Write(10, 0x1234, /*enableFirst=*/true, /*waitReady=*/false);
    const uint64_t done = m_eeprom->BusyUntilNs();
    ASSERT_GT(done, m_clock.NowNs());
    EXPECT_EQ(done, m_eeprom->Instructions().at(1).atNs + SerialEeprom::kProgramNs);
    EXPECT_EQ(m_eeprom->IgnoredWhileBusy().size(), 1u);  // the write disable
    EXPECT_TRUE(m_eeprom->WriteEnabled());
    EXPECT_NE(host.Read(11), 0xBEEF);  // the read is ignored too: data-out shows busy
    EXPECT_EQ(m_eeprom->IgnoredWhileBusy().size(), 2u);

    m_clock.StepBy(done - m_clock.NowNs());
    EXPECT_EQ(host.Read(11), 0xBEEF);
    EXPECT_EQ(m_eeprom->Word(10), 0x1234);
    EXPECT_TRUE(m_eeprom->Violations().empty());
}

// A host that polls for ready loses nothing, and the cycle lasts the chip's
// programming time.
TEST_P(EepromTest, AHostThatWaitsForReadyLosesNoInstruction) {
    EepromHost host(*m_board, Bits());
    host.Write(10, 0x1234);
    const auto ops = m_eeprom->Instructions();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[2].op, Op::WriteDisable);
    EXPECT_GE(ops[2].atNs, ops[1].atNs + SerialEeprom::kProgramNs);
    EXPECT_TRUE(m_eeprom->IgnoredWhileBusy().empty());
    EXPECT_EQ(host.Read(10), 0x1234);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, EepromTest, ::testing::Values(kBridge9050, kBridge9030),
                         [](const auto& p) { return p.param == kBridge9030 ? "I9030" : "I9050"; });

class EepromTimingTest : public ::testing::Test {
protected:
    VirtualClock m_clock;
    std::unique_ptr<Board> m_board = MakeBoard({.model = 0xB104, .eeprom = {{50, 0x1357}}}, m_clock);
    SerialEeprom& m_eeprom = *m_board->FindPart<SerialEeprom>();
};

TEST_F(EepromTimingTest, AShortenedWaitIsRecorded) {
    EepromHost host(*m_board, m_eeprom.AddressBits(), SerialEeprom::kMinPhaseNs - 1);
    EXPECT_EQ(host.Read(50), 0x1357);  // the chip still answers; the rule is what fails
    const auto violations = m_eeprom.Violations();
    ASSERT_FALSE(violations.empty());
    bool high = false;
    bool setup = false;
    for (const auto& v : violations) {
        EXPECT_EQ(v.heldNs, SerialEeprom::kMinPhaseNs - 1);
        high |= v.rule == SerialEeprom::Rule::ClockHigh;
        setup |= v.rule == SerialEeprom::Rule::DataSetup;
    }
    EXPECT_TRUE(high);
    EXPECT_TRUE(setup);
}

// Data changed in the same write that raises the clock has no set-up time.
TEST_F(EepromTimingTest, DataChangedWithTheRisingEdgeViolatesSetUp) {
    using E = SerialEeprom;
    auto put = [&](uint32_t v) {
        m_board->Write(E::kWindow, E::kControl, 4, v);
        m_clock.Stall(E::kMinPhaseNs);
    };
    put(E::kSelect);
    put(E::kSelect | E::kClock | E::kDataIn);
    put(E::kSelect | E::kDataIn);
    const auto violations = m_eeprom.Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rule, E::Rule::DataSetup);
    EXPECT_EQ(violations[0].heldNs, 0u);
}

TEST_F(EepromTimingTest, OtherControlBitsLatchAndDataOutIdlesHigh) {
    using E = SerialEeprom;
    m_board->Write(E::kWindow, E::kControl, 4, 0x00ABCDEF);
    EXPECT_EQ(m_board->Read(E::kWindow, E::kControl, 4), 0x00ABCDEFu | E::kDataOut);
    m_board->Write(E::kWindow, E::kControl, 4, 0x00ABCDEF | E::kDataOut);
    EXPECT_EQ(m_board->Read(E::kWindow, E::kControl, 4), 0x00ABCDEFu | E::kDataOut);
}

}  // namespace
}  // namespace boards
