// Attachment to the lower device stack and the pass-down forms.
#include <framework/lower_device.h>

#include <framework/pnp_device.h>

namespace {

// Hands the request back to the waiting forwarder instead of letting
// completion travel further up.
NTSTATUS SignalForwarder(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS KPnpLowerDevice::Initialize(KPnpDevice* device, PDEVICE_OBJECT pdo) {
    return Initialize(device != nullptr ? device->DeviceObject() : nullptr, pdo);
}

NTSTATUS KPnpLowerDevice::Initialize(PDEVICE_OBJECT self, PDEVICE_OBJECT pdo) {
    if (m_TopOfStack != nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (self == nullptr || pdo == nullptr) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT top = IoAttachDeviceToDeviceStack(self, pdo);
    if (top == nullptr) return STATUS_NO_SUCH_DEVICE;
    m_Self = self;
    m_Pdo = pdo;
    m_TopOfStack = top;
    return STATUS_SUCCESS;
}

void KPnpLowerDevice::Detach() {
    if (m_TopOfStack == nullptr) return;
    PDEVICE_OBJECT top = m_TopOfStack;
    m_TopOfStack = nullptr;
    IoDetachDevice(top);
}

NTSTATUS KPnpLowerDevice::Call(KIrp I) {
    if (m_TopOfStack == nullptr) return I.Complete(STATUS_NO_SUCH_DEVICE);
    return IoCallDriver(m_TopOfStack, I);
}

NTSTATUS KPnpLowerDevice::CallWaitComplete(KIrp I) {
    if (m_TopOfStack == nullptr) return STATUS_NO_SUCH_DEVICE;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    I.CopyParametersDown();
    I.SetCompletionRoutine(&SignalForwarder, &done);
    if (IoCallDriver(m_TopOfStack, I) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return I.Status();
}

NTSTATUS KPnpLowerDevice::PnpCall(KPnpDevice* device, KIrp I) {
    // Everything needed is read before the count ends: a removal waiting
    // for it may destroy the device (and this object with it) at once.
    PDEVICE_OBJECT top = m_TopOfStack;
    if (top == nullptr) return device->PnpComplete(I, STATUS_NO_SUCH_DEVICE);
    I.SkipCurrentStackLocation();
    device->DecrementOutstandingRequestCount();
    return IoCallDriver(top, I);
}

NTSTATUS KPnpLowerDevice::PowerCall(KPnpDevice* device, KIrp I) {
    PDEVICE_OBJECT top = m_TopOfStack;
    if (top == nullptr) return device->PnpComplete(I, STATUS_NO_SUCH_DEVICE);
    I.SkipCurrentStackLocation();
    device->DecrementOutstandingRequestCount();
    return PoCallDriver(top, I);
}
