// 0xB434's interrupt channels: edges and levels of the base input lines at
// exact virtual instants latch the interrupt, which the board requests
// through the PCI interface's gate while its enable bit is on.
#include <boards/board_factory.h>
#include <boards/int_channels.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace boards {
namespace {

constexpr uint64_t kUs = 1000;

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

constexpr unsigned kW = IntChannels::kWindow;
constexpr uint32_t kBridgeIntCsr = 0x4C;
constexpr uint32_t kBridgeEnable = 0x41;
constexpr uint32_t kBridgePending = 0x4;

class IntChannelsTest : public ::testing::Test {
protected:
    IntChannelsTest() : board(MakeBoard({.model = 0xB434}, clock)) {
        board->Write(0, kBridgeIntCsr, 4, kBridgeEnable);
    }
    IntChannels& Part() { return *board->FindPart<IntChannels>(); }
    // Channel ch as the driver's mode m sets it: (type, high, low).
    void Configure(unsigned ch, bool level, bool high, bool low) {
        board->Write(kW, IntChannels::kEnable, 4, board->Read(kW, IntChannels::kEnable, 4) | (1u << ch));
        uint32_t type = board->Read(kW, IntChannels::kType, 4) & ~(1u << ch);
        board->Write(kW, IntChannels::kType, 4, type | (level ? 1u << ch : 0));
        const uint32_t reg = ch < 8 ? IntChannels::kCondLow : IntChannels::kCondHigh;
        const unsigned shift = 2 * (ch % 8);
        uint32_t cond = board->Read(kW, reg, 4) & ~(3u << shift);
        board->Write(kW, reg, 4, cond | ((low ? 1u : 0) | (high ? 2u : 0)) << shift);
    }
    void Enable(bool on) { board->Write(kW, IntChannels::kControl, 4, on ? 0x90 : 0); }
    void ClearLatch() {
        board->Write(kW, IntChannels::kLatchClear, 4, 1);
        board->Write(kW, IntChannels::kLatchClear, 4, 0);
    }
    void Input(unsigned line, std::vector<uint64_t> changes) {
        board->Signals().SetLogicInput(LogicInput::Digital, line, std::make_shared<TimedEdges>(std::move(changes)));
    }
    // Latches counted up to each instant, clearing the latch after each.
    std::vector<uint64_t> LatchTimes(uint64_t untilNs, uint64_t stepNs) {
        std::vector<uint64_t> at;
        for (uint64_t t = clock.NowNs() + stepNs; t <= untilNs; t += stepNs) {
            clock.RunUntil(t);
            if (Part().Pending()) {
                at.push_back(t);
                ClearLatch();
            }
        }
        return at;
    }

    VirtualClock clock;
    std::unique_ptr<Board> board;
};

// Each edge mode against one input with rises at 10 and 30 us and falls at
// 20 and 40 us; the latch is looked at every microsecond.
TEST_F(IntChannelsTest, EdgeModesLatchAtTheirEdges) {
    struct Case {
        const char* name;
        bool high, low;
        std::vector<uint64_t> at;
    };
    const Case cases[] = {
        {"mode 0 both edges", false, false, {10 * kUs, 20 * kUs, 30 * kUs, 40 * kUs}},
        {"mode 1 rising", true, false, {10 * kUs, 30 * kUs}},
        {"mode 2 falling", false, true, {20 * kUs, 40 * kUs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.RunUntil(clock.NowNs() + 100 * kUs);
        const uint64_t t0 = clock.NowNs();
        Configure(3, false, c.high, c.low);
        Input(3, {t0 + 10 * kUs, t0 + 20 * kUs, t0 + 30 * kUs, t0 + 40 * kUs});
        Enable(true);
        std::vector<uint64_t> want;
        for (uint64_t t : c.at) want.push_back(t0 + t);
        EXPECT_EQ(LatchTimes(t0 + 50 * kUs, kUs), want);
        Enable(false);
        ClearLatch();
    }
    EXPECT_TRUE(board->ModelFaults().empty());
}

TEST_F(IntChannelsTest, RequestFollowsLatchEnableAndGate) {
    Configure(3, false, true, false);
    Input(3, {10 * kUs, 20 * kUs});
    Enable(true);
    clock.RunUntil(15 * kUs);
    EXPECT_TRUE(board->LineLevel());
    EXPECT_NE(board->Read(0, kBridgeIntCsr, 4) & kBridgePending, 0u);
    board->Write(0, kBridgeIntCsr, 4, 0);  // the gate holds it
    EXPECT_FALSE(board->LineLevel());
    board->Write(0, kBridgeIntCsr, 4, kBridgeEnable);
    EXPECT_TRUE(board->LineLevel());
    ClearLatch();
    EXPECT_FALSE(board->LineLevel());
    EXPECT_EQ(Part().Latched(), 1u);
}

// Edges while the interrupt is off are not remembered; nor are edges of a
// disabled channel or of another line.
TEST_F(IntChannelsTest, NothingLatchesWhileOffOrDisabled) {
    Configure(3, false, false, false);
    Input(3, {10 * kUs, 20 * kUs});
    Input(4, {50 * kUs, 60 * kUs});
    clock.RunUntil(30 * kUs);
    Enable(true);
    clock.RunUntil(70 * kUs);
    EXPECT_FALSE(Part().Pending());
    EXPECT_FALSE(board->LineLevel());
}

// A register written at an edge's instant, before the edge's turn on the
// clock (here by an earlier event of the same instant, as a driver thread
// may while the stepper fires), leaves the edge to latch when it fires.
TEST_F(IntChannelsTest, AWriteAtAnEdgesInstantDoesNotLoseIt) {
    Configure(3, false, false, false);
    Input(3, {10 * kUs, 20 * kUs});
    clock.ScheduleAt(10 * kUs, [this](uint64_t) { ClearLatch(); });
    Enable(true);  // armed after the write's event: it fires second
    clock.RunUntil(15 * kUs);
    EXPECT_TRUE(Part().Pending());
    EXPECT_EQ(Part().Latched(), 1u);
    ClearLatch();
    clock.RunUntil(25 * kUs);
    EXPECT_EQ(Part().Latched(), 2u) << "the next edge still comes";
}

TEST_F(IntChannelsTest, LevelModesLatchWhileTheLevelHolds) {
    Configure(9, true, true, true);  // mode 3: high level
    Input(9, {10 * kUs, 20 * kUs});
    Enable(true);
    EXPECT_FALSE(Part().Pending());
    clock.RunUntil(10 * kUs);
    EXPECT_TRUE(Part().Pending());
    ClearLatch();
    EXPECT_TRUE(Part().Pending()) << "still high: latches again";
    clock.RunUntil(25 * kUs);
    ClearLatch();
    EXPECT_FALSE(Part().Pending());

    Configure(9, true, false, false);  // mode 4: low level
    EXPECT_TRUE(Part().Pending());
}

TEST_F(IntChannelsTest, FilterBitsAreStored) {
    board->Write(kW, IntChannels::kControl, 4, 0x82);
    EXPECT_EQ(board->Read(kW, IntChannels::kControl, 4), 0x82u);
    EXPECT_TRUE(board->ModelFaults().empty());
}

}  // namespace
}  // namespace boards
