// The device queue: the KDEVICE_QUEUE routines on their own, and start-I/O
// through IoStartPacket / IoStartNextPacket with cancellation of waiting
// and current requests.

#include "machine.h"

#include <future>
#include <vector>

namespace iotest {
namespace {

// The first test drives a KDEVICE_QUEUE by hand, and the others go through a test driver whose
// StartIo leaves its request pending until the test finishes it. Each request is sent from a
// thread of its own because the control call returns only on completion, and its future delivers
// the final status. Tests wait until one request is started or queued before sending the next,
// which fixes the arrival order. They then finish, cancel or close, and compare the driver's list
// of started requests with the expected one.
TEST(DeviceQueue, InsertAndRemoveFollowBusyStateAndKeys) {
    KDEVICE_QUEUE queue;
    KeInitializeDeviceQueue(&queue);
    KDEVICE_QUEUE_ENTRY entries[5] = {};
    // The first insert finds the queue idle: nothing is queued, the caller
    // starts the request itself.
    EXPECT_FALSE(KeInsertDeviceQueue(&queue, &entries[0]));
    EXPECT_TRUE(queue.Busy);
    EXPECT_FALSE(entries[0].Inserted);
    const ULONG keys[] = {30, 10, 20, 10};
    // Entry i gets keys[i - 1]: entry 1 has 30, entry 2 has 10, entry 3 has 20 and entry 4 has 10.
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(KeInsertByKeyDeviceQueue(&queue, &entries[i], keys[i - 1]));
    // Entry 3 (key 20) leaves from the middle.
    EXPECT_TRUE(KeRemoveEntryDeviceQueue(&queue, &entries[3]));
    // The entry is no longer queued, so a second removal changes nothing and returns FALSE.
    EXPECT_FALSE(KeRemoveEntryDeviceQueue(&queue, &entries[3]));
    // Ascending keys, equal keys in arrival order: 2 (10), 4 (10), 1 (30).
    EXPECT_EQ(KeRemoveDeviceQueue(&queue), &entries[2]);
    EXPECT_EQ(KeRemoveByKeyDeviceQueue(&queue, 25), &entries[1]);  // first key >= 25
    EXPECT_EQ(KeRemoveByKeyDeviceQueue(&queue, 99), &entries[4]);  // none that large: the first
    EXPECT_TRUE(queue.Busy);
    // Removing from an empty queue is what ends the busy state. Until then Busy stays set, since
    // the request taken last still counts as in progress.
    EXPECT_EQ(KeRemoveDeviceQueue(&queue), nullptr);
    EXPECT_FALSE(queue.Busy);
}

class StartIoTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        BootAndInstall();
        // Set before any request is sent, so that each started request stays current until
        // FinishCurrent or a cancel.
        TestDriver().holdStartIo = true;
        m_Handle = Open(0);
        m_Device = sim::io::FunctionDevice(0);
    }
    void TearDown() override {
        NtClose(m_Handle);
        MachineTest::TearDown();
    }

    // The future of std::async waits for its thread when destroyed, so a test has to complete or
    // cancel each request it queues or it will hang.
    std::future<NTSTATUS> Queue(ULONG tag) {
        return std::async(std::launch::async, [this, tag] { return ControlUlong(m_Handle, kIoctlQueue, tag); });
    }
    // Counts list entries under the queue's own lock, since other threads insert and remove. The
    // current request is not on the list and is not counted.
    size_t Waiting() {
        KIRQL irql;
        KeAcquireSpinLock(&m_Device->DeviceQueue.Lock, &irql);
        size_t count = 0;
        for (PLIST_ENTRY e = m_Device->DeviceQueue.DeviceListHead.Flink; e != &m_Device->DeviceQueue.DeviceListHead;
             e = e->Flink)
            ++count;
        KeReleaseSpinLock(&m_Device->DeviceQueue.Lock, irql);
        return count;
    }
    bool WaitWaiting(size_t count) {
        // Gives up after 5000 sleeps of at least one millisecond, about five seconds, so a lost
        // request fails the test instead of hanging it.
        for (int i = 0; i < 5000 && Waiting() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Waiting() >= count;
    }
    // Takes no lock and does not check for the end of the list. The caller must know that more
    // than index requests are waiting and that the list is not changing.
    PIRP WaitingIrp(size_t index) {
        PLIST_ENTRY e = m_Device->DeviceQueue.DeviceListHead.Flink;
        while (index-- > 0) e = e->Flink;
        // The list entry is embedded in the IRP, so its address is stepped back to the start of
        // the IRP.
        return CONTAINING_RECORD(e, IRP, Tail.Overlay.DeviceQueueEntry.DeviceListEntry);
    }
    std::vector<ULONG> Started() {
        std::lock_guard<std::mutex> guard(TestDriver().lock);
        return TestDriver().started;
    }

    HANDLE m_Handle = nullptr;
    PDEVICE_OBJECT m_Device = nullptr;
};

TEST_F(StartIoTest, RequestsStartOneAtATimeInArrivalOrder) {
    auto first = Queue(1);
    ASSERT_TRUE(TestDriver().WaitStarted(1));
    auto second = Queue(2);
    ASSERT_TRUE(WaitWaiting(1));
    auto third = Queue(3);
    ASSERT_TRUE(WaitWaiting(2));
    EXPECT_EQ(Started(), std::vector<ULONG>{1});
    EXPECT_EQ(m_Device->CurrentIrp, TestDriver().CurrentQueued(0));

    // Finishing request 1 starts 2 and finishing 2 starts 3, each before FinishCurrent returns.
    // The third pass finishes 3 with nothing left to start, so it skips the comparison.
    for (ULONG expectedNext = 2; expectedNext <= 4; ++expectedNext) {
        TestDriver().FinishCurrent(0, STATUS_SUCCESS);
        if (expectedNext <= 3) {
            EXPECT_EQ(Started().back(), expectedNext);
        }
    }
    EXPECT_EQ(first.get(), STATUS_SUCCESS);
    EXPECT_EQ(second.get(), STATUS_SUCCESS);
    EXPECT_EQ(third.get(), STATUS_SUCCESS);
    EXPECT_EQ(m_Device->CurrentIrp, nullptr);
    EXPECT_FALSE(m_Device->DeviceQueue.Busy);
}

TEST_F(StartIoTest, CancellingAWaitingOrTheCurrentRequest) {
    auto current = Queue(1);
    ASSERT_TRUE(TestDriver().WaitStarted(1));
    auto waiting = Queue(2);
    ASSERT_TRUE(WaitWaiting(1));
    auto last = Queue(3);
    ASSERT_TRUE(WaitWaiting(2));

    // A waiting request leaves the queue without being started.
    EXPECT_TRUE(IoCancelIrp(WaitingIrp(0)));
    EXPECT_EQ(waiting.get(), STATUS_CANCELLED);
    EXPECT_EQ(Waiting(), 1u);
    // The current one is cancelled and the next starts.
    EXPECT_TRUE(IoCancelIrp(TestDriver().CurrentQueued(0)));
    EXPECT_EQ(current.get(), STATUS_CANCELLED);
    // Request 2 is missing because it was cancelled while waiting, and 3 started when 1 was
    // cancelled.
    EXPECT_EQ(Started(), (std::vector<ULONG>{1, 3}));
    TestDriver().FinishCurrent(0, STATUS_SUCCESS);
    EXPECT_EQ(last.get(), STATUS_SUCCESS);
}

TEST_F(StartIoTest, CleanUpCancelsTheWaitingRequestsOfItsFile) {
    HANDLE other = Open(0);
    auto current = Queue(1);
    ASSERT_TRUE(TestDriver().WaitStarted(1));
    auto mine = Queue(2);
    ASSERT_TRUE(WaitWaiting(1));
    auto theirs = std::async(std::launch::async, [&] { return ControlUlong(other, kIoctlQueue, 3); });
    ASSERT_TRUE(WaitWaiting(2));

    // Closing the second handle cancels request 3, which was sent through it. Request 2 belongs to
    // m_Handle and stays queued.
    EXPECT_EQ(NtClose(other), STATUS_SUCCESS);
    EXPECT_EQ(theirs.get(), STATUS_CANCELLED);
    EXPECT_EQ(Waiting(), 1u);
    // The first call finishes request 1 and thereby starts 2, and the second finishes 2.
    TestDriver().FinishCurrent(0, STATUS_SUCCESS);
    TestDriver().FinishCurrent(0, STATUS_SUCCESS);
    EXPECT_EQ(current.get(), STATUS_SUCCESS);
    EXPECT_EQ(mine.get(), STATUS_SUCCESS);
    EXPECT_EQ(Started(), (std::vector<ULONG>{1, 2}));
}

}  // namespace
}  // namespace iotest
