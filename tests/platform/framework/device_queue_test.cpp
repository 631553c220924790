// KDeviceQueue: immediate start when idle, cancellation of the current and
// of a waiting request, clean-up by file object, and removal waiting for a
// request still in progress.
#include "machine_fixture.h"

namespace fwtest {
namespace {

class QueueTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        m_Device = DeviceAt(0);
        ASSERT_NE(m_Device, nullptr);
        m_Fdo = m_Device->DeviceObject();
    }

    TestDevice* m_Device = nullptr;
    PDEVICE_OBJECT m_Fdo = nullptr;
};

TEST_F(QueueTest, IdleQueueStartsTheRequestOnTheQueuingThread) {
    KernelRequest a(m_Fdo, kIoctlQueue, 1);
    EXPECT_EQ(a.Sent(), STATUS_PENDING);
    // Start-I/O already ran, before IoCallDriver returned.
    EXPECT_EQ(Journal::Entries(), (std::vector<std::string>{"AddDevice 0", "ctor 0", "OnStartDevice", "AddDevice 1",
                                                             "ctor 1", "OnStartDevice", "queue 1", "start 1"}));
    EXPECT_EQ(m_Device->DeviceQueue().CurrentIrp(), a.Irp());
    EXPECT_EQ(m_Device->OutstandingRequestCount(), 1);

    KernelRequest b(m_Fdo, kIoctlQueue, 2);
    EXPECT_FALSE(Journal::Contains("start 2"));
    EXPECT_EQ(m_Device->DeviceQueue().WaitingCount(), 1u);

    ASSERT_TRUE(m_Device->FinishCurrent());
    EXPECT_EQ(a.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(Journal::Contains("start 2"));
    ASSERT_TRUE(m_Device->FinishCurrent());
    EXPECT_EQ(b.Wait(), STATUS_SUCCESS);
    EXPECT_FALSE(m_Device->DeviceQueue().IsBusy());
    EXPECT_EQ(m_Device->OutstandingRequestCount(), 0);
}

TEST_F(QueueTest, CancellingWaitingAndCurrentRequests) {
    KernelRequest a(m_Fdo, kIoctlQueue, 1);  // current
    KernelRequest b(m_Fdo, kIoctlQueue, 2);  // waiting
    KernelRequest c(m_Fdo, kIoctlQueue, 3);  // waiting
    ASSERT_EQ(m_Device->DeviceQueue().WaitingCount(), 2u);

    IoCancelIrp(b.Irp());
    EXPECT_EQ(b.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(b.Information(), 0u);
    EXPECT_TRUE(Journal::Contains("cancel queued 2"));
    EXPECT_FALSE(a.Done());

    // The current request is cancelable until start-I/O takes it; its
    // cancellation starts the next one.
    IoCancelIrp(a.Irp());
    EXPECT_EQ(a.Wait(), STATUS_CANCELLED);
    EXPECT_LT(IndexOf("cancel current 1"), IndexOf("start 3"));
    EXPECT_FALSE(Journal::Contains("start 2"));

    ASSERT_TRUE(m_Device->FinishCurrent());
    EXPECT_EQ(c.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(m_Device->OutstandingRequestCount(), 0);
    EXPECT_EQ(sim::io::LiveIrps(), 0u);
}

TEST_F(QueueTest, RequestCancelledBeforeStartIoAcceptsItIsNotTaken) {
    // The window between becoming current and start-I/O taking it: the
    // cancel routine finishes the request, and start-I/O must keep off it.
    OwnedRequest a(m_Fdo, kIoctlQueue, 7);
    KernelRequest b(m_Fdo, kIoctlQueue, 8);
    ASSERT_TRUE(IoCancelIrp(a.Irp()));
    EXPECT_EQ(a.Wait(), STATUS_CANCELLED);
    EXPECT_FALSE(m_Device->DeviceQueue().TakeOffCancel(KIrp(a.Irp())));
    EXPECT_EQ(m_Device->DeviceQueue().CurrentIrp(), b.Irp());
    ASSERT_TRUE(m_Device->FinishCurrent());
    EXPECT_EQ(b.Wait(), STATUS_SUCCESS);
}

TEST_F(QueueTest, TakenRequestIsNoLongerCancelable) {
    KernelRequest a(m_Fdo, kIoctlQueue, 1);
    ASSERT_TRUE(m_Device->DeviceQueue().TakeOffCancel(KIrp(a.Irp())));
    EXPECT_FALSE(IoCancelIrp(a.Irp()));
    EXPECT_FALSE(a.Done());
    // Finishing it is the taker's job now.
    PIRP irp = m_Device->DeviceQueue().CurrentIrp();
    m_Device->DeviceQueue().StartNextIrp();
    m_Device->PnpComplete(KIrp(irp), STATUS_SUCCESS);
    EXPECT_EQ(a.Wait(), STATUS_SUCCESS);
}

TEST_F(QueueTest, CleanUpCancelsOnlyTheClosingFilesWaitingRequests) {
    HANDLE first = Open("\\Device\\FwTestDevice0");
    HANDLE second = Open("\\Device\\FwTestDevice0");
    PVOID fileA = nullptr;
    PVOID fileB = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(first, 0, nullptr, KernelMode, &fileA, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(second, 0, nullptr, KernelMode, &fileB, nullptr), STATUS_SUCCESS);
    auto* a = static_cast<PFILE_OBJECT>(fileA);
    auto* b = static_cast<PFILE_OBJECT>(fileB);

    KernelRequest current(m_Fdo, kIoctlQueue, 1, a);
    KernelRequest waitingA1(m_Fdo, kIoctlQueue, 2, a);
    KernelRequest waitingB(m_Fdo, kIoctlQueue, 3, b);
    KernelRequest waitingA2(m_Fdo, kIoctlQueue, 4, a);

    ASSERT_EQ(NtClose(first), STATUS_SUCCESS);  // CLEANUP for file A
    EXPECT_TRUE(Journal::Contains("CleanUp"));
    EXPECT_EQ(waitingA1.Wait(), STATUS_CANCELLED);
    EXPECT_EQ(waitingA2.Wait(), STATUS_CANCELLED);
    EXPECT_FALSE(current.Done());
    EXPECT_FALSE(waitingB.Done());
    EXPECT_EQ(m_Device->DeviceQueue().WaitingCount(), 1u);

    ASSERT_TRUE(m_Device->FinishCurrent());
    EXPECT_EQ(current.Wait(), STATUS_SUCCESS);
    ASSERT_TRUE(m_Device->FinishCurrent());
    EXPECT_EQ(waitingB.Wait(), STATUS_SUCCESS);

    ObDereferenceObject(fileA);
    ObDereferenceObject(fileB);
    ASSERT_EQ(NtClose(second), STATUS_SUCCESS);
    EXPECT_EQ(m_Device->OutstandingRequestCount(), 0);
}

TEST_F(QueueTest, RemovalWaitsForTheRequestInProgress) {
    KernelRequest held(m_Fdo, kIoctlQueue, 1);
    KernelRequest waiting(m_Fdo, kIoctlQueue, 2);

    NTSTATUS removal = STATUS_PENDING;
    std::thread remover([&] { removal = sim::io::RemoveDevice(0); });
    ASSERT_TRUE(WaitForEntry("OnRemoveDevice"));
    // A waiting request can never be served now; the one in progress is
    // left to finish, and the device stays until it has.
    EXPECT_EQ(waiting.Wait(), STATUS_CANCELLED);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(Journal::Contains("dtor 0"));

    ASSERT_TRUE(m_Device->FinishCurrent());
    remover.join();
    EXPECT_EQ(removal, STATUS_SUCCESS);
    EXPECT_EQ(held.Wait(), STATUS_SUCCESS);
    EXPECT_TRUE(Journal::Contains("dtor 0"));
    EXPECT_EQ(sim::io::FunctionDevice(0), nullptr);
}

}  // namespace
}  // namespace fwtest
