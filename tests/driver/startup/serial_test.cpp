// The serial EEPROM and the calibration potentiometers as the driver drives
// them: the bits on each bus, the time each transfer takes on the virtual
// clock, and commands 3, 4 and 5 end to end.
#include "startup_fixture.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

namespace startuptest {
namespace {

using boards::SerialEeprom;

constexpr uint16_t kBridge9030 = 0x9030;
constexpr uint16_t kBridge9050 = 0x9050;

// A test name from a format and unsigned values.
template <class... Values>
std::string Name(const char* format, Values... values) {
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(values)...);
    return text;
}

boards::BoardConfig WithBridge(uint16_t model, uint16_t bridge) {
    boards::BoardConfig config = Model(model);
    config.bridge = bridge;
    return config;
}

// ---- EEPROM read ----------------------------------------------------------------

struct ReadCase {
    uint16_t bridge;
    uint8_t address;        // as sent in command 5
    std::string addressBits;
    uint16_t word;          // the EEPROM word the bits address
    uint64_t durationUs;    // 26 bits (28 with eight address bits) of 40 us plus waits
};

class EepromRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EepromRead, SendsTheAddressAtTheChipsWidthAndTakesTheBusTime) {
    const ReadCase& c = GetParam();
    Machine m(WithBridge(0xB404, c.bridge));
    m.Eeprom().SetWord(c.word, 0xBEEF);
    m.Board().ClearAccessLog();

    uint32_t result = kUntouched;
    const uint64_t before = m.NowNs();
    ASSERT_TRUE(m.Send(qeda::kCmdReadEeprom, {c.address, Addr(&result)}));

    EXPECT_EQ(m.NowNs() - before, c.durationUs * 1000);
    EXPECT_EQ(result, 0xBEEFu);
    const auto frames = EepromFrames(m.Board());
    ASSERT_EQ(frames.size(), 1u);
    // Start bit and READ, the address, then 17 clocks for the chip's
    // leading 0 and the 16 data bits.
    EXPECT_EQ(frames[0].bits.substr(0, 3 + c.addressBits.size()), "110" + c.addressBits);
    EXPECT_EQ(frames[0].bits.size(), 3 + c.addressBits.size() + 17);
    const auto instructions = m.Eeprom().Instructions();
    ASSERT_EQ(instructions.size(), 1u);
    EXPECT_EQ(instructions[0].op, SerialEeprom::Op::Read);
    EXPECT_EQ(instructions[0].address, c.word);
}

INSTANTIATE_TEST_SUITE_P(AddressWidths, EepromRead,
                         ::testing::Values(ReadCase{kBridge9030, 0x45, "01000101", 0x45, 1330},
                                           // the six-bit chip never sees bits 7 and 6
                                           ReadCase{kBridge9050, 0x45, "000101", 0x05, 1250},
                                           ReadCase{kBridge9030, 0xFF, "11111111", 0xFF, 1330}),
                         [](const auto& p) { return Name("I%04XAddress%u", p.param.bridge, p.param.address); });

// Command 5 hands the word over as an unsigned 32-bit value and says so in
// the debug output.
TEST(EepromCommands, ReadZeroExtendsTheWord) {
    Machine m(Model(0xB404));
    m.Eeprom().SetWord(7, 0xFFFE);
    uint32_t result = kUntouched;
    ASSERT_TRUE(m.Send(qeda::kCmdReadEeprom, {7, Addr(&result)}));
    EXPECT_EQ(result, 65534u);
    EXPECT_EQ(TraceCount("[READ EEPROM] addr = 7, data = 65534"), 1u);
}

// A transfer keeps every bit of the control register but its own three
// lines as it read them at its start.
TEST(EepromBus, PreservesTheOtherBitsOfTheControlRegister) {
    Machine m(Model(0xB404));
    constexpr uint32_t kOthers = 0xC0A55A3C;  // bits 24-27 clear
    // Data-out is an input: what a write puts there means nothing.
    constexpr uint32_t kOwnLines =
        SerialEeprom::kClock | SerialEeprom::kSelect | SerialEeprom::kDataIn | SerialEeprom::kDataOut;
    m.Board().ClearAccessLog();
    m.Board().ScriptReads(kEepromWindow, kEepromControl, {kOthers});
    uint32_t result = kUntouched;
    ASSERT_TRUE(m.Send(qeda::kCmdReadEeprom, {3, Addr(&result)}));
    ASSERT_TRUE(m.Send(qeda::kCmdWriteEeprom, {3, 0x55AA}));

    const auto writes = m.Board().AccessLog({kEepromWindow, kEepromControl, boards::Direction::Write});
    ASSERT_FALSE(writes.empty());
    for (const boards::Access& a : writes) ASSERT_EQ(a.value & ~kOwnLines, kOthers) << "at " << a.timeNs;
    EXPECT_EQ(m.Eeprom().Word(3), 0x55AA);
}

// ---- EEPROM write -----------------------------------------------------------------

struct WriteCase {
    uint16_t bridge;
    uint8_t address;
    unsigned addressBits;
    uint8_t enableField;
    uint16_t word;        // where the data lands
    uint64_t durationUs;
};

class EepromWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(EepromWrite, EnablesWritesThenDisablesThemAroundTheWord) {
    const WriteCase& c = GetParam();
    Machine m(WithBridge(0xB404, c.bridge));
    m.Board().ClearAccessLog();
    sim::ClearDebugOutput();

    const uint64_t before = m.NowNs();
    ASSERT_TRUE(m.Send(qeda::kCmdWriteEeprom, {c.address, 0x1234}));
    // The bus time of the three instructions, plus the chip's programming
    // cycle, polled for ready between the write and the write disable.
    const uint64_t programmed = c.durationUs * 1000 + SerialEeprom::kProgramNs;
    EXPECT_GE(m.NowNs() - before, programmed);
    EXPECT_LT(m.NowNs() - before, programmed + 100'000);

    const auto frames = EepromFrames(m.Board());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bits, "100" + Bits(c.enableField, c.addressBits));
    EXPECT_EQ(frames[1].bits, "101" + Bits(c.address, c.addressBits) + "0001001000110100");
    EXPECT_EQ(frames[2].bits, "100" + Bits(0, c.addressBits));

    EXPECT_EQ(m.Eeprom().Word(c.word), 0x1234);
    EXPECT_FALSE(m.Eeprom().WriteEnabled());
    const auto instructions = m.Eeprom().Instructions();
    ASSERT_EQ(instructions.size(), 3u);
    EXPECT_EQ(instructions[0].op, SerialEeprom::Op::WriteEnable);
    EXPECT_EQ(instructions[1].op, SerialEeprom::Op::Write);
    EXPECT_TRUE(instructions[1].accepted);
    EXPECT_EQ(instructions[2].op, SerialEeprom::Op::WriteDisable);
    EXPECT_EQ(TraceCount("[WRITE EEPROM] addr = " + (std::ostringstream() << std::hex << unsigned{c.address}).str() +
                         ", data = 4660"),
              1u);
}

// The chip is busy programming for milliseconds after a write; the write
// disable that ends the sequence and a command sent at once after it are
// not lost, because the driver waits for ready.
TEST(EepromWriteThenRead, TheNextCommandFindsTheChipReady) {
    Machine m(WithBridge(0xB404, kBridge9050));
    ASSERT_TRUE(m.Send(qeda::kCmdWriteEeprom, {12, 0xBEEF}));
    const uint64_t written = m.Eeprom().Instructions().at(1).atNs;
    EXPECT_EQ(m.Eeprom().BusyUntilNs(), written + SerialEeprom::kProgramNs);
    uint32_t result = 0;
    ASSERT_TRUE(m.Send(qeda::kCmdReadEeprom, {12, Addr(&result)}));
    EXPECT_EQ(result, 0xBEEFu);
    EXPECT_TRUE(m.Eeprom().IgnoredWhileBusy().empty());
    EXPECT_FALSE(m.Eeprom().WriteEnabled());
}

INSTANTIATE_TEST_SUITE_P(AddressWidths, EepromWrite,
                         ::testing::Values(WriteCase{kBridge9050, 10, 6, 0x30, 10, 1800},
                                           WriteCase{kBridge9030, 10, 8, 0xC0, 10, 2040},
                                           // 74 does not fit six bits: the chip takes it as 10
                                           WriteCase{kBridge9050, 74, 6, 0x30, 10, 1800}),
                         [](const auto& p) { return Name("I%04XAddress%u", p.param.bridge, p.param.address); });

// ---- Potentiometers ---------------------------------------------------------------------

constexpr unsigned kGroupWindow = 2;
constexpr uint32_t kGroupReg = 0x08;

struct PotCase {
    uint32_t group;
    uint32_t wiper;
    uint32_t value;
    std::string word;  // the ten bits on the group's nibble
};

class WritePot : public ::testing::TestWithParam<PotCase> {};

// Command 4 clocks one word into the group's port, with every line of the
// other ports held high, and the device latches it when select rises.
TEST_P(WritePot, ClocksTenBitsIntoTheGroupsPortOnly) {
    const PotCase& c = GetParam();
    Machine m(Model(0xB104));
    m.Board().ClearAccessLog();
    const size_t loadsBefore = m.Pots(0).Loads().size();

    const uint64_t before = m.NowNs();
    ASSERT_TRUE(m.Send(qeda::kCmdWritePot, {c.group, c.wiper, c.value}));
    EXPECT_EQ(m.NowNs() - before, 340'000u);  // 33 writes, each followed by 10 us, and 10 us first

    const PotTraffic traffic = PotWords(m.Board(), kGroupWindow, kGroupReg, c.group);
    EXPECT_EQ(traffic.writes, 33u);
    EXPECT_TRUE(traffic.othersHigh);
    EXPECT_EQ(traffic.words, std::vector<std::string>{c.word});
    const auto loads = m.Pots(0).Loads();
    ASSERT_EQ(loads.size(), loadsBefore + 1);
    EXPECT_EQ(loads.back().port, c.group);
    EXPECT_EQ(loads.back().wiper, c.wiper);
    EXPECT_EQ(loads.back().value, c.value);
    // The port ends deselected with its clock high; the others never moved.
    const uint32_t port = m.Board().Latch(kGroupWindow, kGroupReg) >> (4 * c.group);
    EXPECT_EQ(port & 0x6, 0x6u);
}

INSTANTIATE_TEST_SUITE_P(Words, WritePot,
                         ::testing::Values(PotCase{2, 1, 0x80, "0110000000"}, PotCase{0, 0, 0x5A, "0001011010"},
                                           PotCase{3, 1, 0xFF, "0111111111"}, PotCase{1, 0, 0x00, "0000000000"}),
                         [](const auto& p) { return Name("Group%uWiper%uValue%u", p.param.group, p.param.wiper, p.param.value); });

// A group the register has no port for reaches no register at all.
TEST(WritePotGroups, BeyondTheFourPortsNothingIsSent) {
    Machine m(Model(0xB104));
    m.Board().ClearAccessLog();
    ASSERT_TRUE(m.Send(qeda::kCmdWritePot, {4, 0, 0x12}));
    EXPECT_TRUE(m.Board().AccessLog({kGroupWindow, kGroupReg, boards::Direction::Write}).empty());
}

// The trim groups are 0xB104's alone. On other boards window 2 + 0x08 is
// another function's register (or none): command 4 touches no register.
TEST(WritePotGroups, BoardsWithoutTrimGroupsAreNotTouched) {
    for (const uint16_t model : {0xB101, 0xB301, 0xB414, 0xB434, 0xB502, 0xC302, 0xC501}) {
        SCOPED_TRACE(::testing::Message() << std::hex << model);
        Machine m(Model(model));
        m.Board().ClearAccessLog();
        ASSERT_TRUE(m.Send(qeda::kCmdWritePot, {1, 0, 0x12}));
        EXPECT_TRUE(m.Board().AccessLog().empty());
    }
}

// ---- Output calibration --------------------------------------------------------------------

struct CalibrationCase {
    uint16_t bridge;
    uint32_t channel;
    uint32_t set;
    uint16_t word;
};

class DaCalibration : public ::testing::TestWithParam<CalibrationCase> {};

// The calibration word of a channel and range: its low byte trims wiper 1,
// its high byte wiper 0 of the channel's port.
TEST_P(DaCalibration, LoadsTheWordOfTheChannelAndRangeIntoItsPort) {
    const CalibrationCase& c = GetParam();
    Machine m(WithBridge(0xB301, c.bridge));
    m.Eeprom().SetWord(c.word, 0x12AB);
    m.Eeprom().ClearInstructions();
    const auto& pots = m.Pots(c.channel);
    const size_t loadsBefore = pots.Loads().size();

    m.Device().LoadDaCalibration(c.channel, c.set);

    const auto instructions = m.Eeprom().Instructions();
    ASSERT_EQ(instructions.size(), 1u);
    EXPECT_EQ(instructions[0].address, c.word);
    const auto loads = pots.Loads();
    ASSERT_EQ(loads.size(), loadsBefore + 2);
    EXPECT_EQ(loads[loadsBefore].wiper, 1u);
    EXPECT_EQ(loads[loadsBefore].value, 0xAB);
    EXPECT_EQ(loads[loadsBefore + 1].wiper, 0u);
    EXPECT_EQ(loads[loadsBefore + 1].value, 0x12);
    EXPECT_EQ(pots.Wiper(c.channel, 1), 0xAB);
    EXPECT_EQ(pots.Wiper(c.channel, 0), 0x12);
}

INSTANTIATE_TEST_SUITE_P(WordsAndPorts, DaCalibration,
                         ::testing::Values(CalibrationCase{kBridge9030, 3, 1, 79},  // 3 + 58, 18 up
                                           CalibrationCase{kBridge9050, 3, 1, 61},
                                           CalibrationCase{kBridge9050, 5, 0, 55},  // second register
                                           CalibrationCase{kBridge9030, 7, 0, 75}),
                         [](const auto& p) { return Name("I%04XChannel%uSet%u", p.param.bridge, p.param.channel, p.param.set); });

// ---- The register lock ------------------------------------------------------------------

// A transfer is atomic against every other register sequence of the board.
// At an instant inside the transfer, a raw write that drops select on the
// control register is sent from another thread, and the transfer goes on
// only once that writer is waiting for the register lock: the write lands
// after the transfer, the word reads back whole and the chip never sees a
// shortened phase (the machine checks that on destruction).
TEST(SerialLock, RawWritesCannotCutIntoATransfer) {
    constexpr uint64_t kTransferNs = 1250 * 1000;  // a read on the six-bit chip
    for (const uint64_t intoNs : {uint64_t{1000}, kTransferNs / 2, kTransferNs - 1000}) {
        SCOPED_TRACE(intoNs);
        Machine m(Model(0xB404));
        m.Eeprom().SetWord(7, 0x1234);
        const uint64_t base = m.Device().m_PortBase[0];
        const KSPIN_LOCK* regLock = m.Device().m_RegLock.Get();
        HANDLE other = Machine::Open(0);
        std::atomic<bool> go{false};
        bool writerWaited = false;
        std::thread writer([&] {
            while (!go.load()) std::this_thread::yield();
            EXPECT_TRUE(Machine::SendOn(other, qeda::kCmdWritePortDw, {base, kEepromControl / 4, 0}));
        });
        // Runs on the transferring thread, inside the transfer.
        m.Rig().Clock().ScheduleAfter(intoNs, [&](uint64_t) {
            go = true;
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (sim::SpinLockWaiters(regLock) == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            writerWaited = sim::SpinLockWaiters(regLock) != 0;
        });
        m.Board().ClearAccessLog();

        uint32_t result = kUntouched;
        ASSERT_TRUE(m.Send(qeda::kCmdReadEeprom, {7, Addr(&result)}));
        writer.join();
        CloseHandle(other);

        EXPECT_TRUE(writerWaited);
        EXPECT_EQ(result, 0x1234u);
        const auto frames = EepromFrames(m.Board());
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].bits.size(), 3u + 6u + 17u);
        const auto writes = m.Board().AccessLog({kEepromWindow, kEepromControl, boards::Direction::Write});
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().value, 0u);  // the raw write, last
        EXPECT_GE(writes.back().timeNs, frames[0].endNs);
    }
}

}  // namespace
}  // namespace startuptest
