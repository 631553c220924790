// The power manager: the Po* routines drivers call, power requests on a
// driver's behalf (PoRequestPowerIrp), and system sleep and wake, which
// send IRP_MN_SET_POWER for the system state to every started device.

#include "io_internal.h"

#include <new>

namespace iomgr {
namespace {

// Carries single power requests down one device stack and moves the whole system between working
// and sleep. PoRequestPowerIrp pairs each IRP with a heap-held PowerRequest, and PowerRequestDone
// reports the outcome and releases both. SleepSystem and WakeSystem run inside PnpOperation, check
// the system state under IoLock, and call BroadcastSystemPower with the lock released. They differ
// in order: sleep records the new state after the broadcast, wake before it.
struct PowerRequest {
    PREQUEST_POWER_COMPLETE callback;
    PVOID context;
    PDEVICE_OBJECT device;  // what the caller named (referenced)
    UCHAR minor;
    POWER_STATE state;
};

// The callback runs first because it still needs the IRP's status block and the referenced device.
// STATUS_MORE_PROCESSING_REQUIRED ends completion handling here, since the IRP has just been
// freed.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT /*device*/, PIRP irp, PVOID context) {
    auto* request = static_cast<PowerRequest*>(context);
    if (request->callback != nullptr)
        request->callback(request->device, request->minor, request->state, request->context, &irp->IoStatus);
    ObDereferenceObject(request->device);
    request->~PowerRequest();
    sim::KernelHeapFree(request);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG SystemContext(SYSTEM_POWER_STATE current, SYSTEM_POWER_STATE target) {
    return (static_cast<ULONG>(target) << kPowerContextTargetShift) |
           (static_cast<ULONG>(target) << kPowerContextEffectiveShift) |
           (static_cast<ULONG>(current) << kPowerContextCurrentShift);
}

// SET_POWER for the system state to each started device, in slot order.
NTSTATUS BroadcastSystemPower(SYSTEM_POWER_STATE current, SYSTEM_POWER_STATE target, POWER_ACTION action) {
    NTSTATUS first = STATUS_SUCCESS;
    DeferredBugChecks checks;
    for (const std::shared_ptr<DevNode>& node : StartedNodes()) {
        NTSTATUS status = STATUS_SUCCESS;
        checks.Run([&] {
            status = SendToStack(
                node,
                [&](PIO_STACK_LOCATION s) {
                    s->MajorFunction = IRP_MJ_POWER;
                    s->MinorFunction = IRP_MN_SET_POWER;
                    s->Parameters.Power.SystemContext = SystemContext(current, target);
                    s->Parameters.Power.Type = SystemPowerState;
                    s->Parameters.Power.State.SystemState = target;
                    s->Parameters.Power.ShutdownType = action;
                },
                STATUS_NOT_SUPPORTED, nullptr);
        });
        // A failure does not end the loop, and only the earliest is kept: success, failure A,
        // failure B returns A.
        if (!NT_SUCCESS(status) && NT_SUCCESS(first)) first = status;
    }
    // Placed after the loop so that what checks held back surfaces only once the remaining nodes
    // have had their turn.
    checks.Rethrow();
    return first;
}

// On wake this gets the state being left, so leaving hibernation also gives PowerActionHibernate.
POWER_ACTION ActionFor(SYSTEM_POWER_STATE state) {
    return state == PowerSystemHibernate ? PowerActionHibernate : PowerActionSleep;
}

}  // namespace
}  // namespace iomgr

void PoStartNextPowerIrp(PIRP Irp) { iomgr::BlockOf(Irp, "PoStartNextPowerIrp"); }

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IoCallDriver(DeviceObject, Irp); }

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    DEVOBJ_EXTENSION* ext = iomgr::ExtOf(DeviceObject);
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    // Any type other than SystemPowerState selects the device slot. Only the record changes; no
    // IRP is sent.
    POWER_STATE& slot = Type == SystemPowerState ? ext->systemPower : ext->devicePower;
    POWER_STATE previous = slot;
    slot = State;
    return previous;
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    // This reference keeps the top device alive across the send, so each exit below must drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    // One extra location on top carries the request's own completion.
    PIRP irp = IoAllocateIrp(static_cast<CHAR>(top->StackSize + 1), FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* memory = sim::KernelHeapAllocate(sizeof(iomgr::PowerRequest));
    if (memory == nullptr) {
        IoFreeIrp(irp);
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* request =
        new (memory) iomgr::PowerRequest{CompletionFunction, Context, DeviceObject, MinorFunction, PowerState};
    // Held for the callback and dropped in PowerRequestDone.
    ObReferenceObject(DeviceObject);
    // Steps into the extra location, leaving StackSize locations for the drivers: a stack of 3
    // gets 4 in total.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = DeviceObject;
    // The status the requester sees if no driver sets another.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    // The three TRUEs cover success, error and cancel, so the request is freed whichever way the
    // IRP ends.
    IoSetCompletionRoutine(irp, iomgr::PowerRequestDone, request, TRUE, TRUE, TRUE);
    // Stored before the send because completion may free the IRP before PoCallDriver returns; irp
    // must not be touched after that call.
    if (Irp != nullptr) *Irp = irp;
    PoCallDriver(top, irp);
    ObDereferenceObject(top);
    // Returned whatever PoCallDriver gave; the real outcome reaches the caller through the
    // callback.
    return STATUS_PENDING;
}

namespace sim::io {

NTSTATUS SleepSystem(SYSTEM_POWER_STATE state) {
    // Relies on the enum's order: PowerSystemWorking lies below the range and PowerSystemShutdown
    // above it.
    if (state < PowerSystemSleeping1 || state > PowerSystemHibernate) return STATUS_INVALID_PARAMETER;
    NTSTATUS result = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        {
            // The scope ends before the broadcast because a driver handling the IRP may call
            // PoSetPowerState, which takes this same non-recursive mutex.
            std::lock_guard<std::mutex> guard(iomgr::IoLock());
            if (iomgr::SystemStateLocked() != PowerSystemWorking) {
                result = STATUS_INVALID_DEVICE_STATE;
                return;
            }
        }
        result = iomgr::BroadcastSystemPower(PowerSystemWorking, state, iomgr::ActionFor(state));
        std::lock_guard<std::mutex> guard(iomgr::IoLock());
        // Stored even when a device failed, so an error from the broadcast does not mean the
        // system stayed awake.
        iomgr::SystemStateLocked() = state;
    });
    return result;
}

NTSTATUS WakeSystem() {
    NTSTATUS result = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        SYSTEM_POWER_STATE from;
        {
            std::lock_guard<std::mutex> guard(iomgr::IoLock());
            // Saved because the state is overwritten before the broadcast, which still needs the
            // old value for its context and action.
            from = iomgr::SystemStateLocked();
        }
        if (from == PowerSystemWorking) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        {
            // Working again before the devices hear of it, so what they do
            // on wake sees a running system.
            std::lock_guard<std::mutex> guard(iomgr::IoLock());
            iomgr::SystemStateLocked() = PowerSystemWorking;
        }
        result = iomgr::BroadcastSystemPower(from, PowerSystemWorking, iomgr::ActionFor(from));
    });
    return result;
}

SYSTEM_POWER_STATE SystemPowerStateNow() {
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    return iomgr::SystemStateLocked();
}

}  // namespace sim::io
