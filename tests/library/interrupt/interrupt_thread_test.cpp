// From the driver's event to the application's notification. The board's
// interrupt service itself comes later; the deferred procedure call that
// the interrupt routine queues is queued here directly, which is the whole
// path from the driver's side of the event on.
#include <gtest/gtest.h>

#include <boards/board_factory.h>
#include <int_thread.h>
#include <kernel/sim.h>
#include <qedalib.h>
#include <qedrix.h>
#include <rig.h>

#include <memory>
#include <vector>

namespace {

using qedalib::CIntThread;
using qedalib::InterruptThread;

constexpr uint16_t kModular = 0xB434;

class InterruptNotifications : public testing::Test {
protected:
    void SetUp() override {
        boards::BoardConfig board;
        board.model = kModular;
        m_Rig = std::make_unique<rig::Rig>(std::vector<boards::BoardConfig>{board});
    }
    void TearDown() override { m_Rig.reset(); }

    // What the board's interrupt routine does at the end of each interrupt.
    void BoardInterrupts() {
        QedrixDevice* dev = KPnpDevice::FromDeviceObject<QedrixDevice>(m_Rig->FunctionDevice(0));
        ASSERT_NE(dev, nullptr);
        KeInsertQueueDpc(&dev->m_EventDpc, nullptr, nullptr);
    }

    // An application event that receives the notifications of the calling
    // process's interrupt thread.
    static HANDLE NotifyInto() {
        HANDLE target = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        InterruptThread().SetHandler(CIntThread::kModeSetEvent, reinterpret_cast<uintptr_t>(target), 0, 0);
        return target;
    }

    std::unique_ptr<rig::Rig> m_Rig;
};

TEST_F(InterruptNotifications, ReachTheApplicationAgainAfterUnloadAndLoad) {
    HANDLE target = NotifyInto();
    for (int round = 0; round < 3; ++round) {
        QEDA_HANDLE board = QEDA_LoadDevice(kModular, 0);
        ASSERT_NE(board, INVALID_HANDLE_VALUE);
        EXPECT_EQ(InterruptThread().IsRunning(), 1) << round;
        BoardInterrupts();
        EXPECT_EQ(WaitForSingleObject(target, 5000), WAIT_OBJECT_0) << round;
        // Unloading stops the thread and waits for its end.
        QEDA_UnloadDevice(board);
        EXPECT_EQ(InterruptThread().IsRunning(), 0) << round;
    }
    CloseHandle(target);
}

TEST_F(InterruptNotifications, EachProcessHasItsOwnThreadAndEvent) {
    HANDLE ours = NotifyInto();
    QEDA_HANDLE board = QEDA_LoadDevice(kModular, 0);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);

    CIntThread* first = &InterruptThread();
    PEPROCESS other = sim::CreateProcess("second application");
    {
        sim::ProcessScope scope(other);
        EXPECT_NE(&InterruptThread(), first);
        HANDLE theirs = NotifyInto();
        // Loading in the second process registers that process's event; the
        // board's events are both set per interrupt.
        QEDA_HANDLE second = QEDA_LoadDevice(kModular, 0);
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        BoardInterrupts();
        EXPECT_EQ(WaitForSingleObject(theirs, 5000), WAIT_OBJECT_0);
        QEDA_UnloadDevice(second);
        CloseHandle(theirs);
    }
    sim::TerminateProcess(other);
    // Closing the second handle dropped every registration of the board (the
    // driver's rule); loading again registers ours anew.
    QEDA_UnloadDevice(board);
    board = QEDA_LoadDevice(kModular, 0);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    BoardInterrupts();
    EXPECT_EQ(WaitForSingleObject(ours, 5000), WAIT_OBJECT_0);
    QEDA_UnloadDevice(board);
    CloseHandle(ours);
}

}  // namespace
