// The I/O-manager tests' driver. One function device per board, attached
// to the bus's PDO, with the test interface registered on the PDO and
// enabled while started.

#include "test_driver.h"

#include <chrono>
#include <cstring>
#include <map>

namespace iotest {
namespace {

// Device extension of a function device, sized into IoCreateDevice by AddDevice. Requests go to
// `lower`, while `pdo` serves property lookups. The buffer of `link` comes from
// IoRegisterDeviceInterface and belongs to this device until removal frees it or hands it to
// TestDriverState::leakedName.
struct TestDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    size_t slot;
};

// Requests parked by kIoctlPend, chained through Tail.Overlay.ListEntry;
// guarded by the cancel spin lock.
LIST_ENTRY g_Pending = {&g_Pending, &g_Pending};
// AddDevice enters a device once it is fully set up, and the remove request erases it before the
// device is deleted, so a later lookup by slot finds nothing.
std::map<size_t, PDEVICE_OBJECT> g_Devices;  // under TestDriver().lock

TestDevice* Ext(PDEVICE_OBJECT device) { return static_cast<TestDevice*>(device->DeviceExtension); }

// Length counts bytes, not characters, and the text need not be terminated: a Length of 10 gives 5
// characters. Just the low byte of each character is kept.
std::string Ascii(PCUNICODE_STRING text) {
    std::string out;
    for (USHORT i = 0; i < text->Length / sizeof(WCHAR); ++i) out.push_back(static_cast<char>(text->Buffer[i]));
    return out;
}

// Takes the state lock itself, and std::mutex is not recursive, so the caller must not hold it.
void Record(const Event& event) {
    TestDriverState& state = TestDriver();
    std::lock_guard<std::mutex> guard(state.lock);
    state.events.push_back(event);
}

// Once IoCompleteRequest runs, the IRP may be gone, so the status returned comes from the argument
// and not from the IRP. A parked or queued request has to be unlinked before it gets here.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// STATUS_MORE_PROCESSING_REQUIRED halts completion at this driver, which leaves the IRP with
// ForwardAndWait to read and complete a second time.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Hands the request down and takes it back once the lower drivers are done.
NTSTATUS ForwardAndWait(TestDevice* dev, PIRP irp) {
    // The event lives on this stack frame, so the function may not return before SignalDone has
    // run.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copying, not skipping, gives the lower driver its own stack location, and the completion
    // routine is stored there.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The three TRUE values ask for the callback on success, error and cancel alike; without one
    // of them the wait below could hang.
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // Any other return value means the request was completed during the call, so SignalDone has
    // already run and there is nothing to wait for.
    if (IoCallDriver(dev->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The final status is read from the IRP because the call itself may have returned just
    // STATUS_PENDING.
    return irp->IoStatus.Status;
}

// Gives this driver's stack location to the lower driver and sets no completion routine, so the
// IRP must not be touched after the call.
NTSTATUS PassDown(TestDevice* dev, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(dev->lower, irp);
}

// Flattens a resource list into 32-bit words that tests can compare. The size covers the first
// full descriptor's partial list: with a Count of 2 that is 20 + 40 = 60 bytes, or 15 words. A
// null list gives an empty vector.
std::vector<ULONG> Words(const CM_RESOURCE_LIST* list) {
    if (list == nullptr) return {};
    size_t bytes = 20 + 20 * list->List[0].PartialResourceList.Count;
    std::vector<ULONG> words(bytes / 4);
    std::memcpy(words.data(), list, bytes);
    return words;
}

// Returning FALSE disclaims the interrupt, so on a shared line the other handlers still get their
// turn.
BOOLEAN NeverOurs(PKINTERRUPT, PVOID) { return FALSE; }

// Entered with the cancel spin lock held, which also guards g_Pending, so the unlink comes first.
// The lock is dropped before completion because completion can run other code that takes it.
void CancelPending(PDEVICE_OBJECT, PIRP irp) {
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

// Cancel routine for requests given to IoStartPacket, entered with the cancel spin lock held. A
// request may already be the device's current one, as when StartIo held it, or still be waiting in
// the device queue, and the two are taken off in different ways.
void CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    if (irp == device->CurrentIrp) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
        // Ending the current request must also move the queue on, or the requests behind it would
        // stay there. With TRUE, IoStartNextPacket takes the cancel spin lock itself, hence the
        // release above.
        IoStartNextPacket(device, TRUE);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    } else if (KeRemoveEntryDeviceQueue(&device->DeviceQueue, &irp->Tail.Overlay.DeviceQueueEntry)) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        Complete(irp, STATUS_CANCELLED);
    } else {
        IoReleaseCancelSpinLock(irp->CancelIrql);
    }
}

// Runs when a request becomes current, straight from IoStartPacket or later from
// IoStartNextPacket. It logs the first four input bytes as a tag, or 0 without a buffer, so tests
// can check the order. A held request stays current until FinishCurrent or CancelQueued ends it.
void StartIo(PDEVICE_OBJECT device, PIRP irp) {
    TestDriverState& state = TestDriver();
    bool hold;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        ULONG tag = 0;
        if (irp->AssociatedIrp.SystemBuffer != nullptr) std::memcpy(&tag, irp->AssociatedIrp.SystemBuffer, sizeof tag);
        state.started.push_back(tag);
        hold = state.holdStartIo;
    }
    // Wakes WaitStarted after the state lock is dropped, so the waiter can take it at once.
    state.changed.notify_all();
    if (hold) return;  // stays current, still cancelable
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return;  // its cancel routine finishes it
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoStartNextPacket(device, TRUE);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Takes the file's requests off the pending list and the device queue.
void CancelFileRequests(PDEVICE_OBJECT device, PFILE_OBJECT file) {
    // Requests are collected here and completed after the cancel spin lock is released.
    std::vector<PIRP> cancelled;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    for (PLIST_ENTRY e = g_Pending.Flink; e != &g_Pending;) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // Steps on before the entry may be unlinked, since its links are no use to the walk
        // afterwards.
        e = e->Flink;
        // A non-null return means the cancel routine had not been claimed and now cannot run, so
        // this code owns the request. On null, CancelPending will finish it.
        if (IoGetCurrentIrpStackLocation(irp)->FileObject == file && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            cancelled.push_back(irp);
        }
    }
    // KeRemoveEntryDeviceQueue takes the queue lock itself, so matches are just noted while that
    // lock is held and removed after it is released. The cancel spin lock stays held throughout
    // and is the outer of the two.
    std::vector<PIRP> queued;
    KIRQL queueIrql;
    KeAcquireSpinLock(&device->DeviceQueue.Lock, &queueIrql);
    for (PLIST_ENTRY e = device->DeviceQueue.DeviceListHead.Flink; e != &device->DeviceQueue.DeviceListHead;
         e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.DeviceQueueEntry.DeviceListEntry);
        if (IoGetCurrentIrpStackLocation(irp)->FileObject == file) queued.push_back(irp);
    }
    KeReleaseSpinLock(&device->DeviceQueue.Lock, queueIrql);
    for (PIRP irp : queued) {
        if (IoSetCancelRoutine(irp, nullptr) == nullptr) continue;
        if (KeRemoveEntryDeviceQueue(&device->DeviceQueue, &irp->Tail.Overlay.DeviceQueueEntry))
            cancelled.push_back(irp);
    }
    IoReleaseCancelSpinLock(irql);
    for (PIRP irp : cancelled) Complete(irp, STATUS_CANCELLED);
}

// Logs the minor code, then works from a copy of the faults, so the state lock is not held while
// lower drivers run.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    TestDevice* dev = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Record({IRP_MJ_PNP, stack->MinorFunction, dev->slot});
    TestDriverState& state = TestDriver();
    Faults faults;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        faults = state.faults;
    }
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The devices below must be started before this one uses its resources, so the start
        // request goes down first and is finished on the way back up.
        NTSTATUS status = ForwardAndWait(dev, irp);
        if (NT_SUCCESS(status)) {
            PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
            PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
            {
                std::lock_guard<std::mutex> guard(state.lock);
                state.rawResources = Words(raw);
                state.translatedResources = Words(translated);
            }
            bool connect;
            {
                std::lock_guard<std::mutex> guard(state.lock);
                // The interrupt is connected if the test asked for it and no earlier start has
                // already stored one.
                connect = faults.connectAtStart && state.interrupt == nullptr;
            }
            if (connect && translated != nullptr) {
                const CM_PARTIAL_RESOURCE_LIST& partial = translated->List[0].PartialResourceList;
                for (ULONG i = 0; i < partial.Count; ++i) {
                    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = partial.PartialDescriptors[i];
                    if (d.Type != CmResourceTypeInterrupt) continue;
                    // The translated Level is the IRQL of the interrupt. It serves as both the
                    // handler's level and the synchronize level.
                    auto irql = static_cast<KIRQL>(d.u.Interrupt.Level);
                    PKINTERRUPT interrupt = nullptr;
                    IoConnectInterrupt(&interrupt, NeverOurs, dev, nullptr, d.u.Interrupt.Vector, irql, irql,
                                       LevelSensitive, TRUE, 1, FALSE);
                    std::lock_guard<std::mutex> guard(state.lock);
                    state.interrupt = interrupt;
                }
            }
            // This failure comes after the lower drivers have started and after any interrupt was
            // connected; the interface is then left disabled.
            if (faults.failStart) status = STATUS_UNSUCCESSFUL;
            else IoSetDeviceInterfaceState(&dev->link, TRUE);
        }
        // SignalDone stopped the first completion, so the request has to be completed again here,
        // whatever its status.
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
        // A refusal is completed here and does not reach the lower drivers. Agreement sets success
        // and goes on down, since they may still refuse.
        if (faults.failQueryStop) return Complete(irp, STATUS_UNSUCCESSFUL);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(dev, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (faults.failQueryRemove) return Complete(irp, STATUS_UNSUCCESSFUL);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(dev, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&dev->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(dev, irp);
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(dev, irp);
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&dev->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = dev->lower;
        size_t slot = dev->slot;
        // The remove request goes down while this device is still attached. Detaching and deleting
        // come after it, and the IRP is not used again.
        NTSTATUS status = PassDown(dev, irp);
        std::lock_guard<std::mutex> guard(state.lock);
        g_Devices.erase(slot);
        // Skips the detach and the delete, leaving the device object and its link name to the
        // test. Only the first removed device is kept, because keptDevice is then set.
        if (faults.keepDeviceAtRemove && state.keptDevice == nullptr) {
            state.keptDevice = device;
            state.leakedName = dev->link;
            return status;
        }
        IoDetachDevice(lower);
        // Copying the UNICODE_STRING copies the pointer, not the text, so leakedName takes over
        // the buffer and it must not be freed here as well.
        if (faults.leakInterfaceName && state.leakedName.Buffer == nullptr) state.leakedName = dev->link;
        else RtlFreeUnicodeString(&dev->link);
        IoDeleteDevice(device);
        return status;
    }
    // Minor codes not handled above go down with their status unchanged, so a request that no
    // driver handles keeps the status its sender set.
    default:
        return PassDown(dev, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    TestDevice* dev = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Record({IRP_MJ_POWER, stack->MinorFunction, dev->slot, stack->Parameters.Power.SystemContext,
            stack->Parameters.Power.Type, static_cast<LONG>(stack->Parameters.Power.State.SystemState)});
    // Must come before the stack location is skipped and the IRP is sent on, while it still
    // belongs to this driver. PoCallDriver then replaces IoCallDriver for power requests.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(dev->lower, irp);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) { return PassDown(Ext(device), irp); }

NTSTATUS DispatchFile(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TestDriverState& state = TestDriver();
    bool ignoreCleanup;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.fileRequests.push_back(stack->MajorFunction);
        ignoreCleanup = state.faults.ignoreCleanup;
        if (stack->MajorFunction == IRP_MJ_CREATE && state.faults.referenceFileAtCreate) {
            // The extra reference keeps the file object alive after its handle is closed, until
            // someone drops the reference through referencedFile.
            ObReferenceObject(stack->FileObject);
            state.referencedFile = stack->FileObject;
        }
    }
    // Cleanup comes when the last handle closes, but parked requests still hold the file, so close
    // waits for them. With ignoreCleanup set they stay parked. The state lock is already released
    // here.
    if (stack->MajorFunction == IRP_MJ_CLEANUP && !ignoreCleanup) CancelFileRequests(device, stack->FileObject);
    return Complete(irp, STATUS_SUCCESS);
}

// Sends a config read of its own to the lower driver and waits for it. The I/O manager fills iosb,
// signals the event and frees this IRP at completion, so results are taken from iosb and not from
// the IRP.
NTSTATUS ReadConfig(TestDevice* dev, ULONG offset, ULONG length, UCHAR* out, ULONG_PTR* transferred) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, dev->lower, nullptr, 0, nullptr, &done, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // PnP requests start out as not supported, so one that no driver handles is not mistaken for a
    // success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_READ_CONFIG;
    next->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    next->Parameters.ReadWriteConfig.Buffer = out;
    next->Parameters.ReadWriteConfig.Offset = offset;
    next->Parameters.ReadWriteConfig.Length = length;
    if (IoCallDriver(dev->lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    *transferred = iosb.Information;
    return iosb.Status;
}

// Acts out the driver mistake picked by the input of kIoctlMisbehave. A value matching no case
// falls out of the switch and completes as an invalid parameter.
NTSTATUS Misbehave(PDEVICE_OBJECT device, PIRP irp, Misdeed misdeed) {
    TestDevice* dev = Ext(device);
    TestDriverState& state = TestDriver();
    switch (misdeed) {
    case Misdeed::CompleteTwice:
        Complete(irp, STATUS_SUCCESS);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    case Misdeed::CompletePending:
        return Complete(irp, STATUS_PENDING);
    case Misdeed::CompleteWithCancelRoutine:
        IoSetCancelRoutine(irp, CancelPending);
        return Complete(irp, STATUS_SUCCESS);
    case Misdeed::ReturnWithoutCompleting:
        return STATUS_SUCCESS;
    case Misdeed::FreeSystemBuffer:
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
        return Complete(irp, STATUS_SUCCESS);
    case Misdeed::KeepSystemBuffer: {
        std::lock_guard<std::mutex> guard(state.lock);
        // The I/O manager frees the system buffer at completion, so the saved pointer outlives the
        // memory it points to.
        state.keptBuffer = irp->AssociatedIrp.SystemBuffer;
        return Complete(irp, STATUS_SUCCESS);
    }
    case Misdeed::ReturnAtDispatchLevel: {
        KIRQL old;
        // The old level is not restored, so the dispatch routine returns to its caller at
        // DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return Complete(irp, STATUS_SUCCESS);
    }
    case Misdeed::OwnIrpToTheTop: {
        static UCHAR scratch[4];
        // Sized for the stack below this device and sent without a completion routine. The pointer
        // is stored before the send so the test can find the IRP afterwards; the static scratch
        // buffer outlives this call.
        PIRP own = IoAllocateIrp(dev->lower->StackSize, FALSE);
        {
            std::lock_guard<std::mutex> guard(state.lock);
            state.ownIrp = own;
        }
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(own);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_READ_CONFIG;
        next->Parameters.ReadWriteConfig.Buffer = scratch;
        next->Parameters.ReadWriteConfig.Length = sizeof scratch;
        IoCallDriver(dev->lower, own);
        return Complete(irp, STATUS_SUCCESS);
    }
    case Misdeed::OutOfStackLocations: {
        PIRP own = IoAllocateIrp(1, FALSE);
        {
            std::lock_guard<std::mutex> guard(state.lock);
            state.ownIrp = own;
        }
        // Uses up the single location, so IoCallDriver has none left to give the lower driver.
        IoSetNextIrpStackLocation(own);  // its one location used up here
        IoCallDriver(dev->lower, own);
        return Complete(irp, STATUS_SUCCESS);
    }
    }
    return Complete(irp, STATUS_INVALID_PARAMETER);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    TestDevice* dev = Ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    TestDriverState& state = TestDriver();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.lastRequestorMode = irp->RequestorMode;
    }
    ULONG input = 0;
    // Input shorter than four bytes leaves the value at 0.
    if (buffer != nullptr && inLength >= sizeof input) std::memcpy(&input, buffer, sizeof input);

    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case kIoctlFill: {
        ULONG_PTR information = 0;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            if (buffer == nullptr) state.sawNullSystemBuffer = true;
            if (buffer != nullptr) state.inputs.emplace_back(buffer, buffer + inLength);
            // The first input byte sets how many bytes the request reports back: 3 makes
            // Information 3. It has to be read before the loop below, as buffered input and output
            // share one buffer.
            if (buffer != nullptr && inLength != 0) information = buffer[0];
        }
        // The pattern runs 0xA0, 0xA1 and so on, and wraps to 0x00 at index 96.
        for (ULONG i = 0; i < outLength; ++i) buffer[i] = static_cast<UCHAR>(0xA0 + i);
        return Complete(irp, STATUS_SUCCESS, information);
    }
    case kIoctlPend: {
        // Marked before the request is visible to any other thread, since it may be completed
        // there before this call returns. A marked request must return STATUS_PENDING.
        IoMarkIrpPending(irp);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoSetCancelRoutine(irp, CancelPending);
        // Catches a cancel that came before the routine was set, which nobody would otherwise act
        // on. If the routine has already been claimed, the request is still linked below so that
        // CancelPending can unlink it once the lock is free.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            IoReleaseCancelSpinLock(irql);
            Complete(irp, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
        // Added at the tail, so OldestPending and CompletePending take requests from the head in
        // arrival order.
        InsertTailList(&g_Pending, &irp->Tail.Overlay.ListEntry);
        IoReleaseCancelSpinLock(irql);
        state.changed.notify_all();
        return STATUS_PENDING;
    }
    case kIoctlQueue:
        IoMarkIrpPending(irp);
        // An idle device runs StartIo inside this call and a busy one queues the request. It may
        // be completed by the time the call returns, so the IRP is not touched afterwards.
        IoStartPacket(device, irp, nullptr, CancelQueued);
        return STATUS_PENDING;
    case kIoctlWrite:
        return Complete(irp, STATUS_SUCCESS);
    case kIoctlNeither: {
        std::lock_guard<std::mutex> guard(state.lock);
        // With this transfer method the raw caller pointers arrive as they are. They are recorded
        // for the test and not dereferenced.
        state.neitherInput = stack->Parameters.DeviceIoControl.Type3InputBuffer;
        state.neitherOutput = irp->UserBuffer;
        state.sawNullSystemBuffer = buffer == nullptr;
    }
        return Complete(irp, STATUS_SUCCESS);
    case kIoctlProperty: {
        ULONG value = 0;
        ULONG length = 0;
        // The input word is the property number. The result has room for one ULONG, so a longer
        // property fails and that status goes back to the caller.
        NTSTATUS status = IoGetDeviceProperty(dev->pdo, static_cast<DEVICE_REGISTRY_PROPERTY>(input), sizeof value,
                                              &value, &length);
        if (!NT_SUCCESS(status)) return Complete(irp, status);
        std::memcpy(buffer, &value, sizeof value);
        return Complete(irp, status, sizeof value);
    }
    case kIoctlReadConfig: {
        ULONG offset = input;
        ULONG length = 0;
        // The input holds the offset in bytes 0 to 3 and the length in bytes 4 to 7.
        std::memcpy(&length, buffer + 4, sizeof length);
        UCHAR bytes[256] = {};
        ULONG_PTR transferred = 0;
        NTSTATUS status = ReadConfig(dev, offset, length, bytes, &transferred);
        // The count is capped by the caller's output length: 8 bytes read with room for 4 returns
        // 4.
        std::memcpy(buffer, bytes, std::min<size_t>(transferred, outLength));
        return Complete(irp, status, std::min<size_t>(transferred, outLength));
    }
    case kIoctlMisbehave:
        return Misbehave(device, irp, static_cast<Misdeed>(input));
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Prefers the bus address, whose upper 16 bits hold the device number, and takes 10 from it:
// 0x000B0000 gives slot 1. Without an address the UI number is used unchanged, and 99 means
// neither property was available.
size_t SlotOf(PDEVICE_OBJECT pdo) {
    ULONG value = 0;
    ULONG length = 0;
    if (NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof value, &value, &length)))
        return (value >> 16) - 10;
    if (NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyUINumber, sizeof value, &value, &length))) return value;
    return 99;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    TestDriverState& state = TestDriver();
    size_t slot = SlotOf(pdo);
    Faults faults;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.addedSlots.push_back(slot);
        faults = state.faults;
    }
    // The slot is added as one character, so slots 0 to 9 give a digit. Slot 1 makes a name of 15
    // characters, or 30 bytes in the string below.
    std::u16string name = u"\\Device\\IoTest" + std::u16string(1, static_cast<char16_t>(u'0' + slot));
    UNICODE_STRING nameString{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(TestDevice), &nameString, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    TestDevice* dev = Ext(fdo);
    dev->self = fdo;
    dev->pdo = pdo;
    dev->slot = slot;
    status = IoRegisterDeviceInterface(pdo, &kTestInterface, nullptr, &dev->link);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    // Comes after the interface is registered, so a failed attach has to free the link name as
    // well as delete the device.
    dev->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (dev->lower == nullptr) {
        RtlFreeUnicodeString(&dev->link);
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The power flags are copied from the PDO so that both devices in the stack agree on how power
    // requests are sent.
    fdo->Flags |= DO_BUFFERED_IO | (pdo->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH));
    std::lock_guard<std::mutex> guard(state.lock);
    if (faults.leakPool && state.leakedPool == nullptr) state.leakedPool = ExAllocatePoolWithTag(NonPagedPool, 64, kTestTag);
    // Cleared after the device is attached and set up, because the I/O manager refuses opens while
    // the flag is set. keepInitializing leaves it on.
    if (!faults.keepInitializing) fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    g_Devices[slot] = fdo;
    return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {
    TestDriverState& state = TestDriver();
    std::lock_guard<std::mutex> guard(state.lock);
    state.unloads++;
}

}  // namespace

// The one state shared by the driver's callbacks and the tests. It is built on the first call and
// lasts until the program ends.
TestDriverState& TestDriver() {
    static TestDriverState state;
    return state;
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    TestDriverState& state = TestDriver();
    bool control;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.registryPaths.push_back(Ascii(registryPath));
        // Read while the driver loads, so extraControlDevice must be set before that.
        control = state.faults.extraControlDevice;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverStartIo = StartIo;
    driver->DriverUnload = Unload;
    driver->DriverExtension->AddDevice = AddDevice;
    if (control) {
        PDEVICE_OBJECT device = nullptr;
        // This device has no extension, is attached to no stack and is not entered in g_Devices,
        // so Ext gives nothing usable for it.
        if (NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device))) {
            device->Flags &= ~DO_DEVICE_INITIALIZING;
            std::lock_guard<std::mutex> guard(state.lock);
            state.controlDevice = device;
        }
    }
    return STATUS_SUCCESS;
}

size_t TestDriverState::PendingCount() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    size_t count = 0;
    for (PLIST_ENTRY e = g_Pending.Flink; e != &g_Pending; e = e->Flink) ++count;
    IoReleaseCancelSpinLock(irql);
    return count;
}

// Polls every millisecond for up to five seconds, as the list is guarded by the cancel spin lock
// and not by the mutex that goes with `changed`. More than `count` parked requests also satisfies
// it.
bool TestDriverState::WaitPending(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (PendingCount() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The pointer carries no reference, so it is good only until that request is completed or
// cancelled.
PIRP TestDriverState::OldestPending() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = IsListEmpty(&g_Pending) ? nullptr : CONTAINING_RECORD(g_Pending.Flink, IRP, Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irql);
    return irp;
}

// Completes the oldest parked request. Returns false if none is parked or if cancellation has
// already claimed it, in which case CancelPending unlinks and completes it.
bool TestDriverState::CompletePending(NTSTATUS status, ULONG_PTR information) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (IsListEmpty(&g_Pending)) {
        IoReleaseCancelSpinLock(irql);
        return false;
    }
    PIRP irp = CONTAINING_RECORD(g_Pending.Flink, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return false;
    }
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    IoReleaseCancelSpinLock(irql);
    Complete(irp, status, information);
    return true;
}

// Gives nullptr both for an unknown slot and for a device with no current request. The state lock
// is released before the cancel spin lock is taken, so the two are not nested.
PIRP TestDriverState::CurrentQueued(size_t slot) {
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> guard(lock);
        device = g_Devices.count(slot) != 0 ? g_Devices[slot] : nullptr;
    }
    if (device == nullptr) return nullptr;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = device->CurrentIrp;
    IoReleaseCancelSpinLock(irql);
    return irp;
}

// Ends a request that StartIo held. Nothing happens if the slot is unknown, the device is idle or
// the cancel routine has already claimed the request.
void TestDriverState::FinishCurrent(size_t slot, NTSTATUS status) {
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> guard(lock);
        device = g_Devices.count(slot) != 0 ? g_Devices[slot] : nullptr;
    }
    if (device == nullptr) return;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = device->CurrentIrp;
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return;
    }
    IoReleaseCancelSpinLock(irql);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // This can run StartIo for the next request on this same thread, and StartIo takes `lock`, so
    // `lock` must not be held here.
    IoStartNextPacket(device, TRUE);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Counts requests started since the last Reset, not since this call, and gives up after five
// seconds. The condition is tested first, so a start that already happened is not missed.
bool TestDriverState::WaitStarted(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(5), [&] { return started.size() >= count; });
}

std::vector<Event> TestDriverState::EventsOf(UCHAR major) {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.major == major) out.push_back(e);
    return out;
}

// Forgets pointers without freeing, dereferencing or completing anything, so whatever a test still
// owns has to be released first.
void TestDriverState::Reset() {
    std::lock_guard<std::mutex> guard(lock);
    faults = {};
    holdStartIo = false;
    registryPaths.clear();
    addedSlots.clear();
    events.clear();
    fileRequests.clear();
    started.clear();
    inputs.clear();
    sawNullSystemBuffer = false;
    lastRequestorMode = KernelMode;
    neitherInput = neitherOutput = nullptr;
    unloads = 0;
    rawResources.clear();
    translatedResources.clear();
    leakedPool = nullptr;
    controlDevice = nullptr;
    keptDevice = nullptr;
    leakedName = {};
    referencedFile = nullptr;
    interrupt = nullptr;
    ownIrp = nullptr;
    g_Devices.clear();
    // Empties the list by resetting its head; a request still parked would be dropped without
    // being completed.
    InitializeListHead(&g_Pending);
}

}  // namespace iotest
