// Board start-up against the board models: what each model's recipe leaves
// in its registers, potentiometers and outputs, the generation mark, and
// the re-run on a wake from a sleep state that cut the board's power.
#include "startup_fixture.h"

#include <boards/analog_output.h>
#include <boards/lv_pacer.h>

#include <algorithm>
#include <optional>

namespace startuptest {
namespace {

struct Cycle {
    unsigned window;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Cycle&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Cycle& c) {
    return os << "window " << c.window << " + 0x" << std::hex << c.offset << " <- 0x" << c.value << std::dec;
}

std::vector<Cycle> Writes(const boards::Board& board, boards::AccessFilter filter = {}) {
    filter.dir = boards::Direction::Write;
    std::vector<Cycle> cycles;
    for (const boards::Access& a : board.AccessLog(filter)) cycles.push_back({a.window, a.offset, a.value});
    return cycles;
}

// Index of the first logged write matching the filter, or the log's size.
size_t FirstWrite(const boards::Board& board, const boards::AccessFilter& filter) {
    const auto log = board.AccessLog();
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].dir == boards::Direction::Write && filter.Matches(log[i])) return i;
    return log.size();
}
size_t LastWrite(const boards::Board& board, const boards::AccessFilter& filter) {
    const auto log = board.AccessLog();
    for (size_t i = log.size(); i-- > 0;)
        if (log[i].dir == boards::Direction::Write && filter.Matches(log[i])) return i;
    return log.size();
}

// Before the configuration read, start-up writes output group 0 with the
// layout of 0xB402 (banks in window 1) whatever the board is.
const std::vector<Cycle> kProvisionalOutputs = {{1, 0x0, 1}, {1, 0x4, 0}};

// ---- The per-model basics -----------------------------------------------------------

struct ModelCase {
    uint16_t model;
    uint16_t adMask;
    uint32_t maxSampleRate;
    // Scan and sample clock ticks of the 10 kHz default pacer; nullopt: the
    // pacer is not touched.
    std::optional<uint32_t> scanTicks;
    std::optional<uint32_t> sampleTicks;
    std::vector<Cycle> clears;  // the writes right after the provisional ones
};

class PerModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(PerModel, MaskRatePacerAndRegisterClears) {
    const ModelCase& c = GetParam();
    Machine m(Model(c.model));
    const QedrixDevice& dev = m.Device();
    EXPECT_EQ(dev.m_AdMask, c.adMask);
    EXPECT_EQ(dev.m_MaxSampleRate, c.maxSampleRate);

    const auto scanWrites = Writes(m.Board(), {boards::LvPacer::kClockWindow, boards::LvPacer::kScanDivider});
    const auto control = Writes(m.Board(), {boards::LvPacer::kControlWindow, boards::LvPacer::kPacerControl});
    if (c.scanTicks) {
        const auto* pacer = m.Board().FindPart<boards::LvPacer>();
        ASSERT_NE(pacer, nullptr);
        EXPECT_EQ(pacer->ScanDivider(), *c.scanTicks);
        EXPECT_EQ(pacer->ScanPrescaler(), 1u);
        EXPECT_EQ(pacer->SampleDivider(), *c.sampleTicks);
        // Reset, then plain pacing: the default is not a burst.
        ASSERT_GE(control.size(), 3u);
        EXPECT_EQ(control.front().value, boards::LvPacer::kPacerReset);
        EXPECT_EQ(control.back().value, boards::LvPacer::kPacerPlain);
    } else {
        EXPECT_TRUE(scanWrites.empty());
    }

    const auto writes = Writes(m.Board());
    ASSERT_GE(writes.size(), kProvisionalOutputs.size() + c.clears.size());
    EXPECT_EQ(std::vector<Cycle>(writes.begin(), writes.begin() + 2), kProvisionalOutputs);
    EXPECT_EQ(std::vector<Cycle>(writes.begin() + 2, writes.begin() + 2 + static_cast<long>(c.clears.size())), c.clears);
}

// 10 kHz on the 15 MHz base: 149 ticks; on 0xB203's 30 MHz: 299. The sample
// clock runs at the model's maximum rate.
INSTANTIATE_TEST_SUITE_P(
    Models, PerModel,
    ::testing::Values(ModelCase{0xB101, 0x0FFF, 110000, 149, 13, {{1, 0x0, 0}}},
                      ModelCase{0xB102, 0x0FFF, 210000, 149, 7, {{1, 0x0, 0}}},
                      ModelCase{0xB103, 0x0FFF, 300000, 149, 4, {{1, 0x0, 0}}},
                      ModelCase{0xB201, 0xFFFF, 100000, 149, 14, {{1, 0x0, 0}}},
                      ModelCase{0xB202, 0xFFFF, 187500, 149, 7, {{1, 0x0, 0}}},
                      ModelCase{0xB203, 0xFFFF, 100000, 299, 29, {{1, 0x0, 0}}},
                      ModelCase{0xC201, 0x0FFF, 110000, std::nullopt, std::nullopt, {{1, 0x0, 0}}},
                      ModelCase{0xB434, 0x0FFF, 110000, std::nullopt, std::nullopt, {{1, 0x10, 0}, {1, 0x18, 0}}},
                      ModelCase{0xB403, 0x0FFF, 110000, std::nullopt, std::nullopt, {}}),
    [](const auto& p) { return (std::ostringstream() << std::hex << p.param.model).str(); });

// 0xB209 has the wide mask but no recipe: after the provisional output write
// nothing at all is written, so neither the pacer nor the outputs.
TEST(ModelWithoutRecipe, B209GetsTheMaskAndNoRegisterWrite) {
    Machine m(Model(0xB209));
    EXPECT_EQ(m.Device().m_AdMask, 0xFFFF);
    EXPECT_EQ(Writes(m.Board()), kProvisionalOutputs);
}

// ---- Potentiometers and calibration ------------------------------------------------------

struct TrimCase {
    uint16_t bridge;
    uint16_t firstWord;  // group 0 wiper 0; the other six follow
};

class TrimPots : public ::testing::TestWithParam<TrimCase> {};

// 0xB104 loads seven wipers from seven EEPROM words; group 1's wiper 1 has
// no word and keeps its power-on setting. Only the low bytes count.
TEST_P(TrimPots, B104LoadsItsFourPairsFromTheEeprom) {
    const TrimCase& c = GetParam();
    boards::BoardConfig config = Model(0xB104);
    config.bridge = c.bridge;
    for (uint16_t i = 0; i < 7; ++i) config.eeprom[static_cast<uint16_t>(c.firstWord + i)] = 0x5A10 + i;
    Machine m(config);

    const auto& pots = m.Pots(0);
    const std::vector<std::vector<uint8_t>> wipers = {{0x10, 0x11}, {0x12, 0x80}, {0x13, 0x14}, {0x15, 0x16}};
    for (unsigned group = 0; group < 4; ++group)
        for (unsigned wiper = 0; wiper < 2; ++wiper)
            EXPECT_EQ(pots.Wiper(group, wiper), wipers[group][wiper]) << "group " << group << " wiper " << wiper;
    EXPECT_EQ(pots.Loads().size(), 7u);

    std::vector<uint16_t> read;
    for (const auto& i : m.Eeprom().Instructions()) read.push_back(i.address);
    const uint16_t w = c.firstWord;
    const std::vector<uint16_t> order = {static_cast<uint16_t>(w + 2), static_cast<uint16_t>(w + 1), w,
                                         static_cast<uint16_t>(w + 3), static_cast<uint16_t>(w + 4),
                                         static_cast<uint16_t>(w + 5), static_cast<uint16_t>(w + 6)};
    EXPECT_EQ(read, order);

    // Then as the other multifunction boards, at its own rates; its
    // outputs take the digit as it is.
    const QedrixDevice& dev = m.Device();
    EXPECT_EQ(dev.m_AdMask, 0x3FFF);
    EXPECT_EQ(dev.m_MaxSampleRate, 375000u);
    EXPECT_EQ(m.Board().FindPart<boards::LvPacer>()->SampleDivider(), 3u);
    EXPECT_EQ(Writes(m.Board(), {2, 0x0}), (std::vector<Cycle>{{2, 0x0, 2048}}));
    EXPECT_EQ(Writes(m.Board(), {2, 0x4}), (std::vector<Cycle>{{2, 0x4, 2048}}));
}

INSTANTIATE_TEST_SUITE_P(Bridges, TrimPots, ::testing::Values(TrimCase{0x9030, 68}, TrimCase{0x9050, 50}));

// 0xB301: eight channels to +-10 V with their calibration, the range word,
// then every output at mid-scale, and its digital outputs off.
TEST(OutputBoard, B301LoadsEightCalibrationsThenDrivesTheOutputsToMidScale) {
    boards::BoardConfig config = Model(0xB301);
    for (uint16_t c = 0; c < 8; ++c) config.eeprom[static_cast<uint16_t>(50 + c)] = static_cast<uint16_t>(0x2000 * c + 0x30 + c);
    Machine m(config);

    std::vector<uint16_t> read;
    for (const auto& i : m.Eeprom().Instructions()) read.push_back(i.address);
    EXPECT_EQ(read, (std::vector<uint16_t>{50, 51, 52, 53, 54, 55, 56, 57}));
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(m.Pots(c).Wiper(c, 1), 0x30 + c) << "channel " << c;
        EXPECT_EQ(m.Pots(c).Wiper(c, 0), 0x20 * c) << "channel " << c;
    }

    const auto* outputs = m.Board().FindPart<boards::AnalogOutputs>();
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(outputs->Code(c), 0x8000u) << "channel " << c;
        EXPECT_FALSE(outputs->ReducedRange(c));
        EXPECT_EQ(m.Device().m_DaRange[c], 0u);
    }
    EXPECT_EQ(Writes(m.Board(), {2, 0x20}), (std::vector<Cycle>{{2, 0x20, 0}}));

    // Calibration first, then the range word, then the outputs.
    const size_t lastCal = std::max(LastWrite(m.Board(), {3, 0x20}), LastWrite(m.Board(), {3, 0x24}));
    const size_t range = FirstWrite(m.Board(), {2, 0x20});
    const size_t firstOutput = FirstWrite(m.Board(), {2, 0x0});
    EXPECT_LT(lastCal, range);
    EXPECT_LT(range, firstOutput);
    EXPECT_EQ(m.Device().m_DoShadow[0], 0u);
}

// ---- Counter boards ---------------------------------------------------------------------

TEST(CounterBoards, B501StartsItsEncodersOneAfterTheOther) {
    Machine m(Model(0xB501));
    EXPECT_EQ(Writes(m.Board(), {2, 0x20}),
              (std::vector<Cycle>{{2, 0x20, 0x0004}, {2, 0x20, 0x0044}, {2, 0x20, 0x0444}, {2, 0x20, 0x4444}}));
    EXPECT_EQ(Writes(m.Board(), {2, 0x24}), (std::vector<Cycle>{{2, 0x24, 0}}));
    EXPECT_EQ(Writes(m.Board(), {2, 0x28}), (std::vector<Cycle>{{2, 0x28, 0}}));
    EXPECT_EQ(m.Device().m_EncConfig, 0x4444u);
    EXPECT_EQ(m.Device().m_PgControl, 0u);
}

TEST(CounterBoards, B502ClearsModesAndCounters) {
    Machine m(Model(0xB502));
    const auto writes = Writes(m.Board());
    const std::vector<Cycle> expected = {{4, 0x08, 0}, {3, 0x00, 0}, {4, 0x0C, 0}};
    EXPECT_NE(std::search(writes.begin(), writes.end(), expected.begin(), expected.end()), writes.end());
}

// ---- Board generation ----------------------------------------------------------------------

struct MinverCase {
    uint16_t model;
    uint8_t revision;
    uint8_t programmingInterface;
    std::optional<uint16_t> word50;
    uint8_t minver;
    bool readsEeprom;
};

class Generation : public ::testing::TestWithParam<MinverCase> {};

TEST_P(Generation, FromTheRevisionOrFromEepromWord50) {
    const MinverCase& c = GetParam();
    boards::BoardConfig config = Model(c.model);
    config.revision = c.revision;
    config.programmingInterface = c.programmingInterface;
    if (c.word50) config.eeprom[50] = *c.word50;
    Machine m(config);

    EXPECT_EQ(m.Device().m_Minver, c.minver);
    const auto instructions = m.Eeprom().Instructions();
    if (c.readsEeprom) {
        ASSERT_EQ(instructions.size(), 1u);
        EXPECT_EQ(instructions[0].address, 50);  // also behind the 0x9030 interface
    } else {
        EXPECT_TRUE(instructions.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Marks, Generation,
    ::testing::Values(MinverCase{0xB404, 0x10, 0, std::nullopt, 2, false},
                      MinverCase{0xB404, 0x01, 0, 0xFFFF, 1, true},
                      MinverCase{0xB404, 0x01, 0, 0xFFFE, 2, true},
                      MinverCase{0xB404, 0x0F, 0, 0x1200, 0, true},
                      MinverCase{0xB414, 0x01, 0, 0x00FF, 1, true},  // 0x9030: still word 50
                      // the whole configuration word counts, not only the revision ID
                      MinverCase{0xB404, 0x01, 0x01, 0xFFFF, 2, false}));

// ---- Wake ------------------------------------------------------------------------------------

struct WakeCase {
    SYSTEM_POWER_STATE state;
    bool restarts;
};

class Wake : public ::testing::TestWithParam<WakeCase> {};

// A sleep state that cut the board's power runs the board's recipe again on
// the way back, with the windows it had; S1 kept the board powered and
// changes nothing.
TEST_P(Wake, RerunsTheRecipeOnlyAfterPowerWasLost) {
    const WakeCase& c = GetParam();
    Machine m(Model(0xB101));
    ASSERT_TRUE(m.Send(qeda::kCmdDoPutAll, {0xFF}));
    QedrixDevice& dev = m.Device();
    dev.m_MaxSampleRate = 50000;  // as a scan set-up could have left it
    uint64_t windows[5];
    std::copy(std::begin(dev.m_Window), std::end(dev.m_Window), windows);
    m.Board().ClearAccessLog();
    sim::ClearDebugOutput();

    ASSERT_EQ(m.Rig().Sleep(c.state), STATUS_SUCCESS);
    ASSERT_EQ(m.Rig().Wake(), STATUS_SUCCESS);

    EXPECT_TRUE(std::equal(std::begin(windows), std::end(windows), std::begin(dev.m_Window)));
    if (!c.restarts) {
        EXPECT_TRUE(Writes(m.Board()).empty());
        EXPECT_EQ(dev.m_DoShadow[0], 0xFFu);
        EXPECT_EQ(dev.m_MaxSampleRate, 50000u);
        return;
    }
    EXPECT_EQ(TraceCount("No allocated resources !"), 1u);
    EXPECT_EQ(dev.m_MaxSampleRate, 110000u);
    EXPECT_EQ(dev.m_DoShadow[0], 0u);
    EXPECT_EQ(Writes(m.Board(), {3, 0x0}), (std::vector<Cycle>{{3, 0x0, 0}}));
    // Outputs back at 0 V (2048 in two's complement) and the pacer at its default.
    EXPECT_EQ(Writes(m.Board(), {2, 0x0}), (std::vector<Cycle>{{2, 0x0, 0}}));
    EXPECT_EQ(Writes(m.Board(), {2, 0x4}), (std::vector<Cycle>{{2, 0x4, 0}}));
    EXPECT_EQ(m.Board().FindPart<boards::LvPacer>()->ScanDivider(), 149u);
}

INSTANTIATE_TEST_SUITE_P(SleepStates, Wake,
                         ::testing::Values(WakeCase{PowerSystemSleeping1, false}, WakeCase{PowerSystemSleeping2, true},
                                           WakeCase{PowerSystemSleeping3, true}, WakeCase{PowerSystemHibernate, true}),
                         [](const auto& p) { return std::string("S").append(std::to_string(p.param.state - 1)); });

// The calibration of the output board is reloaded on a wake as well.
TEST(WakeCalibration, S3ReloadsTheOutputBoardsPotentiometers) {
    Machine m(Model(0xB301));
    m.Eeprom().ClearInstructions();
    ASSERT_EQ(m.Rig().Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(m.Rig().Wake(), STATUS_SUCCESS);
    EXPECT_EQ(m.Eeprom().Instructions().size(), 8u);
    EXPECT_EQ(m.Pots(0).Loads().size(), 2u * 4 * 2);  // two starts, four ports, two wipers
}

}  // namespace
}  // namespace startuptest
