// KDeviceQueue: the start-I/O queue of a KPnpDevice, with cancel support.
//
// Requests are served one at a time by the device's StartIo. QueueIrp marks
// the request pending and installs the caller's cancel routine; when the
// device is idle the request becomes the current one and StartIo runs at
// once, on the queuing thread, at DISPATCH_LEVEL. Otherwise it waits in
// arrival order; the device object's CurrentIrp names the request being
// served. StartNextIrp ends the current request's
// turn and starts the next waiting one; the cancel routine of the started
// request stays installed until StartIo takes it off (TakeOffCancel), so a
// request is cancelable up to the moment StartIo accepts it.
//
// Locking: every change of the queue and of the current request happens
// under the system cancel spin lock. A cancel routine is entered with that
// lock held, so the routines it may call (CurrentIrp, ClearCurrentIrp,
// RemoveQueuedIrp) expect it held and do not take it again.
//
// A typical cancel routine:
//
//   void CancelQueued(PDEVICE_OBJECT fdo, PIRP irp) {
//       auto* device = KPnpDevice::FromDeviceObject<MyDevice>(fdo);
//       KDeviceQueue& queue = device->DeviceQueue();
//       KIrp I(irp);
//       if (irp == queue.CurrentIrp()) {
//           queue.ClearCurrentIrp();
//           IoReleaseCancelSpinLock(I.CancelIrql());
//           I.Information() = 0;
//           I.Status() = STATUS_CANCELLED;
//           queue.StartNextIrp();
//           device->PnpComplete(I, STATUS_CANCELLED);
//       } else if (queue.RemoveQueuedIrp(I)) {
//           IoReleaseCancelSpinLock(I.CancelIrql());
//           I.Information() = 0;
//           device->PnpComplete(I, STATUS_CANCELLED);
//       } else {
//           IoReleaseCancelSpinLock(I.CancelIrql());
//       }
//   }
#pragma once

#include <wdm.h>

#include <framework/irp.h>

class KPnpDevice;

class KDeviceQueue {
public:
    KDeviceQueue() = default;
    KDeviceQueue(const KDeviceQueue&) = delete;
    KDeviceQueue& operator=(const KDeviceQueue&) = delete;

    // Binds the queue to the device (done by KPnpDevice's constructor).
    void Initialize(KPnpDevice* device);

    // IRQL <= DISPATCH_LEVEL; may be called with driver spin locks held
    // (StartIo then runs inside them). Always returns STATUS_PENDING: a
    // request that was cancelled before it could be queued is completed
    // here with STATUS_CANCELLED.
    NTSTATUS QueueIrp(KIrp I, PDRIVER_CANCEL cancelRoutine);

    // Clears the current request and starts the next waiting one, if any
    // (StartIo runs on this thread). IRQL <= DISPATCH_LEVEL; not with the
    // cancel spin lock held.
    void StartNextIrp();

    // For StartIo: takes the current request off cancellation. FALSE when
    // its cancel routine has taken it (it is no longer current): the routine
    // finishes it and StartIo must not touch it any more. A request that had
    // no cancel routine stays the caller's even if cancellation was asked
    // for (WasCanceled()).
    bool TakeOffCancel(KIrp I);

    // The request StartIo is working on (null when idle). Callers outside
    // a cancel routine read a snapshot.
    PIRP CurrentIrp() const;
    // Cancel spin lock held (in a cancel routine).
    void ClearCurrentIrp();
    // Cancel spin lock held (in a cancel routine). TRUE when the request
    // was waiting and has been taken off the queue.
    bool RemoveQueuedIrp(KIrp I);

    // Completes every waiting request of `fileObject` (all when null) with
    // STATUS_CANCELLED and information 0, ending their outstanding counts.
    // The current request is left to StartIo and its cancel routine.
    // Returns the number cancelled. IRQL <= DISPATCH_LEVEL.
    ULONG CleanUp(PFILE_OBJECT fileObject);

    bool IsBusy() const;
    ULONG WaitingCount() const;

private:
    // Waiting requests, linked through Tail.Overlay.DeviceQueueEntry, and
    // whether a request is being served; both under the cancel spin lock.
    LIST_ENTRY m_Waiting = {&m_Waiting, &m_Waiting};
    ULONG m_WaitingCount = 0;
    bool m_Busy = false;
    KPnpDevice* m_Device = nullptr;
};
