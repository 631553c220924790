// The interrupt service's start (701), prepare (702) and stop (703): the
// scan record the board's interrupt routine works on, the interrupt's
// connection and the registers that switch it, from the access log.
#include "../digital_io/dio_fixture.h"

#include <boards/int_channels.h>
#include <boards/signal_sources.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace diotest {
namespace {

using boards::IntChannels;

constexpr unsigned kW = IntChannels::kWindow;
constexpr uint32_t kBridgeControl = 0x4C;

std::optional<int32_t> Status(DioBoard& b, int32_t code) {
    const std::optional<uint32_t> stored = b.Query(code);
    if (!stored) return std::nullopt;
    return static_cast<int32_t>(*stored);
}

TEST(IntService, StartWithoutPrepareConnectsNothing) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    EXPECT_EQ(Status(b, qeda::kCmdIntStart), -310);
    EXPECT_FALSE(b.Device().m_Interrupt.IsConnected());
    EXPECT_TRUE(b.Writes().empty()) << "the board's interrupt stays off";
}

TEST(IntService, PrepareStartStopOnTheModularBoard) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    b.Hw().SetLatch(kW, IntChannels::kControl, 0x02);  // a filter mode, kept throughout
    EXPECT_EQ(Status(b, qeda::kCmdIntPrepare), std::nullopt);
    const ScanRecord* scan = b.Device().m_Scan;
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->ChannelCount, 16);
    EXPECT_EQ(scan->Rows, 10240u);
    EXPECT_EQ(scan->PerIrq, 1024);
    EXPECT_EQ(scan->Mode, 1);
    EXPECT_EQ(scan->SampleCount, 0u);
    EXPECT_NE(scan->UserView, 0u);
    EXPECT_TRUE(b.Writes().empty());

    EXPECT_EQ(Status(b, qeda::kCmdIntStart), std::nullopt);
    EXPECT_TRUE(b.Device().m_Interrupt.IsConnected());
    EXPECT_EQ(b.Writes(), (std::vector<Cycle>{{kW, IntChannels::kLatchClear, 1},
                                              {kW, IntChannels::kLatchClear, 0},
                                              {0, kBridgeControl, 0x41},
                                              {kW, IntChannels::kControl, 0x92}}));
    b.Mark();
    b.Command(qeda::kCmdIntStop, {});
    EXPECT_EQ(b.Writes(), (std::vector<Cycle>{{0, kBridgeControl, 0}, {kW, IntChannels::kControl, 0x02}}));
    EXPECT_FALSE(b.Device().m_Interrupt.IsConnected());
    EXPECT_EQ(b.Device().m_Scan, nullptr);
    EXPECT_TRUE(b.TakeModelFaults().empty());
}

// Boards without the acquisition interrupt: the service's commands keep to
// the connection and the record, and write none of the board's registers.
TEST(IntService, OnAnOutputBoardOnlyTheRoutineAndRecordChange) {
    DioBoard b(Model(0xB301));
    EXPECT_EQ(Status(b, qeda::kCmdIntPrepare), std::nullopt);
    EXPECT_EQ(Status(b, qeda::kCmdIntStart), std::nullopt);
    EXPECT_TRUE(b.Device().m_Interrupt.IsConnected());
    b.Command(qeda::kCmdIntStop, {});
    EXPECT_FALSE(b.Device().m_Interrupt.IsConnected());
    EXPECT_EQ(b.Device().m_Scan, nullptr);
    EXPECT_TRUE(b.Writes().empty());
    EXPECT_TRUE(b.TakeModelFaults().empty());
}

// A scan runs with its interrupt routine filling the ring; 702 switches the
// interrupt off and sees the routine finished before the ring goes (a
// routine still at work on it would write freed pool).
TEST(IntService, PrepareOverARunningScanStopsItFirst) {
    DioBoard b(Model(0xB101));
    const int32_t list[2] = {0, 1};
    uint32_t status = kUntouched;
    b.Command(qeda::kCmdScanSetup, {2, Addr(list), 1000, 64, 1, Addr(&status)});
    b.Command(qeda::kCmdScanStart, {1000, Addr(&status)});
    ASSERT_TRUE(b.Device().m_Interrupt.IsConnected());
    rig::Rig::Current()->StepBy(20'000'000);
    ASSERT_GT(b.Device().m_Scan->IrqCount, 2);

    EXPECT_EQ(Status(b, qeda::kCmdIntPrepare), std::nullopt);
    EXPECT_FALSE(b.Device().m_Interrupt.IsConnected());
    ASSERT_NE(b.Device().m_Scan, nullptr);
    EXPECT_EQ(b.Device().m_Scan->Rows, 10240u);
    EXPECT_EQ(b.Device().m_Scan->IrqCount, 0);
    rig::Rig::Current()->StepBy(20'000'000);
    EXPECT_EQ(b.Device().m_Scan->IrqCount, 0);
    b.Command(qeda::kCmdIntStop, {});
    EXPECT_EQ(b.Device().m_Scan, nullptr);
}

// The served count follows the routine, and a stop sets it back to 0.
TEST(IntService, ServedCountCountsServedInterrupts) {
    boards::BoardConfig config = Modular(std::nullopt, std::nullopt);
    config.signals.logic[{boards::LogicInput::Digital, 5}] = boards::source::Edges{{0.001, 0.002, 0.003}};
    DioBoard b(config);
    EXPECT_EQ(b.Query(qeda::kCmdIntServedCount), 0u);
    b.Command(qeda::kCmdIntSetChannel, {5, 1, 0});  // both edges
    EXPECT_EQ(Status(b, qeda::kCmdIntPrepare), std::nullopt);
    EXPECT_EQ(Status(b, qeda::kCmdIntStart), std::nullopt);
    EXPECT_EQ(b.Query(qeda::kCmdIntServedCount), 0u);
    rig::Rig::Current()->StepBy(2'500'000);
    EXPECT_EQ(b.Query(qeda::kCmdIntServedCount), 2u);
    rig::Rig::Current()->StepBy(1'000'000);
    EXPECT_EQ(b.Query(qeda::kCmdIntServedCount), 3u);
    b.Command(qeda::kCmdIntStop, {});
    EXPECT_EQ(b.Query(qeda::kCmdIntServedCount), 0u);
    EXPECT_TRUE(b.TakeModelFaults().empty());
}

}  // namespace
}  // namespace diotest
