// Signal sources: values at chosen instants, exact edge arithmetic over long
// spans, wiring to another board's outputs through a lag, and the digital
// lines of a board following a source as virtual time moves.
#include <boards/board_factory.h>
#include <boards/digital_io.h>
#include <boards/signal_sources.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace boards {
namespace {

// Checks signal sources against values worked out by hand. MakeAnalogSource and MakeLogicSource
// turn a small description into a source that is asked about any instant, passed as nanoseconds
// from zero, while the descriptions themselves use seconds and hertz. The WiredSource fixture lets
// a source read another board's outputs through a BoardDirectory. Only the last test steps a
// clock, following configured sources all the way to a register read.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000'000'000;

struct AnalogCase {
    std::string name;
    AnalogSource spec;
    uint64_t t;
    double volts;
};

TEST(SignalSources, AnalogSourcesReadTheirValueAtEachInstant) {
    // A sine takes amplitude, frequency, offset and phase: 5 V at 10 Hz with offset 1 has a period
    // of 100 ms, so 25 ms gives 5 + 1 = 6. The ramp starts at -9 and climbs 2 V per second,
    // reaching -6 after 1.5 s. The 5 Hz square has a period of 200 ms and is high for the first
    // 100.
    const std::vector<AnalogCase> cases = {
        {"constant", source::Constant{2.5}, 7 * kSecond, 2.5},
        {"sine at a quarter period", source::Sine{5.0, 10.0, 1.0, 0.0}, 25 * kMs, 6.0},
        {"sine after many periods", source::Sine{5.0, 10.0, 0.0, 0.0}, 3600 * kSecond + 75 * kMs, -5.0},
        {"sine with a phase", source::Sine{2.0, 1.0, 0.0, M_PI / 2}, 0, 2.0},
        {"ramp from boot", source::Ramp{-9.0, 2.0}, 1500 * kMs, -6.0},
        {"square: high from t = 0", source::Square{-1.0, 1.0, 5.0}, 0, 1.0},
        {"square: last instant of the high half", source::Square{-1.0, 1.0, 5.0}, 100 * kMs - 1, 1.0},
        {"square: low half", source::Square{-1.0, 1.0, 5.0}, 100 * kMs, -1.0},
        {"square: next period", source::Square{-1.0, 1.0, 5.0}, 200 * kMs, 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(MakeAnalogSource(c.spec)->VoltsAt(c.t), c.volts, 1e-9) << c.name;
    }
}

TEST(SignalSources, NoiseIsAFunctionOfSeedAndTimeWithItsMeanAndSigma) {
    const auto a = MakeAnalogSource(source::Noise{0.5, 1.0, 7});
    const auto again = MakeAnalogSource(source::Noise{0.5, 1.0, 7});
    const auto other = MakeAnalogSource(source::Noise{0.5, 1.0, 8});
    EXPECT_EQ(a->VoltsAt(123456), again->VoltsAt(123456));
    EXPECT_NE(a->VoltsAt(123456), other->VoltsAt(123456));
    double sum = 0;
    double squares = 0;
    constexpr int kSamples = 20000;
    // For independent samples the mean of 20000 values with sigma 0.5 has a standard error of
    // about 0.0035, well inside the tolerance of 0.02. The fixed seed gives the same sum on every
    // run.
    for (int k = 0; k < kSamples; ++k) {
        const double v = a->VoltsAt(static_cast<uint64_t>(k) * 1000);
        sum += v;
        squares += v * v;
    }
    const double mean = sum / kSamples;
    EXPECT_NEAR(mean, 1.0, 0.02);
    EXPECT_NEAR(std::sqrt(squares / kSamples - mean * mean), 0.5, 0.02);
}

// Edge k of f Hz sits at ceil(k * 1e9 / f) ns, for every k: counting in
// pieces gives the count of the whole, and a second of 786485 Hz holds
// exactly 786485 rising edges.
TEST(SignalSources, SquareWaveEdgesAreExactOverLongSpans) {
    const auto clock = MakeLogicSource(source::Clock{786485.0});
    // Counting includes the start and excludes the end: edges 0 to 786484 fall inside the second,
    // and edge 786485, at exactly 1 s, does not.
    EXPECT_EQ(clock->RisingEdges(0, kSecond), 786485u);
    EXPECT_EQ(clock->RisingEdges(0, 3600 * kSecond), 3600u * 786485u);
    // NthRisingEdge counts from one while edges are numbered from zero, so the 786486th edge is
    // edge 786485.
    EXPECT_EQ(clock->NthRisingEdge(0, 786486), kSecond) << "edge 786485 is at exactly 1 s";
    EXPECT_EQ(clock->NthRisingEdge(1, 1), 1272u) << "ceil(1e9 / 786485)";
    // A gate of 5461 us at an arbitrary start.
    const uint64_t gate = 5461'000;
    const uint64_t start = 777 * kSecond + 12345;
    const uint64_t n = clock->RisingEdges(start, start + gate);
    EXPECT_TRUE(n == 4295u || n == 4296u) << n;
    // Pieces sum to the whole; every edge found is where the level rises.
    uint64_t pieces = 0;
    uint64_t t = 0;
    // The step varies between 1 and 10007 ns, starting 997, 6980, so the cuts fall at changing
    // points of the 1272 ns period. It is never zero, which keeps the loop moving. The last piece
    // may pass 10 ms, so the total is taken up to the final t.
    for (uint64_t step = 997; t < 10 * kMs; step = step * 7 % 10007 + 1) {
        pieces += clock->RisingEdges(t, t + step);
        t += step;
    }
    EXPECT_EQ(pieces, clock->RisingEdges(0, t));
    for (uint64_t from : {uint64_t{0}, uint64_t{5}, 3 * kSecond + 17}) {
        const uint64_t edge = *clock->NthRisingEdge(from, 3);
        EXPECT_FALSE(clock->LevelAt(edge - 1));
        EXPECT_TRUE(clock->LevelAt(edge));
        // The end is exclusive, so it takes edge + 1 to include the third edge itself.
        EXPECT_EQ(clock->RisingEdges(from, edge + 1), 3u);
        // NextChange may return the very instant it is given; to move on to the following change a
        // caller has to ask from one nanosecond later.
        EXPECT_EQ(*clock->NextChange(edge), edge);
        EXPECT_GT(*clock->NextChange(edge + 1), edge + 1);
    }
}

TEST(SignalSources, EdgesToggleFromLowAtEachListedTime) {
    const auto edges = MakeLogicSource(source::Edges{{0.010, 0.025, 0.030}});
    EXPECT_FALSE(edges->LevelAt(10 * kMs - 1));
    EXPECT_TRUE(edges->LevelAt(10 * kMs));
    EXPECT_FALSE(edges->LevelAt(25 * kMs));
    EXPECT_TRUE(edges->LevelAt(kSecond));
    EXPECT_EQ(edges->RisingEdges(0, kSecond), 2u);
    // The line falls at 25 ms and rises again at 30 ms, but the end of the span is excluded, so no
    // rising edge is counted.
    EXPECT_EQ(edges->RisingEdges(11 * kMs, 30 * kMs), 0u);
    EXPECT_EQ(edges->NthRisingEdge(0, 2), 30 * kMs);
    EXPECT_EQ(edges->NthRisingEdge(0, 3), std::nullopt);
    EXPECT_EQ(edges->NextChange(11 * kMs), 25 * kMs);
    EXPECT_EQ(edges->NextChange(31 * kMs), std::nullopt);
}

// An analog output that changes where the test says.
class SteppedOutput final : public AnalogOutputLine {
public:
    void Change(uint64_t t, double volts) { m_changes[t] = volts; }
    double VoltsAt(uint64_t t) const override {
        // Finds the first change after t and steps back to the one in force, so a change counts
        // from its own instant on. Before the first change the output is 0 V.
        auto it = m_changes.upper_bound(t);
        return it == m_changes.begin() ? 0.0 : std::prev(it)->second;
    }
    void ForEachChange(uint64_t t0, uint64_t t1,
                       const std::function<void(uint64_t, double)>& fn) const override {
        // Covers changes after t0 up to and including t1. VoltsAt(t0) already contains a change at
        // t0 itself, so a caller starting from that value meets each change once.
        for (auto it = m_changes.upper_bound(t0); it != m_changes.end() && it->first <= t1; ++it) {
            fn(it->first, it->second);
        }
    }

private:
    std::map<uint64_t, double> m_changes;
};

// Board 0xB301 is entered in the directory as number 1, with the test's stepped output as its
// analog output 4. Wires in the tests name that pair of numbers.
class WiredSource : public ::testing::Test {
protected:
    WiredSource() : m_board(MakeBoard({.model = 0xB301}, m_clock)) {
        m_board->Signals().SetAnalogOutput(4, &m_output);
        m_boards->Set(1, m_board.get());
    }

    VirtualClock m_clock;
    std::unique_ptr<Board> m_board;
    SteppedOutput m_output;
    std::shared_ptr<BoardDirectory> m_boards = std::make_shared<BoardDirectory>();
};

TEST_F(WiredSource, AWireAppliesGainAndOffsetAndAnUnknownBoardReadsTheOffset) {
    m_output.Change(10 * kMs, 2.0);
    // The fields are board, output, gain, offset and lag. The wire gives 3 * 0 + 0.5 = 0.5 before
    // the change and 3 * 2 + 0.5 = 6.5 from 10 ms on.
    const auto wire = MakeAnalogSource(source::Output{1, 4, 3.0, 0.5, 0.0}, m_boards);
    EXPECT_DOUBLE_EQ(wire->VoltsAt(5 * kMs), 0.5);
    EXPECT_DOUBLE_EQ(wire->VoltsAt(10 * kMs), 6.5);
    EXPECT_DOUBLE_EQ(MakeAnalogSource(source::Output{2, 4, 3.0, 0.5, 0.0}, m_boards)->VoltsAt(kSecond), 0.5);
    EXPECT_DOUBLE_EQ(MakeAnalogSource(source::Output{1, 4, 3.0, 0.5, 0.0})->VoltsAt(kSecond), 0.5)
        << "no directory: unconnected";
}

// The lag is exact over each constant piece, so reading often and reading
// once give the same value.
TEST_F(WiredSource, ALagFollowsStepsExactlyHoweverOftenItIsRead) {
    m_output.Change(100 * kMs, 1.0);
    m_output.Change(300 * kMs, -1.0);
    const source::Output spec{1, 4, 1.0, 0.0, 0.05};
    const auto often = MakeAnalogSource(spec, m_boards);
    const auto once = MakeAnalogSource(spec, m_boards);
    for (uint64_t t = 0; t <= 400 * kMs; t += kMs) {
        (void)often->VoltsAt(t);
    }
    // With a time constant of 50 ms, the 200 ms at 1 V are four constants and reach 1 - exp(-4),
    // about 0.982. The 100 ms at -1 V are two more, which leaves about -0.732.
    const double atStep = 1.0 - std::exp(-200.0 / 50.0);  // at 300 ms
    const double expected = -1.0 + (atStep + 1.0) * std::exp(-2.0);
    EXPECT_NEAR(often->VoltsAt(400 * kMs), expected, 1e-12);
    EXPECT_NEAR(once->VoltsAt(400 * kMs), expected, 1e-12);
    // This source has already been read at 400 ms, so going back must not continue from that later
    // state. At 150 ms one time constant has passed since the first step, giving about 0.632.
    EXPECT_NEAR(once->VoltsAt(150 * kMs), 1.0 - std::exp(-1.0), 1e-12) << "an earlier instant";
}

TEST_F(WiredSource, PulsesFollowTheOtherBoardsPulseOutput) {
    const auto train = MakeLogicSource(source::Clock{1000.0});
    m_board->Signals().SetPulseOutput(0, train.get());
    const auto pulses = MakeLogicSource(source::Pulses{1, 0}, m_boards);
    EXPECT_EQ(pulses->RisingEdges(0, kSecond), 1000u);
    EXPECT_EQ(pulses->LevelAt(kMs / 2), train->LevelAt(kMs / 2));
    // Nothing was connected to pulse output 1, and an unconnected output has no edges.
    EXPECT_EQ(MakeLogicSource(source::Pulses{1, 1}, m_boards)->RisingEdges(0, kSecond), 0u);
}

// The digital part reads its lines from the board's signals when the host
// reads the register, and publishes what it drives.
TEST(SignalSources, DigitalInputRegisterFollowsASquareWaveOverVirtualTime) {
    VirtualClock clock;
    BoardConfig config{.model = 0xB101};
    config.inputs = {0};
    config.signals.logic[{LogicInput::Digital, 5}] = source::Clock{10.0};
    config.signals.logic[{LogicInput::Digital, 6}] = source::Edges{{0.010, 0.025}};
    const auto board = MakeBoard(config, clock);
    // The mask 0x61 keeps bits 0, 5 and 6: the line fixed on by `inputs` and the two that follow
    // sources.
    const auto bits = [&] { return board->Read(3, 0, 4) & 0x61; };
    EXPECT_EQ(bits(), 0x21u) << "t = 0: line 0 on, line 5 high";
    clock.StepBy(10 * kMs);
    EXPECT_EQ(bits(), 0x61u);
    clock.StepBy(15 * kMs);
    EXPECT_EQ(bits(), 0x21u) << "25 ms: line 6 fell";
    clock.StepBy(25 * kMs);
    EXPECT_EQ(bits(), 0x01u) << "50 ms: line 5 in its low half";
    clock.StepBy(50 * kMs);
    EXPECT_EQ(bits(), 0x21u) << "100 ms: line 5 high again";

    board->Write(3, 0, 4, 0x04);
    EXPECT_EQ(board->Signals().DigitalOutput(2), 1);
    EXPECT_EQ(board->Signals().DigitalOutput(3), 0);
    EXPECT_EQ(board->Signals().DigitalOutput(8), -1) << "0xB101 has 8 output lines";
}

}  // namespace
}  // namespace boards
