// KIrp: a thin, copyable view of an IRP and its current stack location.
//
// It owns nothing: copying a KIrp copies the pointer. The accessors name the
// parameters the way a handler thinks of them (control code, system buffer,
// resource lists of a start, power parameters) instead of the union paths.
#pragma once

#include <wdm.h>

#include <framework/trace.h>

class KPnpDevice;

class KIrp {
public:
    KIrp(PIRP irp = nullptr) : m_Irp(irp) {}

    operator PIRP() const { return m_Irp; }
    PIRP Irp() const { return m_Irp; }
    bool IsNull() const { return m_Irp == nullptr; }

    PIO_STACK_LOCATION CurrentStackLocation() const { return IoGetCurrentIrpStackLocation(m_Irp); }
    PIO_STACK_LOCATION NextStackLocation() const { return IoGetNextIrpStackLocation(m_Irp); }

    UCHAR MajorFunction() const { return CurrentStackLocation()->MajorFunction; }
    UCHAR MinorFunction() const { return CurrentStackLocation()->MinorFunction; }
    PFILE_OBJECT FileObject() const { return CurrentStackLocation()->FileObject; }
    PDEVICE_OBJECT DeviceObject() const { return CurrentStackLocation()->DeviceObject; }
    KPROCESSOR_MODE RequestorMode() const { return m_Irp->RequestorMode; }

    // The request's final status and byte count, as the completer sets them.
    NTSTATUS& Status() const { return m_Irp->IoStatus.Status; }
    ULONG_PTR& Information() const { return m_Irp->IoStatus.Information; }

    // Device control (METHOD_BUFFERED): one system buffer holds the input
    // on entry and the output on completion.
    ULONG IoctlCode() const { return CurrentStackLocation()->Parameters.DeviceIoControl.IoControlCode; }
    PVOID IoctlBuffer() const { return m_Irp->AssociatedIrp.SystemBuffer; }
    ULONG IoctlInputBufferSize() const {
        return CurrentStackLocation()->Parameters.DeviceIoControl.InputBufferLength;
    }
    ULONG IoctlOutputBufferSize() const {
        return CurrentStackLocation()->Parameters.DeviceIoControl.OutputBufferLength;
    }
    PVOID& SystemBuffer() const { return m_Irp->AssociatedIrp.SystemBuffer; }
    PMDL Mdl() const { return m_Irp->MdlAddress; }

    // IRP_MN_START_DEVICE: the resources the PnP manager assigned (null when
    // the request carries none).
    PCM_RESOURCE_LIST AllocatedResources() const {
        return CurrentStackLocation()->Parameters.StartDevice.AllocatedResources;
    }
    PCM_RESOURCE_LIST AllocatedResourcesTranslated() const {
        return CurrentStackLocation()->Parameters.StartDevice.AllocatedResourcesTranslated;
    }

    // IRP_MJ_POWER with IRP_MN_SET_POWER / IRP_MN_QUERY_POWER.
    POWER_STATE_TYPE PowerStateType() const { return CurrentStackLocation()->Parameters.Power.Type; }
    POWER_STATE PowerStateSetting() const { return CurrentStackLocation()->Parameters.Power.State; }
    ULONG PowerSystemContext() const { return CurrentStackLocation()->Parameters.Power.SystemContext; }
    POWER_ACTION PowerShutdownType() const { return CurrentStackLocation()->Parameters.Power.ShutdownType; }

    // Cancellation state. SetCancelRoutine returns the routine it replaced.
    BOOLEAN WasCanceled() const { return m_Irp->Cancel; }
    KIRQL CancelIrql() const { return m_Irp->CancelIrql; }
    PDRIVER_CANCEL SetCancelRoutine(PDRIVER_CANCEL routine) const { return IoSetCancelRoutine(m_Irp, routine); }

    void MarkPending() const { IoMarkIrpPending(m_Irp); }
    void SkipCurrentStackLocation() const { IoSkipCurrentIrpStackLocation(m_Irp); }
    void CopyParametersDown() const { IoCopyCurrentIrpStackLocationToNext(m_Irp); }
    void SetCompletionRoutine(PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess = TRUE,
                              BOOLEAN onError = TRUE, BOOLEAN onCancel = TRUE) const {
        IoSetCompletionRoutine(m_Irp, routine, context, onSuccess, onError, onCancel);
    }

    // Plain completion: sets the status and completes. It does not touch a
    // device's outstanding-request count; requests that entered through a
    // KPnpDevice finish with PnpComplete instead.
    NTSTATUS Complete(NTSTATUS status, KPRIORITY boost = IO_NO_INCREMENT) const;
    // Completion that also ends the request's outstanding count on `device`.
    NTSTATUS PnpComplete(KPnpDevice* device, NTSTATUS status, KPRIORITY boost = IO_NO_INCREMENT) const;

private:
    PIRP m_Irp;
};

// Traces show a request by its address.
inline KTrace& operator<<(KTrace& trace, KIrp irp) { return trace << static_cast<const void*>(irp.Irp()); }
