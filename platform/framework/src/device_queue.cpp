// The start-I/O queue with cancel support.
//
// All queue state (the waiting list, the busy flag, the device object's
// CurrentIrp) changes under the system cancel spin lock, the lock cancel
// routines are entered with. One lock means a cancel routine sees the queue
// exactly as the queuing and starting paths left it, and no lock order
// between a queue lock and the cancel lock can go wrong.
#include <framework/device_queue.h>

#include <framework/pnp_device.h>

namespace {

PLIST_ENTRY LinkOf(PIRP irp) { return &irp->Tail.Overlay.DeviceQueueEntry.DeviceListEntry; }

PIRP IrpOf(PLIST_ENTRY link) {
    PKDEVICE_QUEUE_ENTRY entry = CONTAINING_RECORD(link, KDEVICE_QUEUE_ENTRY, DeviceListEntry);
    return CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry);
}

// Start-I/O runs at DISPATCH_LEVEL whatever the caller's level.
class AtDispatch {
public:
    AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &m_Old); }
    ~AtDispatch() { KeLowerIrql(m_Old); }
    AtDispatch(const AtDispatch&) = delete;
    AtDispatch& operator=(const AtDispatch&) = delete;

private:
    KIRQL m_Old;
};

}  // namespace

void KDeviceQueue::Initialize(KPnpDevice* device) {
    m_Device = device;
    InitializeListHead(&m_Waiting);
    m_WaitingCount = 0;
    m_Busy = false;
}

NTSTATUS KDeviceQueue::QueueIrp(KIrp I, PDRIVER_CANCEL cancelRoutine) {
    PIRP irp = I;
    PDEVICE_OBJECT object = m_Device->DeviceObject();
    AtDispatch dispatch;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    I.MarkPending();
    if (irp->Cancel) {
        // Cancelled on its way in: nobody else will ever see it.
        IoReleaseCancelSpinLock(cancelIrql);
        I.Information() = 0;
        m_Device->PnpComplete(I, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, cancelRoutine);
    if (m_Busy) {
        InsertTailList(&m_Waiting, LinkOf(irp));
        ++m_WaitingCount;
        IoReleaseCancelSpinLock(cancelIrql);
        return STATUS_PENDING;
    }
    m_Busy = true;
    object->CurrentIrp = irp;
    IoReleaseCancelSpinLock(cancelIrql);
    m_Device->StartIo(I);
    return STATUS_PENDING;
}

void KDeviceQueue::StartNextIrp() {
    PDEVICE_OBJECT object = m_Device->DeviceObject();
    AtDispatch dispatch;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    object->CurrentIrp = nullptr;
    if (IsListEmpty(&m_Waiting)) {
        m_Busy = false;
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    PIRP next = IrpOf(RemoveHeadList(&m_Waiting));
    --m_WaitingCount;
    object->CurrentIrp = next;
    IoReleaseCancelSpinLock(cancelIrql);
    m_Device->StartIo(KIrp(next));
}

bool KDeviceQueue::TakeOffCancel(KIrp I) {
    PIRP irp = I;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    // Only the pointer is compared: a cancel routine that finishes the
    // current request clears CurrentIrp before it lets go of this lock, and
    // after that the request's memory may be gone. A request still current
    // is ours even with its cancel flag set: either it had no cancel routine
    // or its routine chose to leave it.
    const bool ours = m_Device->DeviceObject()->CurrentIrp == irp;
    if (ours) IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    return ours;
}

PIRP KDeviceQueue::CurrentIrp() const { return m_Device->DeviceObject()->CurrentIrp; }

void KDeviceQueue::ClearCurrentIrp() { m_Device->DeviceObject()->CurrentIrp = nullptr; }

bool KDeviceQueue::RemoveQueuedIrp(KIrp I) {
    // Search rather than trust a flag in the request: the link area is
    // shared with driver context once a request has left the queue.
    PIRP irp = I;
    for (PLIST_ENTRY link = m_Waiting.Flink; link != &m_Waiting; link = link->Flink) {
        if (IrpOf(link) != irp) continue;
        RemoveEntryList(link);
        --m_WaitingCount;
        return true;
    }
    return false;
}

ULONG KDeviceQueue::CleanUp(PFILE_OBJECT fileObject) {
    LIST_ENTRY victims;
    InitializeListHead(&victims);
    ULONG count = 0;
    {
        AtDispatch dispatch;
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        PLIST_ENTRY link = m_Waiting.Flink;
        while (link != &m_Waiting) {
            PLIST_ENTRY following = link->Flink;
            PIRP irp = IrpOf(link);
            if (fileObject == nullptr || IoGetCurrentIrpStackLocation(irp)->FileObject == fileObject) {
                RemoveEntryList(link);
                --m_WaitingCount;
                IoSetCancelRoutine(irp, nullptr);
                InsertTailList(&victims, link);
                ++count;
            }
            link = following;
        }
        IoReleaseCancelSpinLock(cancelIrql);
    }
    // Completed outside the lock, back at the caller's IRQL.
    while (!IsListEmpty(&victims)) {
        PIRP irp = IrpOf(RemoveHeadList(&victims));
        KIrp I(irp);
        I.Information() = 0;
        m_Device->PnpComplete(I, STATUS_CANCELLED);
    }
    return count;
}

bool KDeviceQueue::IsBusy() const { return m_Busy; }

ULONG KDeviceQueue::WaitingCount() const { return m_WaitingCount; }
