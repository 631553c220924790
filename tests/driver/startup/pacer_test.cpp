// The pacer and acquisition-interrupt routines start-up and the scan paths
// share, and the counter-chip routines under the RK pacer, called on a
// started board the way the driver calls them.
#include "startup_fixture.h"

#include <cstdio>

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

std::vector<Cycle> Writes(const boards::Board& board) {
    std::vector<Cycle> cycles;
    for (const boards::Access& a : board.AccessLog({std::nullopt, std::nullopt, boards::Direction::Write}))
        cycles.push_back({a.window, a.offset, a.value});
    return cycles;
}

// ---- ProgramBurstPacer ---------------------------------------------------------------

struct PacerCase {
    uint16_t model;
    uint32_t channels;
    uint32_t rate;
    bool burst;
    uint32_t actual;
    uint32_t scanDividerWord;
    uint32_t scanPrescalerWord;
    uint32_t sampleDividerWord;
    std::vector<uint32_t> control;  // window 1 + 0x18, in order
};

class BurstPacer : public ::testing::TestWithParam<PacerCase> {};

TEST_P(BurstPacer, ProgramsBothClocksAndReportsTheRealRate) {
    const PacerCase& c = GetParam();
    Machine m(Model(c.model));
    m.Board().ClearAccessLog();
    const uint64_t before = m.NowNs();

    EXPECT_EQ(m.Device().ProgramBurstPacer(c.channels, c.rate, c.burst), c.actual);

    EXPECT_EQ(m.Board().Latch(4, 0x08), c.scanDividerWord);
    EXPECT_EQ(m.Board().Latch(4, 0x0C), c.scanPrescalerWord);
    EXPECT_EQ(m.Board().Latch(4, 0x00), c.sampleDividerWord);
    EXPECT_EQ(m.Board().Latch(4, 0x04), 0xFFFFFFFEu);
    EXPECT_EQ(m.Board().WrittenValues(1, 0x18), c.control);
    // Without a scan set up the conversion start source is left alone.
    EXPECT_TRUE(m.Board().WrittenValues(1, 0x1C).empty());
    // Only 0xB203 waits, for its trigger pulse.
    EXPECT_EQ(m.NowNs() - before, c.model == 0xB203 ? 100'000u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, BurstPacer,
    ::testing::Values(
        PacerCase{0xB101, 4, 1000, true, 1000, 0xFFFFFA24, 0xFFFFFFFE, 0xFFFFFFF2, {2, 0, 8}},
        // one channel never bursts; 149999 ticks need a prescaler of 5
        PacerCase{0xB101, 1, 10, true, 10, 0xFFFF3CB0, 0xFFFFFFFA, 0xFFFFFFF2, {2, 0, 9}},
        // two channels at 60 kHz paced per sample: 12 ticks, 115384 Hz
        PacerCase{0xB101, 2, 120000, false, 115384, ~12u, 0xFFFFFFFE, 0xFFFFFFF2, {2, 0, 9}},
        // rates the arithmetic cannot take: 0 is paced as 1 Hz, above the
        // base clock as fast as the clock goes
        PacerCase{0xB101, 2, 0, false, 1, ~65217u, ~45u, 0xFFFFFFF2, {2, 0, 9}},
        PacerCase{0xB101, 2, 20'000'000, false, 1'500'000, ~0u, 0xFFFFFFFE, 0xFFFFFFF2, {2, 0, 9}},
        // the 30 MHz board, with its trigger pulse
        PacerCase{0xB203, 4, 1000, true, 1000, ~2999u, 0xFFFFFFFE, ~29u, {2, 0, 0, 4, 0, 8}}),
                         [](const auto& p) {
                             char name[64];
                             std::snprintf(name, sizeof name, "M%04X_%uChannels_%uHz%s", unsigned{p.param.model}, p.param.channels,
                                           p.param.rate, p.param.burst ? "_Burst" : "");
                             return std::string(name);
                         });

// ---- StopPacer and SetAcqInterrupt ------------------------------------------------------

enum class Call { StopPacer, InterruptOn, InterruptOff };

struct RoutineCase {
    const char* name;
    uint16_t model;
    Call call;
    std::vector<Cycle> writes;
    bool readsControl;  // window 1 + 0x18
};

class PacerRoutines : public ::testing::TestWithParam<RoutineCase> {};

TEST_P(PacerRoutines, WriteTheirFamilysRegisters) {
    const RoutineCase& c = GetParam();
    Machine m(Model(c.model));
    m.Board().ClearAccessLog();
    m.Board().ScriptReads(1, 0x18, {0xFF});
    QedrixDevice& dev = m.Device();

    switch (c.call) {
        case Call::StopPacer:
            dev.StopPacer();
            break;
        case Call::InterruptOn:
            dev.SetAcqInterrupt(true);
            break;
        case Call::InterruptOff:
            dev.SetAcqInterrupt(false);
            break;
    }
    EXPECT_EQ(Writes(m.Board()), c.writes);
    EXPECT_EQ(m.Board().AccessLog({1, 0x18, boards::Direction::Read}).size(), c.readsControl ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Families, PacerRoutines,
    ::testing::Values(
        RoutineCase{"LvStop", 0xB101, Call::StopPacer, {{1, 0x1C, 0}, {1, 0x18, 0}}, false},
        // counter 2 of the first chip parked: mode 4, count 1
        RoutineCase{"RkStop", 0xC101, Call::StopPacer, {{4, 0x0C, 0xB8}, {4, 0x08, 1}, {4, 0x08, 0}}, false},
        RoutineCase{"B434Stop", 0xB434, Call::StopPacer, {}, false},
        // no scan set up: the interrupt source goes idle either way
        RoutineCase{"LvOn", 0xB101, Call::InterruptOn, {{0, 0x4C, 0x41}, {1, 0x14, 3}}, true},
        RoutineCase{"LvOff", 0xB101, Call::InterruptOff, {{0, 0x4C, 0}, {1, 0x14, 3}}, true},
        RoutineCase{"RkOn", 0xC101, Call::InterruptOn, {{0, 0x4C, 0x41}}, false},
        RoutineCase{"B434On", 0xB434, Call::InterruptOn, {{0, 0x4C, 0x41}}, true},
        RoutineCase{"B434Off", 0xB434, Call::InterruptOff, {{0, 0x4C, 0}, {1, 0x18, 0x6F}}, true},
        // Boards without a converter have no pacer and no interrupt source:
        // only the PCI interface's enable is theirs.
        RoutineCase{"B414Stop", 0xB414, Call::StopPacer, {}, false},
        RoutineCase{"C302Stop", 0xC302, Call::StopPacer, {}, false},
        RoutineCase{"B301On", 0xB301, Call::InterruptOn, {{0, 0x4C, 0x41}}, false},
        RoutineCase{"B502Off", 0xB502, Call::InterruptOff, {{0, 0x4C, 0}}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Counter chip --------------------------------------------------------------------------

// Fields too wide for the control word are cut to their width; the count
// goes low byte first.
TEST(CounterChip, ProgramCounterMasksTheFieldsAndLoadsTheCount) {
    Machine m(Model(0xC501));
    m.Board().ClearAccessLog();
    const QedrixDevice& dev = m.Device();
    dev.ProgramCounter(dev.Reg(4, 0x1C), dev.Reg(4, 0x14), 5, 7, 9, 3, 0x1234);
    EXPECT_EQ(Writes(m.Board()), (std::vector<Cycle>{{4, 0x1C, 0x73}, {4, 0x14, 0x34}, {4, 0x14, 0x12}}));
}

}  // namespace
}  // namespace startuptest
