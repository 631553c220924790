// Cancellation (the system cancel spin lock, cancel routines, IoCancelIrp)
// and the device queue with start-I/O.
//
// The cancel spin lock is an ordinary kernel spin lock, so the verifier sees
// its nesting with the drivers' own locks. Device queues take their own
// lock inside it.

#include "io_internal.h"

namespace {

// One lock serves every device and driver, so holding it long delays cancellation everywhere.
KSPIN_LOCK g_CancelLock;

// Valid just for entries embedded in an IRP, as IoStartPacket queues them; any other entry would
// give a bogus pointer.
PIRP IrpOfEntry(PKDEVICE_QUEUE_ENTRY entry) { return CONTAINING_RECORD(entry, IRP, Tail.Overlay.DeviceQueueEntry); }

}  // namespace

// ---------------------------------------------------------------------------
// Cancel.

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    iomgr::BlockOf(Irp, "IoSetCancelRoutine");
    // The exchange settles the race between cancelling and completing: whoever gets the non-null
    // old pointer owns the request, and the other side gets null and must leave it alone.
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_ACQ_REL);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_CancelLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_CancelLock, Irql); }

// TRUE means a cancel routine was called, FALSE that none was set. In the second case the Cancel
// flag stays set for the driver to notice later.
BOOLEAN IoCancelIrp(PIRP Irp) {
    iomgr::BlockOf(Irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the routine is taken. A driver that sets its routine without the lock and then
    // reads Cancel either sees the flag or has its routine called here.
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine releases the cancel spin lock at CancelIrql.
    Irp->CancelIrql = irql;
    // A location above StackCount means no stack location is current, as in a newly allocated IRP
    // (StackCount 2, CurrentLocation 3), so there is no device to pass.
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    // The routine may complete the IRP, which can free it, so nothing reads it afterwards.
    routine(device, Irp);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Device queue.

void KeInitializeDeviceQueue(PKDEVICE_QUEUE Queue) {
    InitializeListHead(&Queue->DeviceListHead);
    KeInitializeSpinLock(&Queue->Lock);
    Queue->Busy = FALSE;
}

// FALSE means the queue was idle: the entry is not linked and the caller must start it now.
// Inserting A, B and C into an idle queue returns FALSE, TRUE, TRUE; Busy stands for A, while the
// list holds B and C.
BOOLEAN KeInsertDeviceQueue(PKDEVICE_QUEUE Queue, PKDEVICE_QUEUE_ENTRY Entry) {
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    BOOLEAN queued = Queue->Busy;
    if (queued) {
        InsertTailList(&Queue->DeviceListHead, &Entry->DeviceListEntry);
    } else {
        Queue->Busy = TRUE;
    }
    // Stays FALSE for the entry being started, so KeRemoveEntryDeviceQueue will not unlink
    // something that was never in the list.
    Entry->Inserted = queued;
    KeReleaseSpinLock(&Queue->Lock, irql);
    return queued;
}

BOOLEAN KeInsertByKeyDeviceQueue(PKDEVICE_QUEUE Queue, PKDEVICE_QUEUE_ENTRY Entry, ULONG SortKey) {
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    Entry->SortKey = SortKey;
    BOOLEAN queued = Queue->Busy;
    if (queued) {
        // Before the first entry with a larger key; equal keys keep order.
        PLIST_ENTRY at = Queue->DeviceListHead.Flink;
        while (at != &Queue->DeviceListHead &&
               CONTAINING_RECORD(at, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey <= SortKey)
            at = at->Flink;
        // Inserting at the tail of `at` puts the entry just before it. With keys 3, 5, 8, a new 5
        // goes before 8; a new 9 reaches the list head and goes last.
        InsertTailList(at, &Entry->DeviceListEntry);
    } else {
        Queue->Busy = TRUE;
    }
    Entry->Inserted = queued;
    KeReleaseSpinLock(&Queue->Lock, irql);
    return queued;
}

// Call once per finished request. Busy stays TRUE when an entry is returned, because that entry is
// the next one in progress; it is cleared only on an empty list.
PKDEVICE_QUEUE_ENTRY KeRemoveDeviceQueue(PKDEVICE_QUEUE Queue) {
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    if (IsListEmpty(&Queue->DeviceListHead)) {
        Queue->Busy = FALSE;
    } else {
        entry = CONTAINING_RECORD(RemoveHeadList(&Queue->DeviceListHead), KDEVICE_QUEUE_ENTRY, DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KeReleaseSpinLock(&Queue->Lock, irql);
    return entry;
}

PKDEVICE_QUEUE_ENTRY KeRemoveByKeyDeviceQueue(PKDEVICE_QUEUE Queue, ULONG SortKey) {
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    PKDEVICE_QUEUE_ENTRY entry = nullptr;
    if (IsListEmpty(&Queue->DeviceListHead)) {
        Queue->Busy = FALSE;
    } else {
        PLIST_ENTRY at = Queue->DeviceListHead.Flink;
        while (at != &Queue->DeviceListHead &&
               CONTAINING_RECORD(at, KDEVICE_QUEUE_ENTRY, DeviceListEntry)->SortKey < SortKey)
            at = at->Flink;
        // No key is large enough, so wrap to the smallest. With keys 10, 20, 30, SortKey 15 takes
        // 20 and 35 takes 10.
        if (at == &Queue->DeviceListHead) at = Queue->DeviceListHead.Flink;
        RemoveEntryList(at);
        entry = CONTAINING_RECORD(at, KDEVICE_QUEUE_ENTRY, DeviceListEntry);
        entry->Inserted = FALSE;
    }
    KeReleaseSpinLock(&Queue->Lock, irql);
    return entry;
}

// FALSE means the entry was already taken or never queued. Busy is left alone, since another
// request is still in progress.
BOOLEAN KeRemoveEntryDeviceQueue(PKDEVICE_QUEUE Queue, PKDEVICE_QUEUE_ENTRY Entry) {
    KIRQL irql;
    KeAcquireSpinLock(&Queue->Lock, &irql);
    BOOLEAN removed = Entry->Inserted;
    if (removed) {
        RemoveEntryList(&Entry->DeviceListEntry);
        Entry->Inserted = FALSE;
    }
    KeReleaseSpinLock(&Queue->Lock, irql);
    return removed;
}

// ---------------------------------------------------------------------------
// Start-I/O.

void IoStartPacket(PDEVICE_OBJECT DeviceObject, PIRP Irp, PULONG Key, PDRIVER_CANCEL CancelFunction) {
    iomgr::BlockOf(Irp, "IoStartPacket");
    PDRIVER_STARTIO startIo = DeviceObject->DriverObject->DriverStartIo;
    if (startIo == nullptr) sim::BugCheck(sim::rule::kIoState, "IoStartPacket for a driver without DriverStartIo");
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    KIRQL cancelIrql = DISPATCH_LEVEL;
    if (CancelFunction != nullptr) {
        // Held across setting the routine and queueing, so IoCancelIrp cannot run the routine on a
        // request that is not yet in the queue. The IRQL is already raised, so releasing returns
        // to DISPATCH_LEVEL.
        IoAcquireCancelSpinLock(&cancelIrql);
        IoSetCancelRoutine(Irp, CancelFunction);
    }
    PKDEVICE_QUEUE_ENTRY entry = &Irp->Tail.Overlay.DeviceQueueEntry;
    BOOLEAN queued = Key != nullptr ? KeInsertByKeyDeviceQueue(&DeviceObject->DeviceQueue, entry, *Key)
                                    : KeInsertDeviceQueue(&DeviceObject->DeviceQueue, entry);
    if (!queued) {
        DeviceObject->CurrentIrp = Irp;
        // Released after CurrentIrp is set, so a cancel routine can compare against it, and before
        // startIo, which may take this non-recursive lock itself.
        if (CancelFunction != nullptr) IoReleaseCancelSpinLock(cancelIrql);
        startIo(DeviceObject, Irp);
    } else if (CancelFunction != nullptr) {
        // Cancelled before its routine was in place: IoCancelIrp found
        // nothing to call, so the routine gets the request now.
        PDRIVER_CANCEL routine = Irp->Cancel ? IoSetCancelRoutine(Irp, nullptr) : nullptr;
        if (routine != nullptr) {
            Irp->CancelIrql = cancelIrql;
            // The routine releases the cancel lock in this branch, so it must not be released here
            // as well.
            routine(DeviceObject, Irp);
        } else {
            IoReleaseCancelSpinLock(cancelIrql);
        }
    }
    KeLowerIrql(oldIrql);
}

// Run when the current request is done. A startIo that calls this directly nests one level deeper
// for each queued request.
void IoStartNextPacket(PDEVICE_OBJECT DeviceObject, BOOLEAN Cancelable) {
    PDRIVER_STARTIO startIo = DeviceObject->DriverObject->DriverStartIo;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    KIRQL cancelIrql = DISPATCH_LEVEL;
    // Pass TRUE when requests were queued with a cancel routine; dequeueing and the change of
    // CurrentIrp then appear as one step to it.
    if (Cancelable) IoAcquireCancelSpinLock(&cancelIrql);
    DeviceObject->CurrentIrp = nullptr;
    PKDEVICE_QUEUE_ENTRY entry = KeRemoveDeviceQueue(&DeviceObject->DeviceQueue);
    PIRP next = entry != nullptr ? IrpOfEntry(entry) : nullptr;
    if (next != nullptr) DeviceObject->CurrentIrp = next;
    if (Cancelable) IoReleaseCancelSpinLock(cancelIrql);
    if (next != nullptr) {
        // Checked only when there is a request to start, so an empty queue needs no DriverStartIo.
        if (startIo == nullptr) sim::BugCheck(sim::rule::kIoState, "IoStartNextPacket for a driver without DriverStartIo");
        startIo(DeviceObject, next);
    }
    KeLowerIrql(oldIrql);
}
