// The board base: latches, lanes, scripted reads, access log, interrupt
// level, and the one-shot board timer.
#include <boards/board.h>
#include <boards/board_timer.h>
#include <boards/pci_bridge.h>

#include <gtest/gtest.h>

namespace boards {
namespace {

// Shared setup for the tests of the bare board: five default windows, an interrupt, and a bridge
// part, so that the control register in window 0 answers. No other register is declared here; each
// test adds the ones it uses.
class BoardTest : public ::testing::Test {
protected:
    BoardTest()
        : m_board(m_clock, BoardIdentity{}, std::vector<WindowSpec>(5, WindowSpec{}), true) {
        m_board.AddPart<PciBridge>();
    }

    // Declared before the board because members are initialised in declaration order and the
    // board's constructor takes the clock.
    VirtualClock m_clock;
    Board m_board;
};

TEST_F(BoardTest, LatchesMergeByByteLane) {
    m_board.Declare(1, 0x10, RegSpec::Latch("scratch"));
    m_board.Declare(2, 0x10, RegSpec::Latch("scratch"));
    m_board.Write(1, 0x10, 4, 0x11223344);
    EXPECT_EQ(m_board.Read(1, 0x10, 4), 0x11223344u);
    // Offset 0x12 is byte lane 2 of the register at 0x10, so 0xAB takes the place of 0x22 and the
    // other three bytes keep their values.
    m_board.Write(1, 0x12, 1, 0xAB);  // one lane of the same register
    EXPECT_EQ(m_board.Read(1, 0x10, 4), 0x11AB3344u);
    // A 16-bit read at 0x12 returns bits 16 to 31; the same read at 0x10 returns bits 0 to 15.
    EXPECT_EQ(m_board.Read(1, 0x12, 2), 0x11ABu);
    EXPECT_EQ(m_board.Read(1, 0x10, 2), 0x3344u);
    EXPECT_EQ(m_board.Read(2, 0x10, 4), 0u);  // windows are separate
}

// A small register map: what each declaration takes, and the fault every
// other cycle leaves, naming board, window and offset.
class RegisterMapTest : public ::testing::Test {
protected:
    // No bridge and no interrupt: window 1 holds the five declarations below and the tests use the
    // other windows as undeclared ground.
    RegisterMapTest() : m_board(m_clock, Identity(), std::vector<WindowSpec>(5, WindowSpec{}), false) {
        m_board.Declare(1, 0x00, RegSpec::Input("inputs", [](const RegCycle&) { return 0xA5u; },
                                                kWidth16 | kWidth32));
        // The handlers capture this, which is sound because the counters are already initialised
        // when the constructor body runs, and the handlers use them only when a cycle arrives.
        m_board.Declare(1, 0x04, RegSpec::Output("outputs", [this](const RegCycle& c) {
                            m_driven = c.Merged();
                        }, kWidth32, 0x0));
        m_board.Declare(1, 0x08, RegSpec::Latch("scratch"));
        m_board.Declare(1, 0x0C, RegSpec::Trigger("start", [this](const RegCycle&) { ++m_starts; }));
        // The read itself has a side effect: each run of the handler hands out the next number,
        // which lets a test tell whether the handler ran.
        m_board.Declare(1, 0x10, RegSpec::FifoRead("fifo", [this](const RegCycle&) { return m_next++; }));
    }
    // Static because it is called from the initialiser list, before the board member exists.
    static BoardIdentity Identity() {
        BoardIdentity id;
        id.subsystemId = 0xB999;
        return id;
    }

    VirtualClock m_clock;
    Board m_board;
    uint32_t m_driven = 0;
    int m_starts = 0;
    uint32_t m_next = 1;
};

TEST_F(RegisterMapTest, DeclaredRegistersTakeTheirCyclesWithoutFaults) {
    EXPECT_EQ(m_board.Read(1, 0x00, 4), 0xA5u);
    EXPECT_EQ(m_board.Read(1, 0x02, 2), 0u);  // upper half of a 16/32-bit register
    m_board.Write(1, 0x04, 4, 0x3C);
    EXPECT_EQ(m_driven, 0x3Cu);
    // An output keeps the written value as well as passing it to its handler, so a write-only
    // register can still be inspected from the test side.
    EXPECT_EQ(m_board.Latch(1, 0x04), 0x3Cu);
    // Lane 2 of the register at 0x08: 0x77 lands in bits 16 to 23, giving 0x00770000.
    m_board.Write(1, 0x0A, 1, 0x77);
    EXPECT_EQ(m_board.Read(1, 0x08, 4), 0x00770000u);
    m_board.Write(1, 0x0C, 4, 0);
    EXPECT_EQ(m_starts, 1);
    EXPECT_EQ(m_board.Read(1, 0x10, 4), 1u);
    // Had the peek run the handler, it would have used up the 2 that the next read expects.
    EXPECT_EQ(m_board.Peek(1, 0x10), 0u);  // a consuming read is never peeked
    EXPECT_EQ(m_board.Read(1, 0x10, 4), 2u);
    EXPECT_TRUE(m_board.ModelFaults().empty());
}

TEST_F(RegisterMapTest, EveryOtherCycleIsAFaultNamingBoardWindowAndOffset) {
    struct Case {
        unsigned window;
        uint32_t offset;
        hw::Width width;
        Direction dir;
        const char* line;
    };
    // Direction, width and address are each broken in turn. A 32-bit read at 0x0A fails on width
    // even though the latch at 0x08 takes single bytes, since it would run past the register's
    // end.
    const Case cases[] = {
        {1, 0x04, 4, Direction::Read,
         "board 0xB999: read32 window 1 + 0x4 at 0.000 us: read of write-only register 'outputs'"},
        {1, 0x00, 4, Direction::Write,
         "board 0xB999: write32 window 1 + 0x0 = 0x00000011 at 0.000 us: write to read-only register 'inputs'"},
        {1, 0x00, 1, Direction::Read,
         "board 0xB999: read8 window 1 + 0x0 at 0.000 us: width the register does not take 'inputs'"},
        {1, 0x06, 2, Direction::Write,
         "board 0xB999: write16 window 1 + 0x6 = 0x00000011 at 0.000 us: width the register does not take 'outputs'"},
        {1, 0x0A, 4, Direction::Read,
         "board 0xB999: read32 window 1 + 0xA at 0.000 us: width the register does not take 'scratch'"},
        {2, 0x80, 4, Direction::Read,
         "board 0xB999: read32 window 2 + 0x80 at 0.000 us: no register declared there"},
        {1, 0x14, 2, Direction::Write,
         "board 0xB999: write16 window 1 + 0x14 = 0x00000011 at 0.000 us: no register declared there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Faults accumulate on the shared board, so each case starts from an empty list in order
        // to expect exactly one.
        m_board.ClearModelFaults();
        if (c.dir == Direction::Read) {
            m_board.Read(c.window, c.offset, c.width);
        } else {
            m_board.Write(c.window, c.offset, c.width, 0x11);
        }
        const auto faults = m_board.ModelFaults();
        // Fatal on a mismatch, because the lines after it index the first element.
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].model, 0xB999u);
        EXPECT_EQ(faults[0].window, c.window);
        EXPECT_EQ(faults[0].offset, c.offset);
        EXPECT_EQ(faults[0].width, c.width);
        EXPECT_EQ(faults[0].dir, c.dir);
        EXPECT_EQ(faults[0].Line(), c.line);
    }
    EXPECT_EQ(m_starts, 0);
}

TEST_F(RegisterMapTest, FaultsCarrySlotAndTimeAndAreBounded) {
    m_board.SetSlot(3);
    // The clock counts nanoseconds and the fault line prints microseconds: 12345 becomes 12.345.
    m_clock.StepBy(12'345);
    m_board.Read(4, 0x0, 4);
    EXPECT_EQ(m_board.ModelFaults().at(0).Line(),
              "board 0xB999 slot 3: read32 window 4 + 0x0 at 12.345 us: no register declared there");
    // With the read above this makes kMaxModelFaults + 11 faults. The stored list stops at its
    // limit while the counter goes on.
    for (size_t i = 0; i < Board::kMaxModelFaults + 10; ++i) {
        m_board.Read(4, 0x0, 4);
    }
    EXPECT_EQ(m_board.ModelFaults().size(), Board::kMaxModelFaults);
    EXPECT_EQ(m_board.ModelFaultCount(), Board::kMaxModelFaults + 11);
    m_board.ClearModelFaults();
    EXPECT_EQ(m_board.ModelFaultCount(), 0u);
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

    // Set before the queue, yet the queued 7 is still served first: the order of precedence does
    // not depend on the order of the calls.
    m_board.ScriptReadAlways(1, 0x04, 0xBEEF);
    m_board.ScriptReads(1, 0x04, {7});
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 7u);
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 0xBEEFu);
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 0xBEEFu);
    // Removes the standing value too, so the handler answers again with 5.
    m_board.ClearScript(1, 0x04);
    EXPECT_EQ(m_board.Read(1, 0x04, 4), 5u);
}

TEST_F(BoardTest, AccessLogRecordsEveryCycleAndFilters) {
    m_board.Declare(1, 0x18, RegSpec::Latch("scratch"));
    m_board.Declare(4, 0x18, RegSpec::Latch("scratch"));
    // A 16-bit cycle carries 0x2345 of 0x12345, and that is what the log holds.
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
    // A filter field left unset matches everything, so the window alone or offset and direction
    // together can select.
    EXPECT_EQ(m_board.AccessLog({.window = 4}).size(), 1u);
    EXPECT_EQ(m_board.AccessLog({.offset = 0x18, .dir = Direction::Read}).size(), 1u);

    // Shrinking trims what is already logged: of write, write, read, write the last two stay,
    // which puts the read in front.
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

    // The request shows in the bridge's status bit even while the line is held low.
    m_board.SetIrqRequest(kIrqTest, true);
    EXPECT_FALSE(m_board.LineLevel());  // bridge not enabled yet
    EXPECT_TRUE(m_board.Read(0, PciBridge::kIntCsr, 4) & PciBridge::kIntCsrLocalStatus);

    m_board.Write(0, PciBridge::kIntCsr, 4, kEnable);
    EXPECT_TRUE(m_board.LineLevel());
    // The line is already high, so a repeated enable, a repeated request and a second source leave
    // the raise count at 1.
    m_board.Write(0, PciBridge::kIntCsr, 4, kEnable);
    m_board.SetIrqRequest(kIrqTest, true);
    m_board.SetIrqRequest(kIrqAcquisition, true);
    EXPECT_EQ(m_board.RaiseCount(), 1u);

    m_board.SetIrqRequest(kIrqTest, false);  // another source still requests
    EXPECT_TRUE(m_board.LineLevel());
    m_board.SetIrqRequest(kIrqAcquisition, false);
    EXPECT_FALSE(m_board.LineLevel());
    // Equality with the written value also proves that the status bit has dropped.
    EXPECT_EQ(m_board.Read(0, PciBridge::kIntCsr, 4), kEnable);  // status bit clear

    m_board.SetIrqRequest(kIrqTest, true);
    m_board.Write(0, PciBridge::kIntCsr, 4, 0);  // disable lowers the line
    EXPECT_FALSE(m_board.LineLevel());
    EXPECT_EQ(m_board.RaiseCount(), 2u);
    EXPECT_EQ(m_board.LowerCount(), 2u);
    // Two raises and two lowerings, one call of the listener for each change of level.
    EXPECT_EQ(notifications, 4);

    // Same request and enable bits, but built without an interrupt, so the level never rises.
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
    // A 16-bit read at 0x08 joins two fields: revision 0x02 in the low byte, programming interface
    // 0x01 in the high byte.
    EXPECT_EQ(board.ConfigRead(0x08, 2), 0x0102u);
    EXPECT_EQ(board.ConfigRead(0x2E, 2), 0xB434u);
    EXPECT_EQ(board.ConfigRead(0x10, 4), 0xF0000000u);
    // A port window reads back with bit 0 set, 0x1100 as 0x1101; the memory window above returns
    // its address unchanged.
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
    // One shot can be pending at a time, so the one due at 100 is dropped. The callback receives
    // the due time 150, not the 1000 at which the step ends.
    timer.ArmAt(150);  // replaces the pending shot
    m_clock.StepBy(1000);
    EXPECT_EQ(shots, std::vector<uint64_t>{150});

    // The clock stands at 1000, so this shot lies ahead; the next step passes 1200 and would fire
    // it if disarming had not cancelled it.
    timer.ArmAt(1200);
    timer.Disarm();
    m_clock.StepBy(1000);
    EXPECT_EQ(shots.size(), 1u);
    EXPECT_FALSE(timer.Armed());
}

}  // namespace
}  // namespace boards
