// The factory: every model builds with its identity, windows and parts, and
// the analog outputs report codes and voltages in the board's format.
#include <boards/analog_output.h>
#include <boards/board_factory.h>
#include <boards/lv_pacer.h>
#include <boards/pci_bridge.h>
#include <boards/potentiometer.h>
#include <boards/serial_eeprom.h>

#include <gtest/gtest.h>

namespace boards {
namespace {

TEST(BoardFactoryTest, EveryModelBuildsWithItsIdentityAndParts) {
    const auto models = KnownModels();
    EXPECT_EQ(models.size(), 23u);
    for (const uint16_t model : models) {
        SCOPED_TRACE(::testing::Message() << std::hex << model);
        VirtualClock clock;
        auto board = MakeBoard({.model = model}, clock);
        const ModelInfo info = DefaultsFor(model);
        EXPECT_EQ(board->ConfigRead(0x2E, 2), model);
        EXPECT_EQ(board->ConfigRead(0x02, 2), info.bridge);
        EXPECT_EQ(board->ConfigRead(0x08, 2), kDefaultRevision);
        EXPECT_EQ(board->HasInterrupt(), info.interrupt);
        ASSERT_EQ(board->Windows().size(), 5u);
        for (const auto& w : board->Windows()) {
            EXPECT_EQ(w.kind, WindowKind::Port);
            EXPECT_GE(w.length, 0x100u);
        }
        EXPECT_NE(board->FindPart<PciBridge>(), nullptr);
        ASSERT_NE(board->FindPart<SerialEeprom>(), nullptr);
        EXPECT_EQ(board->FindPart<SerialEeprom>()->AddressBits(), info.bridge == kBridge9030 ? 8u : 6u);
        const auto* ao = board->FindPart<AnalogOutputs>();
        EXPECT_EQ(ao ? ao->Channels() : 0u, info.ao.channels);
        EXPECT_EQ(board->FindPart<LvPacer>() != nullptr, info.lvPacer);
    }
    // The models whose start-up loads potentiometers carry them.
    VirtualClock clock;
    EXPECT_NE(MakeBoard({.model = 0xB104}, clock)->FindPart<PotentiometerPorts>(), nullptr);
    EXPECT_NE(MakeBoard({.model = 0xB301}, clock)->FindPart<PotentiometerPorts>(1), nullptr);
    EXPECT_EQ(MakeBoard({.model = 0xB101}, clock)->FindPart<PotentiometerPorts>(), nullptr);

    // Clock words are written as complements; the pacer view undoes that.
    auto lv = MakeBoard({.model = 0xB101}, clock);
    lv->Write(LvPacer::kClockWindow, LvPacer::kScanDivider, 4, 0xFFFFFA24);
    EXPECT_EQ(lv->FindPart<LvPacer>()->ScanDivider(), 1499u);
}

TEST(BoardFactoryTest, ConfigOverridesDefaults) {
    VirtualClock clock;
    auto board = MakeBoard({.model = 0xB101,
                            .access = AccessMode::Memory,
                            .bridge = kBridge9030,
                            .revision = 0x02,
                            .interrupt = false,
                            .eeprom = {{0x40, 0x1234}}},
                           clock);
    EXPECT_EQ(board->Windows()[4].kind, WindowKind::Memory);
    EXPECT_EQ(board->ConfigRead(0x02, 2), kBridge9030);
    EXPECT_EQ(board->ConfigRead(0x08, 1), 0x02u);
    EXPECT_FALSE(board->HasInterrupt());
    EXPECT_EQ(board->FindPart<SerialEeprom>()->Word(0x40), 0x1234);

    auto unknown = MakeBoard({.model = 0x1234}, clock);
    EXPECT_EQ(unknown->ConfigRead(0x2E, 2), 0x1234u);
    EXPECT_EQ(FindModel(0x1234), nullptr);
}

TEST(BoardFactoryTest, RevisionMarkFollowsRevisionThenEepromWord50) {
    struct Case {
        uint8_t revision;
        std::optional<uint16_t> word50;
        uint8_t mark;
    };
    for (const Case c : {Case{0x10, 0x0000, 2}, Case{0x01, std::nullopt, 1}, Case{0x01, 0xFFFE, 2},
                         Case{0x01, 0x1200, 0}}) {
        VirtualClock clock;
        BoardConfig config{.model = 0xB404, .revision = c.revision};
        if (c.word50) {
            config.eeprom[50] = *c.word50;
        }
        EXPECT_EQ(RevisionMark(*MakeBoard(config, clock)), c.mark) << int{c.revision};
    }
}

// The generation is fixed at power-up: rewriting EEPROM word 50 later (as
// a calibration tool may) changes what start-up reads next time, not where
// a running board's lines sit.
TEST(BoardFactoryTest, GenerationSurvivesARewriteOfEepromWord50) {
    VirtualClock clock;
    auto board = MakeBoard({.model = 0xB414, .revision = 0x01}, clock);  // word 50 erased: mark 1
    auto* dio = board->FindPart<DigitalIo>();
    ASSERT_TRUE(dio->OlderGeneration());
    board->FindPart<SerialEeprom>()->SetWord(50, 0xFFFE);  // mark 2 from now on
    EXPECT_EQ(RevisionMark(*board), 2);
    EXPECT_TRUE(dio->OlderGeneration());
    dio->SetInput(0, true);
    EXPECT_EQ(board->Read(3, 0x0, 4), 1u);  // still the older generation's window
    EXPECT_TRUE(board->ModelFaults().empty());
    board->Read(1, 0x0, 4);  // the newer generation's bank is not there
    EXPECT_EQ(board->ModelFaults().size(), 1u);
}

TEST(AnalogOutputTest, CodesAndVoltsFollowTheBoardsFormat) {
    struct Case {
        uint16_t model;
        unsigned channel;
        uint32_t written;
        uint32_t code;
        double volts;
    };
    const Case cases[] = {
        {0xB101, 1, 0x000, 0x000, 0.0},       // 12-bit two's complement
        {0xB101, 1, 0x7FF, 0x7FF, 10.0 * 2047 / 2048},
        {0xB101, 0, 0x800, 0x800, -10.0},
        {0xB101, 0, 0xFFFFF800, 0x800, -10.0},  // only the converter's bits count
        {0xB104, 0, 0x800, 0x800, 0.0},       // offset binary
        {0xB301, 7, 0x8000, 0x8000, 0.0},
        {0xB301, 5, 0xFFFF, 0xFFFF, 10.0 * 32767 / 32768},
        {0xC302, 7, 0x8000, 0x8000, -10.0},   // 16-bit two's complement
        {0xC301, 5, 0x400, 0x400, 5.0},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        auto board = MakeBoard({.model = c.model}, clock);
        auto* ao = board->FindPart<AnalogOutputs>();
        ASSERT_NE(ao, nullptr);
        board->Write(ao->Spec().window, 4 * c.channel, 4, c.written);
        EXPECT_EQ(ao->Code(c.channel), c.code) << std::hex << c.model;
        EXPECT_DOUBLE_EQ(ao->IdealVolts(c.channel), c.volts) << std::hex << c.model;
        EXPECT_EQ(ao->WriteCount(c.channel), 1u);
        // The published line carries it (0xB301's trim is off at power-up:
        // its calibration tests are elsewhere).
        if (c.model != 0xB301) {
            EXPECT_DOUBLE_EQ(board->Signals().AnalogOutput(c.channel)->VoltsAt(clock.NowNs()), c.volts);
        }
    }

    // The range word halves the full scale of the channels whose bit is set.
    VirtualClock clock;
    auto board = MakeBoard({.model = 0xB301}, clock);
    auto* ao = board->FindPart<AnalogOutputs>();
    board->Write(2, 0x20, 4, 0x84);
    board->Write(2, 4 * 7, 4, 0xC000);
    board->Write(2, 4 * 6, 4, 0xC000);
    EXPECT_TRUE(ao->ReducedRange(2));
    EXPECT_DOUBLE_EQ(ao->IdealVolts(7), 2.5);
    EXPECT_DOUBLE_EQ(ao->IdealVolts(6), 5.0);
}

}  // namespace
}  // namespace boards
