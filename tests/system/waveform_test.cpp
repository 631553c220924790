// Waveform playback on 0xB301 through the exports: the board plays its
// point memory by itself, and what it outputs is read back through a wired
// input of another board and from its output line over virtual time.
#include "system_fixture.h"

#include <boards/waveform.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace {

using systest::Board;
using systest::Loaded;

constexpr double kPi = 3.14159265358979323846;
constexpr uint64_t kMs = 1'000'000;
constexpr double kLsb16 = 20.0 / 65535;

class Wire final : public boards::AnalogSignal {
public:
    explicit Wire(const boards::AnalogOutputLine* line) : m_Line(line) {}
    double VoltsAt(uint64_t t) const override { return m_Line->VoltsAt(t); }

private:
    const boards::AnalogOutputLine* m_Line;
};

// 0xB301 output 0 wired to 0xB201 input 0. The machine lives beside the
// fixture (its destructor may throw a bugcheck, which a test's may not).
struct Machine {
    rig::Rig rig{{Board(0xB301), Board(0xB201)}};
};

class Playback : public ::testing::Test {
protected:
    Playback() : m_Machine(s_Machine.emplace().rig), m_Out(0xB301), m_In(0xB201) {
        m_Machine.BoardAt(1)->Signals().SetAnalogInput(0, std::make_shared<Wire>(Line()));
    }
    ~Playback() override {
        m_Out.Unload();
        m_In.Unload();
    }
    void TearDown() override {
        m_Out.Unload();
        m_In.Unload();
        s_Machine.reset();
    }
    const boards::AnalogOutputLine* Line() { return m_Machine.BoardAt(0)->Signals().AnalogOutput(0); }
    const boards::WaveformPlayer& Player() { return *m_Machine.BoardAt(0)->FindPart<boards::WaveformPlayer>(); }
    uint64_t Now() { return m_Machine.Clock().NowNs(); }

    static std::vector<float> Sine(size_t points, float amplitude) {
        std::vector<float> v(points);
        for (size_t i = 0; i < points; ++i) v[i] = amplitude * static_cast<float>(std::sin(2 * kPi * double(i) / double(points)));
        return v;
    }

    static inline std::optional<Machine> s_Machine;
    rig::Rig& m_Machine;
    Loaded m_Out;
    Loaded m_In;
};

TEST_F(Playback, ASineIsPlayedAtItsRateAndReadBackThroughAWiredInput) {
    const auto table = Sine(1000, 5.0f);
    ASSERT_EQ(QEDA_WFM_Start(m_Out.Get(), 0, table.data(), 1000, 1000, 0), 1000);
    const uint64_t start = Now();
    EXPECT_EQ(Player().PointPeriodNs(0), kMs);

    m_Machine.StepBy(250 * kMs + kMs / 2);
    EXPECT_EQ(QEDA_WFM_GetCurPos(m_Out.Get(), 0), 250);
    // The wired input sees the point playing at its conversion's instant.
    const float read = QEDA_AD_GetVolt(m_In.Get(), 0);
    EXPECT_NEAR(read, 5.0, 2e-3);

    // Point k plays from start + k ms: the period and amplitude of the table.
    for (int k : {0, 125, 250, 375, 500, 750, 999}) {
        EXPECT_NEAR(Line()->VoltsAt(start + uint64_t(k) * kMs + kMs / 2), table[size_t(k)], 2 * kLsb16) << k;
    }
    EXPECT_NEAR(Line()->VoltsAt(start + 1250 * kMs + kMs / 2), table[250], 2 * kLsb16);

    // The output history holds one change per point.
    size_t changes = 0;
    Line()->ForEachChange(start, start + 100 * kMs, [&changes](uint64_t, double) { ++changes; });
    EXPECT_GE(changes, 95u);
}

// A long stretch of fast playback is handed out in batches: every step of a
// two-point table is there once, in order, across the batch boundaries.
TEST_F(Playback, ALongFastStretchListsEveryChangeOnceInOrder) {
    const std::vector<float> table = {-5.0f, 5.0f};
    ASSERT_EQ(QEDA_WFM_Start(m_Out.Get(), 0, table.data(), 2, 10000, 0), 10000);
    const uint64_t start = Now();
    m_Machine.StepBy(2 * kMs);
    const uint64_t period = Player().PointPeriodNs(0);
    ASSERT_EQ(period, 100'000u);
    const uint64_t from = start + period / 2;
    const uint64_t steps = 20'001;  // well past one batch
    size_t seen = 0;
    uint64_t expected = start + period;
    bool inOrder = true;
    Line()->ForEachChange(from, from + steps * period, [&](uint64_t t, double v) {
        inOrder = inOrder && t == expected && std::abs(v - table[(seen + 1) % 2]) < 2 * kLsb16;
        expected += period;
        ++seen;
    });
    EXPECT_EQ(seen, steps);
    EXPECT_TRUE(inOrder);
}

TEST_F(Playback, FiniteLoopsEndOnTheLastPointAndCountCompletedLoops) {
    std::vector<float> ramp(100);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = -5.0f + 0.1f * float(i);
    ASSERT_EQ(QEDA_WFM_Start(m_Out.Get(), 0, ramp.data(), 100, 1000, 3), 1000);
    const uint64_t start = Now();
    const struct {
        uint64_t at;
        int32_t loops;
        int32_t position;
    } steps[] = {{50, 0, 50}, {150, 1, 50}, {250, 2, 50}, {400, 2, 99}, {2000, 2, 99}};
    for (const auto& s : steps) {
        m_Machine.StepBy(start + s.at * kMs + kMs / 2 - Now());
        EXPECT_EQ(QEDA_WFM_GetCurLoops(m_Out.Get(), 0), s.loops) << s.at;
        EXPECT_EQ(QEDA_WFM_GetCurPos(m_Out.Get(), 0), s.position) << s.at;
    }
    EXPECT_NEAR(Line()->VoltsAt(Now()), ramp.back(), 2 * kLsb16);
}

TEST_F(Playback, TheRateIsWhatTheDivisorsMake) {
    const auto table = Sine(16, 1.0f);
    // 10 MHz / 3 needs the prescaler: 65359 x 51 clock periods a point.
    ASSERT_EQ(QEDA_WFM_Start(m_Out.Get(), 1, table.data(), 16, 3, 0), 3);
    EXPECT_EQ(Player().PointPeriodNs(1), 65359ull * 51 * 100);
    m_Machine.StepBy(2 * 65359ull * 51 * 100 + kMs);
    EXPECT_EQ(QEDA_WFM_GetCurPos(m_Out.Get(), 1), 2);

    // A rate change restarts at point 0 at the new rate.
    EXPECT_EQ(QEDA_WFM_RateChange(m_Out.Get(), 1, 100), 100);
    EXPECT_EQ(Player().PointPeriodNs(1), 10 * kMs);
    m_Machine.StepBy(35 * kMs);
    EXPECT_EQ(QEDA_WFM_GetCurPos(m_Out.Get(), 1), 3);
}

TEST_F(Playback, AValueWriteOrAStopEndsPlaybackWhereItIs) {
    const auto table = Sine(100, 2.0f);
    ASSERT_EQ(QEDA_WFM_Start(m_Out.Get(), 0, table.data(), 100, 1000, 0), 1000);
    m_Machine.StepBy(10 * kMs + kMs / 2);
    EXPECT_EQ(QEDA_WFM_Stop(m_Out.Get(), 0), 1);
    const int32_t stoppedAt = QEDA_WFM_GetCurPos(m_Out.Get(), 0);
    m_Machine.StepBy(50 * kMs);
    EXPECT_EQ(QEDA_WFM_GetCurPos(m_Out.Get(), 0), stoppedAt);

    ASSERT_EQ(QEDA_WFM_Start(m_Out.Get(), 0, table.data(), 100, 1000, 0), 1000);
    m_Machine.StepBy(20 * kMs);
    QEDA_DA_Out(m_Out.Get(), 0, 1.5f);
    const int32_t at = QEDA_WFM_GetCurPos(m_Out.Get(), 0);
    m_Machine.StepBy(30 * kMs);
    EXPECT_EQ(QEDA_WFM_GetCurPos(m_Out.Get(), 0), at);
    EXPECT_NEAR(QEDA_AD_GetVolt(m_In.Get(), 0), 1.5, 2e-3);
}

TEST_F(Playback, RefusedArgumentsTouchNothingAndSayWhy) {
    const auto table = Sine(4096, 1.0f);
    const struct {
        QEDA_HANDLE board;
        int32_t channel;
        uint32_t points;
        uint32_t rate;
        int32_t result;
        int32_t error;
    } cases[] = {
        {m_Out.Get(), 0, 1, 1000, -1, -500},            // the library refuses
        {m_Out.Get(), 0, 4097, 1000, -1, -500},
        {m_Out.Get(), 0, 16, 0, -1, -400},
        {m_Out.Get(), 0, 16, 20'000'000, -400, -400},   // the driver refuses
        {m_Out.Get(), 2, 16, 1000, -150, -150},
    };
    for (const auto& c : cases) {
        m_Machine.BoardAt(0)->ClearAccessLog();
        EXPECT_EQ(QEDA_WFM_Start(c.board, c.channel, table.data(), c.points, c.rate, 0), c.result);
        EXPECT_EQ(QEDA_LastError(), c.error);
        EXPECT_TRUE(m_Machine.BoardAt(0)->AccessLog({.window = 3}).empty());
    }
    EXPECT_EQ(QEDA_WFM_Start(m_Out.Get(), 0, table.data(), 4096, 1000, 0), 1000);
    // Another board has no waveform: its registers are not touched.
    m_Machine.BoardAt(1)->ClearAccessLog();
    EXPECT_EQ(QEDA_WFM_GetCurPos(m_In.Get(), 0), -200);
    EXPECT_EQ(QEDA_LastError(), -200);
    EXPECT_EQ(QEDA_WFM_RateChange(m_In.Get(), 0, 1000), -200);
    EXPECT_TRUE(m_Machine.BoardAt(1)->AccessLog({.window = 4}).empty());
}

}  // namespace
