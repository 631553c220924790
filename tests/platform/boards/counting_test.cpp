// The counting parts: 8254 chip, LV 32-bit and frequency counters, 0xB501
// encoders and pulse generator, 0xB502 counters. Each is driven through its
// registers on a board from the factory, its inputs installed directly, and
// the clock stepped by the test.
#include <boards/board_factory.h>
#include <boards/clock_signal.h>
#include <boards/counter_8254.h>
#include <boards/encoders.h>
#include <boards/lv_counters.h>
#include <boards/multi_counter.h>
#include <boards/pulse_generator.h>

#include <gtest/gtest.h>

namespace boards {
namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;

// A level that changes at the listed instants (starting low).
class TimedEdges final : public LogicSignal {
public:
    explicit TimedEdges(std::vector<uint64_t> changes) : m_changes(std::move(changes)) {}
    bool LevelAt(uint64_t t) const override {
        size_t n = 0;
        while (n < m_changes.size() && m_changes[n] <= t) ++n;
        return n % 2 == 1;
    }
    uint64_t RisingEdges(uint64_t t0, uint64_t t1) const override {
        uint64_t count = 0;
        for (size_t i = 0; i < m_changes.size(); i += 2)
            if (m_changes[i] >= t0 && m_changes[i] < t1) ++count;
        return count;
    }
    std::optional<uint64_t> NthRisingEdge(uint64_t from, uint64_t n) const override {
        for (size_t i = 0; i < m_changes.size(); i += 2)
            if (m_changes[i] >= from && --n == 0) return m_changes[i];
        return std::nullopt;
    }
    std::optional<uint64_t> NextChange(uint64_t t) const override {
        for (uint64_t c : m_changes)
            if (c >= t) return c;
        return std::nullopt;
    }

private:
    std::vector<uint64_t> m_changes;
};

class Rk : public ::testing::Test {
protected:
    static constexpr unsigned kWin = 4;
    explicit Rk(uint16_t model = 0xC501) : board(MakeBoard({.model = model}, clock)) {}

    // Control word to chip `chip`, then the count's two bytes to counter j.
    void Program(unsigned chip, unsigned j, uint8_t control, uint16_t count) {
        board->Write(kWin, 16 * chip + 0xC, 1, control);
        board->Write(kWin, 16 * chip + 4 * j, 1, count & 0xFF);
        board->Write(kWin, 16 * chip + 4 * j, 1, count >> 8);
    }
    uint16_t ReadPair(unsigned chip, unsigned j) {
        const uint32_t low = board->Read(kWin, 16 * chip + 4 * j, 1);
        const uint32_t high = board->Read(kWin, 16 * chip + 4 * j, 1);
        return static_cast<uint16_t>(low | high << 8);
    }
    void Latch(unsigned chip, unsigned j) { board->Write(kWin, 16 * chip + 0xC, 1, j << 6); }
    void Input(LogicInput kind, unsigned ch, std::shared_ptr<const LogicSignal> s) {
        board->Signals().SetLogicInput(kind, ch, std::move(s));
    }

    VirtualClock clock;
    std::unique_ptr<Board> board;
};

TEST_F(Rk, LoadedCountReadsBackThenCountsDownAtItsClock) {
    Input(LogicInput::Counter, 4, SquareClock::FromHz(10000, 50 * kUs));  // edges at 50 us + k x 100 us
    Program(1, 1, 0x70, 0x1234);  // counter 4: low/high, mode 0, binary
    EXPECT_EQ(ReadPair(1, 1), 0x1234);
    clock.StepBy(200 * kMs);
    // 2000 edges: the first loads the count, 1999 count down.
    EXPECT_EQ(ReadPair(1, 1), 0x1234 - 1999);

    // A latched count stays while the counter moves on, for both bytes.
    Latch(1, 1);
    clock.StepBy(10 * kMs);
    Latch(1, 1);  // a second latch before the read changes nothing
    EXPECT_EQ(ReadPair(1, 1), 0x1234 - 1999);
    EXPECT_EQ(ReadPair(1, 1), 0x1234 - 2099);
}

TEST_F(Rk, CountZeroIsTheFullRangeInBinaryAndBcd) {
    Input(LogicInput::Counter, 0, std::make_shared<SquareClock>(1000, 500));
    Program(0, 0, 0x34, 0);  // mode 2, binary
    Program(0, 1, 0x75, 0);  // counter 1, mode 2... (0x75: low/high, mode 2, BCD)
    Input(LogicInput::Counter, 1, std::make_shared<SquareClock>(1000, 500));
    clock.StepBy(2000);  // edges at 500 (load) and 1500
    EXPECT_EQ(ReadPair(0, 0), 0xFFFF);
    EXPECT_EQ(ReadPair(0, 1), 0x9999);
}

TEST_F(Rk, OutputEdgesFollowTheModeFromTheClock) {
    struct Case {
        uint8_t mode;
        uint16_t count;
        uint64_t edges;  // output rising edges in the first 100 clock edges
    };
    const Case cases[] = {{0, 10, 1}, {2, 4, 24}, {3, 4, 24}, {3, 5, 19}, {4, 10, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << int{c.mode} << " count " << c.count);
        VirtualClock clk;
        auto b = MakeBoard({.model = 0xC501}, clk);
        b->Signals().SetLogicInput(LogicInput::Counter, 2, std::make_shared<SquareClock>(1000, 1000));
        b->Write(kWin, 0xC, 1, 0x80 | 0x30 | c.mode << 1);
        b->Write(kWin, 0x8, 1, c.count & 0xFF);
        b->Write(kWin, 0x8, 1, c.count >> 8);
        const auto& out = b->FindPart<Counter8254>(0)->Output(2);
        // Clock edges at 1000, 2000, ... 100000.
        EXPECT_EQ(out.RisingEdges(0, 100'001), c.edges);
        if (c.edges > 1) {
            const uint64_t first = *out.NthRisingEdge(0, 1);
            EXPECT_EQ(first, 1000u * (1 + c.count));
            EXPECT_EQ(*out.NthRisingEdge(first + 1, 1) - first, 1000u * c.count);
            EXPECT_TRUE(out.LevelAt(first));
            EXPECT_EQ(out.NextChange(first + 1), first + 1000 * ((c.count + 1) / 2 * (c.mode == 3) + (c.mode == 2) * (c.count - 1)));
        }
    }
}

TEST_F(Rk, GatePausesModeZeroAndTriggersModeOne) {
    Input(LogicInput::Counter, 0, std::make_shared<SquareClock>(1000, 1000));
    Input(LogicInput::Counter, 1, std::make_shared<SquareClock>(1000, 1000));
    // Gate 0 low from 10.5 us to 20.5 us; gate 1 rises at 30.5 us.
    Input(LogicInput::Gate, 0, std::make_shared<TimedEdges>(std::vector<uint64_t>{0, 10'500, 20'500}));
    Input(LogicInput::Gate, 1, std::make_shared<TimedEdges>(std::vector<uint64_t>{30'500}));
    Program(0, 0, 0x30, 100);
    Program(0, 1, 0x72, 100);
    clock.StepBy(40'200);  // 40 clock edges
    EXPECT_EQ(ReadPair(0, 0), 100 - 29);  // 30 edges counted while the gate was high
    EXPECT_EQ(ReadPair(0, 1), 100 - 9);   // 10 edges since the trigger
}

TEST_F(Rk, OneByteModesTakeEachByteAsTheCount) {
    Program(0, 0, 0x10, 0x3412);  // low byte only: the second byte wins
    EXPECT_EQ(ReadPair(0, 0) & 0xFF, 0x34);
    Program(0, 1, 0x60, 0x3412);  // high byte only
    EXPECT_EQ(board->Read(kWin, 4, 1), 0x34u);
    EXPECT_EQ(board->FindPart<Counter8254>(0)->ControlWord(1), 0x20);
}

class RkPacer : public Rk {
protected:
    RkPacer() : Rk(0xC101) {}
};

TEST_F(RkPacer, ChipZeroCascadesTheCrystalIntoCounterTwo) {
    // The scan pacer's set-up for 8 channels at 1000 Hz: counter 1 = 4,
    // counter 2 = 156, both square waves: 5 MHz / 624 = 8012.8 Hz.
    Program(0, 1, 0x76, 4);
    Program(0, 2, 0xB6, 156);
    const auto& pacer = board->FindPart<Counter8254>(0)->Output(2);
    const uint64_t first = *pacer.NthRisingEdge(0, 1);
    const uint64_t second = *pacer.NthRisingEdge(first + 1, 1);
    EXPECT_EQ(second - first, 4u * 156u * Counter8254::kCrystalPeriodNs);
    EXPECT_EQ(pacer.RisingEdges(first, first + 10 * (second - first)), 10u);
    // Parking counter 2 (mode 4, count 1) ends the edges after one strobe.
    int changes = 0;
    board->FindPart<Counter8254>(0)->AddChangeListener([&] { ++changes; });
    Program(0, 2, 0xB8, 1);
    EXPECT_EQ(changes, 2);
    const uint64_t now = clock.NowNs();
    EXPECT_EQ(pacer.RisingEdges(now, now + 100 * kMs), 1u);
}

// ---- LV 32-bit counters and frequency counter -----------------------------------

TEST(LvCounting, CountersPassSixteenBitsAndClear) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB101}, clock);
    b->Signals().SetLogicInput(LogicInput::Counter, 1, SquareClock::FromHz(200000, 1));
    clock.StepBy(500 * kMs);
    const uint32_t high = b->Read(4, 0x0C, 4);
    clock.StepBy(1 * kMs);  // the low half was latched with the high read
    const uint32_t low = b->Read(4, 0x08, 4);
    EXPECT_EQ(high << 16 | low, 100000u);
    b->Write(4, 0x1C, 4, 0);
    clock.StepBy(1 * kMs);
    EXPECT_EQ(b->Read(4, 0x08, 4), 200u);
    EXPECT_EQ(b->Read(4, 0x00, 4), 0u);  // counter 0 has no input
}

TEST(LvCounting, FrequencyCounterLatchesEachGateWindow) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB201}, clock);
    b->Signals().SetLogicInput(LogicInput::Frequency, 0, SquareClock::FromHz(1e6, 500));
    b->Signals().SetLogicInput(LogicInput::Frequency, 1, SquareClock::FromHz(20e6, 40));
    clock.StepBy(FrequencyCounter::WindowNs(0) - 1);
    EXPECT_EQ(b->Read(4, 0x10, 2), 0u);  // no window complete yet
    clock.StepBy(1);
    EXPECT_EQ(b->Read(4, 0x10, 2), 5461u);
    // 20 MHz over 5461.33 us is 109226 pulses: 16 bits keep 43690.
    EXPECT_EQ(b->Read(4, 0x14, 2), 109226u & 0xFFFF);
    // Channel 1 to gate code 2: its windows restart; channel 0 keeps going.
    const uint64_t at = clock.NowNs();
    b->Write(4, 0x10, 2, 0x8);
    clock.StepBy(FrequencyCounter::WindowNs(2) - 1);
    EXPECT_EQ(b->Read(4, 0x14, 2), 0u);
    EXPECT_NE(b->Read(4, 0x10, 2), 0u);
    clock.RunUntil(at + FrequencyCounter::WindowNs(2));
    EXPECT_NEAR(b->Read(4, 0x14, 2), (FrequencyCounter::WindowNs(2) / 50) & 0xFFFF, 1);
    EXPECT_EQ(FrequencyCounter::WindowNs(3), 349'525'333u);
}

TEST(LvCounting, WaveformBoardHasNoFrequencyCounter) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB301}, clock);
    EXPECT_NE(b->FindPart<Counter32Pair>(), nullptr);
    EXPECT_EQ(b->FindPart<FrequencyCounter>(), nullptr);
    EXPECT_EQ(MakeBoard({.model = 0xB209}, clock)->FindPart<Counter32Pair>(), nullptr);
}

// ---- 0xB501 ----------------------------------------------------------------------

TEST(EncoderBoard, PositionFollowsMotionWhileCountingAndHoldsThePresetWhileLoading) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB501}, clock);
    b->Signals().SetEncoder(1, EncoderMotion{-1000.0, 100, 50});
    auto raw = [&] { return b->Read(3, 0x2C, 4) << 16 | b->Read(3, 0x28, 4); };
    clock.StepBy(10 * kMs);
    EXPECT_EQ(raw(), 0x800000u);  // idle until its count bit is set
    b->Write(2, 0x20, 4, 0x40);
    clock.StepBy(100 * kMs);
    EXPECT_EQ(raw(), 0x800000u - 100);
    // Z: one index pulse per 100 counts, downwards (50 -> -60 passes one).
    EXPECT_EQ(b->Read(4, 0x04, 2), 0x8000u - 1);
    b->Write(2, 0x20, 4, 0x20);  // load: the preset shows at once
    b->Write(3, 0x28, 4, 0xFFFF);
    b->Write(3, 0x2C, 4, 0x17F);  // only bits 16-23 are kept
    clock.StepBy(5 * kMs);
    EXPECT_EQ(raw(), 0x7FFFFFu);
    b->Write(2, 0x20, 4, 0x40);
    clock.StepBy(5 * kMs);
    EXPECT_EQ(raw(), 0x7FFFFFu - 5);
    b->Write(4, 0x34, 2, 0x7FFB);
    EXPECT_EQ(b->Read(4, 0x04, 2), 0x7FFBu);
    b->Write(2, 0x24, 4, 0xC);
    EXPECT_EQ(b->Read(4, 0x18, 4), 0xCu);
}

TEST(PulseBoard, FiniteTrainKeepsItsTotalThroughARateChange) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB501}, clock);
    auto* pg = b->FindPart<PulseGenerator>();
    const auto& out = pg->Output(0);
    EXPECT_EQ(b->Signals().PulseOutput(0), &out);
    auto setNibble = [&](uint32_t n) { b->Write(2, 0x28, 4, n); };
    // 10 pulses at 1 kHz: g = 10000, f = 1.
    setNibble(0x9);
    setNibble(0xA);
    b->Write(4, 0x00, 4, 0u - 10000);
    b->Write(4, 0x04, 4, 0u - 1);
    b->Write(4, 0x20, 2, (0u - 12) & 0xFFFF);
    setNibble(0xC);
    const uint64_t start = clock.NowNs();
    clock.StepBy(4 * kMs + 500 * kUs);
    EXPECT_EQ(out.RisingEdges(0, clock.NowNs()), 4u);
    EXPECT_EQ(b->Read(4, 0x10, 1) & 1, 0u);
    // Rate change to 100 Hz: the remaining 6 pulses at 10 ms.
    setNibble(0xA);
    b->Write(4, 0x00, 4, 0u - 50000);
    b->Write(4, 0x04, 4, 0u - 2);
    setNibble(0xC);
    const uint64_t changed = clock.NowNs();
    EXPECT_EQ(*out.NthRisingEdge(changed, 1), changed + 10 * kMs);
    clock.StepBy(59 * kMs);
    EXPECT_EQ(b->Read(4, 0x10, 1) & 1, 0u);
    clock.StepBy(1 * kMs);
    EXPECT_EQ(b->Read(4, 0x10, 1) & 1, 1u);
    clock.StepBy(100 * kMs);
    EXPECT_EQ(out.RisingEdges(start, clock.NowNs()), 10u);
    EXPECT_EQ(pg->PulsesOfTrain(0, clock.NowNs()), 10u);
}

TEST(PulseBoard, ContinuousTrainRunsUntilStopped) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB501}, clock);
    const auto& out = b->FindPart<PulseGenerator>()->Output(3);
    b->Write(4, 0x18, 4, 0u - 100);  // 10 us period
    b->Write(4, 0x1C, 4, 0u - 1);
    b->Write(2, 0x28, 4, 0x1000);
    b->Write(2, 0x28, 4, 0x4000);
    clock.StepBy(1 * kMs);
    b->Write(2, 0x28, 4, 0);
    clock.StepBy(1 * kMs);
    EXPECT_EQ(out.RisingEdges(0, clock.NowNs()), 99u);  // edges at 10 us .. 990 us
    EXPECT_FALSE(out.LevelAt(clock.NowNs()));
    EXPECT_EQ(b->Read(4, 0x10, 1), 0u);
}

// ---- 0xB502 ----------------------------------------------------------------------

TEST(TenCounterBoard, ModesCopyAtGateEdgesAndClear) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB502}, clock);
    auto* mc = b->FindPart<MultiCounter>();
    // Counters 0, 1, 2 count a 1 MHz input; the gate is high 1-3 ms and 5-6 ms.
    const std::vector<uint64_t> gate{1 * kMs, 3 * kMs, 5 * kMs, 6 * kMs};
    for (unsigned ch = 0; ch < 3; ++ch) {
        b->Signals().SetLogicInput(LogicInput::Counter, ch, SquareClock::FromHz(1e6, 1));
        b->Signals().SetLogicInput(LogicInput::Gate, ch, std::make_shared<TimedEdges>(gate));
    }
    b->Write(4, 0x08, 4, 0x1);  // counter 0 mode 0 (A and B), counter 1 mode 1 (B), counter 2 mode 2
    b->Write(3, 0x00, 4, 0x3);
    clock.StepBy(7 * kMs);
    const uint64_t now = clock.NowNs();
    EXPECT_EQ(mc->NowCount(0, now), 3000u);  // gated: 2 ms + 1 ms high
    EXPECT_EQ(mc->OldCount(0, now), 2000u);  // as at the rise at 5 ms
    EXPECT_EQ(mc->NowCount(1, now), 2000u);  // restarted at 5 ms
    EXPECT_EQ(mc->OldCount(1, now), 4000u);  // 1 ms .. 5 ms
    EXPECT_EQ(b->Read(2, 0x08, 4), 7000u);   // free-running
    EXPECT_EQ(b->Read(1, 0x08, 4), 5000u);
    EXPECT_EQ(b->Read(4, 0x04, 4), 0u);      // every gate low at 7 ms
    b->Write(4, 0x0C, 4, 0x4);
    b->Write(4, 0x0C, 4, 0);
    clock.StepBy(1 * kMs);
    EXPECT_EQ(b->Read(2, 0x08, 4), 1000u);
    EXPECT_EQ(b->Read(1, 0x08, 4), 0u);
    // Internal clock 5 MHz / 2^3 on counter 9, code in word 2 bits 4-7.
    b->Write(4, 0x1C, 4, 0x30);
    b->Write(4, 0x10, 4, 1u << 9);
    const uint32_t before = b->Read(2, 0x24, 4);
    clock.StepBy(8 * kMs);
    EXPECT_EQ(b->Read(2, 0x24, 4) - before, 5000u);
}

}  // namespace
}  // namespace boards
