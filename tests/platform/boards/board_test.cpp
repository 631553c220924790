// The board base: latches, lanes, scripted reads, access log, interrupt
// level, and the one-shot board timer.
#include <boards/board.h>
#include <boards/board_timer.h>
#include <boards/pci_bridge.h>

#include <gtest/gtest.h>

namespace boards {
namespace {

class BoardTest : public ::testing::Test {
protected:
    BoardTest()
        : m_board(m_clock, BoardIdentity{}, std::vector<WindowSpec>(5, WindowSpec{}), true) {
        m_board.AddPart<PciBridge>();
    }

    VirtualClock m_clock;
    Board m_board;
};

TEST_F(BoardTest, UnmodelledRegistersLatchByByteLane) {
    m_board.Write(1, 0x10, 4, 0x11223344);
    EXPECT_EQ(m_board.Read(1, 0x10, 4), 0x11223344u);
    m_board.Write(1, 0x12, 1, 0xAB);  // one lane of the same register
    EXPECT_EQ(m_board.Read(1, 0x10, 4), 0x11AB3344u);
    EXPECT_EQ(m_board.Read(1, 0x12, 2), 0x11ABu);
    EXPECT_EQ(m_board.Read(1, 0x10, 2), 0x3344u);
    EXPECT_EQ(m_board.Read(2, 0x10, 4), 0u);  // windows are separate
}

TEST_F(BoardTest, ScriptedReadsComeFirstThenTheAlwaysValueThenTheRegister) {
    int handlerReads = 0;
    m_board.OnRead(1, 0x04, [&](const RegCycle&) {
        ++handlerReads;
        return 0x5u;
    });
    m_board.ScriptReads(1, 0x04, {0, 0, 1});
    EXPECT_EQ(m_board.Read(1, 0x04, 2), 0u);
    EXPECT_EQ(m_board.Read(1, 0x04, 2), 0u);
    EXPECT_EQ(m_board.Read(1, 0x04, 2), 1u);
    EXPECT_EQ(handlerReads, 0);  // a scripted read replaces the register's behaviour
    EXPECT_EQ(m_board.Read(1, 0x04, 2), 5u);
    EXPECT_EQ(handlerReads, 1);

    m_board.ScriptReadAlways(1, 0x04, 0xBEEF);
    m_board.ScriptReads(1, 0x04, {7});
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 7u);
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 0xBEEFu);
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 0xBEEFu);
    m_board.ClearScript(1, 0x04);
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 5u);
}

TEST_F(BoardTest, AccessLogRecordsEveryCycleAndFilters) {
    m_board.Write(1, 0x18, 2, 0x12345);  // masked to the width
    m_clock.StepBy(250);
    m_board.Write(1, 0x18, 2, 0);
    m_board.Read(1, 0x18, 2);
    m_board.Write(4, 0x18, 4, 9);

    const auto all = m_board.AccessLog();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], (Access{1, 0x18, 2, 0x2345, Direction::Write, 0}));
    EXPECT_EQ(all[1].timeNs, 250u);
    EXPECT_EQ(all[2], (Access{1, 0x18, 2, 0, Direction::Read, 250}));

    EXPECT_EQ(m_board.WrittenValues(1, 0x18), (std::vector<uint32_t>{0x2345, 0}));
    EXPECT_EQ(m_board.AccessLog({.window = 4}).size(), 1u);
    EXPECT_EQ(m_board.AccessLog({.offset = 0x18, .dir = Direction::Read}).size(), 1u);

    m_board.SetAccessLogCapacity(2);
    EXPECT_EQ(m_board.AccessLog().front().dir, Direction::Read);  // oldest dropped
    m_board.ClearAccessLog();
    EXPECT_TRUE(m_board.AccessLog().empty());
}

// The line is asserted only while a source requests, the bridge lets it out
// and the board has an interrupt; repeated settings of the same level count
// nothing.
TEST_F(BoardTest, InterruptLevelIsDerivedFromRequestAndBridgeEnable) {
    constexpr uint32_t kEnable = PciBridge::kIntCsrLocalEnable | PciBridge::kIntCsrPciEnable;
    int notifications = 0;
    m_board.SetLineListener([&] { ++notifications; });

    m_board.SetIrqRequest(kIrqTest, true);
    EXPECT_FALSE(m_board.LineLevel());  // bridge not enabled yet
    EXPECT_TRUE(m_board.Read(0, PciBridge::kIntCsr, 4) & PciBridge::kIntCsrLocalStatus);

    m_board.Write(0, PciBridge::kIntCsr, 4, kEnable);
    EXPECT_TRUE(m_board.LineLevel());
    m_board.Write(0, PciBridge::kIntCsr, 4, kEnable);
    m_board.SetIrqRequest(kIrqTest, true);
    m_board.SetIrqRequest(kIrqAcquisition, true);
    EXPECT_EQ(m_board.RaiseCount(), 1u);

    m_board.SetIrqRequest(kIrqTest, false);  // another source still requests
    EXPECT_TRUE(m_board.LineLevel());
    m_board.SetIrqRequest(kIrqAcquisition, false);
    EXPECT_FALSE(m_board.LineLevel());
    EXPECT_EQ(m_board.Read(0, PciBridge::kIntCsr, 4), kEnable);  // status bit clear

    m_board.SetIrqRequest(kIrqTest, true);
    m_board.Write(0, PciBridge::kIntCsr, 4, 0);  // disable lowers the line
    EXPECT_FALSE(m_board.LineLevel());
    EXPECT_EQ(m_board.RaiseCount(), 2u);
    EXPECT_EQ(m_board.LowerCount(), 2u);
    EXPECT_EQ(notifications, 4);

    Board silent(m_clock, BoardIdentity{}, {WindowSpec{}}, false);
    silent.AddPart<PciBridge>();
    silent.Write(0, PciBridge::kIntCsr, 4, kEnable);
    silent.SetIrqRequest(kIrqTest, true);
    EXPECT_FALSE(silent.LineLevel());
    EXPECT_EQ(silent.RaiseCount(), 0u);
}

TEST_F(BoardTest, ConfigurationSpaceShowsIdentity) {
    BoardIdentity id;
    id.deviceId = 0x9030;
    id.subsystemId = 0xB434;
    id.revision = 0x02;
    id.programmingInterface = 0x01;
    Board board(m_clock, id, {WindowSpec{WindowKind::Memory}, WindowSpec{}}, true);
    board.SetBarAddress(0, 0xF0000000);
    board.SetBarAddress(1, 0x1100);
    EXPECT_EQ(board.ConfigRead(0x00, 2), 0x10B5u);
    EXPECT_EQ(board.ConfigRead(0x02, 2), 0x9030u);
    EXPECT_EQ(board.ConfigRead(0x08, 2), 0x0102u);
    EXPECT_EQ(board.ConfigRead(0x2E, 2), 0xB434u);
    EXPECT_EQ(board.ConfigRead(0x10, 4), 0xF0000000u);
    EXPECT_EQ(board.ConfigRead(0x14, 4), 0x1101u);  // I/O space indicator
    EXPECT_EQ(board.ConfigRead(0x3D, 1), 1u);
    board.ConfigWrite(0x2E, 2, 0);  // read-only
    EXPECT_EQ(board.ConfigRead(0x2E, 2), 0xB434u);
}

TEST_F(BoardTest, TimerFiresUnderTheBoardLockAndDisarmWins) {
    std::vector<uint64_t> shots;
    BoardTimer timer(m_board, [&](uint64_t due) {
        EXPECT_TRUE(m_board.LockedByMe());
        shots.push_back(due);
    });
    timer.ArmAfter(100);
    timer.ArmAt(150);  // replaces the pending shot
    m_clock.StepBy(1000);
    EXPECT_EQ(shots, std::vector<uint64_t>{150});

    timer.ArmAt(1200);
    timer.Disarm();
    m_clock.StepBy(1000);
    EXPECT_EQ(shots.size(), 1u);
    EXPECT_FALSE(timer.Armed());
}

}  // namespace
}  // namespace boards
