// Framework devices: creation in the device extension, dispatch, the
// standard PnP policy and outstanding-request counting.
#include <framework/pnp_device.h>

#include <framework/lower_device.h>

#include "internal.h"

#include <cstdint>

namespace {

// Marks a live framework device in an extension ("KPnD").
constexpr ULONG kDeviceSignature = 0x446E504B;

// Bugcheck code for a request count that drops below zero: some path ended
// a request's count twice.
constexpr ULONG kBugCheckRequestCount = 0xF0010001;

// What the allocation hands to the constructor, which runs next on the
// same thread.
struct PendingDevice {
    PDEVICE_OBJECT object = nullptr;
    ULONG unit = 0;
    USHORT nameUnits = 0;
    WCHAR name[KPnpDevice::kMaxNameChars] = {};
};
thread_local PendingDevice t_Pending;

// "\Device\" + base + decimal unit; false when it does not fit.
bool BuildName(PendingDevice& pending, PCWSTR baseName, ULONG unit) {
    static constexpr char16_t kPrefix[] = u"\\Device\\";
    USHORT at = 0;
    auto put = [&](WCHAR c) {
        if (static_cast<ULONG>(at) + 1 >= KPnpDevice::kMaxNameChars) return false;
        pending.name[at++] = c;
        return true;
    };
    for (const char16_t* p = kPrefix; *p != 0; ++p)
        if (!put(*p)) return false;
    for (PCWSTR p = baseName; p != nullptr && *p != 0; ++p)
        if (!put(*p)) return false;
    WCHAR digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<WCHAR>(u'0' + unit % 10);
        unit /= 10;
    } while (unit != 0);
    while (n > 0)
        if (!put(digits[--n])) return false;
    pending.name[at] = 0;
    pending.nameUnits = at;
    return true;
}

bool ExtensionFits(PDEVICE_OBJECT object, std::size_t size) {
    // The object must sit at an address any member can live at.
    return object->DeviceExtension != nullptr &&
           reinterpret_cast<std::uintptr_t>(object->DeviceExtension) % alignof(std::max_align_t) == 0 &&
           size <= 0xFFFFFFFFu;
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation and destruction.

void* KPnpDevice::operator new(std::size_t size, PCWSTR baseName, ULONG unit) noexcept {
    return operator new(size, baseName, unit, FILE_DEVICE_UNKNOWN, 0, DO_DIRECT_IO);
}

void* KPnpDevice::operator new(std::size_t size, PCWSTR baseName, ULONG unit, DEVICE_TYPE type,
                               ULONG characteristics, ULONG flags) noexcept {
    PDRIVER_OBJECT driver = framework_internal::CreatingDriverObject();
    if (driver == nullptr || size > 0xFFFFFFFFu) return nullptr;
    PendingDevice pending;
    if (!BuildName(pending, baseName, unit)) return nullptr;
    pending.unit = unit;

    UNICODE_STRING name;
    name.Buffer = pending.name;
    name.Length = static_cast<USHORT>(pending.nameUnits * sizeof(WCHAR));
    name.MaximumLength = static_cast<USHORT>(name.Length + sizeof(WCHAR));
    PDEVICE_OBJECT object = nullptr;
    NTSTATUS status = IoCreateDevice(driver, static_cast<ULONG>(size), &name, type, characteristics, FALSE, &object);
    if (!NT_SUCCESS(status) || object == nullptr) return nullptr;
    if (!ExtensionFits(object, size)) {
        IoDeleteDevice(object);
        return nullptr;
    }
    object->Flags |= flags;
    // The device class relies on fields it does not set being 0.
    RtlZeroMemory(object->DeviceExtension, size);
    pending.object = object;
    t_Pending = pending;
    return object->DeviceExtension;
}

void* KPnpDevice::operator new(std::size_t size, PDEVICE_OBJECT deviceObject) noexcept {
    if (deviceObject == nullptr || !ExtensionFits(deviceObject, size)) return nullptr;
    RtlZeroMemory(deviceObject->DeviceExtension, size);
    t_Pending = PendingDevice{};
    t_Pending.object = deviceObject;
    return deviceObject->DeviceExtension;
}

void KPnpDevice::operator delete(KPnpDevice* device, std::destroying_delete_t) {
    // Read before the destructor ends the object's life.
    PDEVICE_OBJECT object = device->m_DeviceObject;
    device->~KPnpDevice();
    if (object != nullptr) IoDeleteDevice(object);
}

KPnpDevice::KPnpDevice(PDEVICE_OBJECT pdo, const GUID* interfaceClass) : m_Signature(kDeviceSignature), m_Pdo(pdo) {
    KeInitializeEvent(&m_RemoveEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ControlsDrained, NotificationEvent, FALSE);
    PendingDevice pending = t_Pending;
    t_Pending = PendingDevice{};
    if (pending.object == nullptr || pending.object->DeviceExtension != static_cast<void*>(this)) {
        // Not made by one of the allocation forms above: there is no device
        // object this object could belong to.
        m_Signature = 0;
        m_ConstructorStatus = STATUS_INVALID_DEVICE_STATE;
        return;
    }
    m_DeviceObject = pending.object;
    m_UnitNumber = pending.unit;
    for (USHORT i = 0; i < pending.nameUnits; ++i) m_DeviceNameBuffer[i] = pending.name[i];
    m_DeviceName.Buffer = m_DeviceNameBuffer;
    m_DeviceName.Length = static_cast<USHORT>(pending.nameUnits * sizeof(WCHAR));
    m_DeviceName.MaximumLength = sizeof(m_DeviceNameBuffer);
    m_Queue.Initialize(this);

    if (pdo != nullptr) m_DeviceObject->Flags |= pdo->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH);

    if (interfaceClass != nullptr) {
        NTSTATUS status = pdo != nullptr
                              ? IoRegisterDeviceInterface(pdo, interfaceClass, nullptr, &m_InterfaceName)
                              : STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            m_InterfaceName = UNICODE_STRING{};
            m_ConstructorStatus = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
}

KPnpDevice::~KPnpDevice() {
    EnableInterface(false);
    if (m_InterfaceName.Buffer != nullptr) RtlFreeUnicodeString(&m_InterfaceName);
    m_Signature = 0;
}

KPnpDevice* KPnpDevice::FromDeviceObject(PDEVICE_OBJECT deviceObject) {
    if (deviceObject == nullptr || deviceObject->DeviceExtension == nullptr) return nullptr;
    auto* device = static_cast<KPnpDevice*>(deviceObject->DeviceExtension);
    if (device->m_Signature != kDeviceSignature || device->m_DeviceObject != deviceObject) return nullptr;
    return device;
}

// ---------------------------------------------------------------------------
// Outstanding requests.

void KPnpDevice::IncrementOutstandingRequestCount() { m_OutstandingIo.fetch_add(1, std::memory_order_acq_rel); }

void KPnpDevice::DecrementOutstandingRequestCount() {
    LONG now = m_OutstandingIo.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (now == 0) {
        KeSetEvent(&m_RemoveEvent, IO_NO_INCREMENT, FALSE);
    } else if (now < 0) {
        KeBugCheckEx(kBugCheckRequestCount, reinterpret_cast<ULONG_PTR>(this), static_cast<ULONG_PTR>(now), 0, 0);
    }
}

LONG KPnpDevice::OutstandingRequestCount() const {
    LONG count = m_OutstandingIo.load(std::memory_order_acquire);
    // Until removal the count includes the device's own reference.
    return m_PnpState.load() == KPnpState::Removed ? count : count - 1;
}

// ---------------------------------------------------------------------------
// Completion and forwarding helpers.

NTSTATUS KPnpDevice::PnpComplete(KIrp I, NTSTATUS status, KPRIORITY boost) {
    I.Status() = status;
    IoCompleteRequest(I, boost);
    DecrementOutstandingRequestCount();
    return status;
}

NTSTATUS KPnpDevice::PassDown(KIrp I) {
    if (m_LowerDevice == nullptr || !m_LowerDevice->IsAttached()) return PnpComplete(I, I.Status());
    return m_LowerDevice->PnpCall(this, I);
}

NTSTATUS KPnpDevice::PassPowerDown(KIrp I) {
    PoStartNextPowerIrp(I);
    if (m_LowerDevice == nullptr || !m_LowerDevice->IsAttached()) return PnpComplete(I, I.Status());
    return m_LowerDevice->PowerCall(this, I);
}

NTSTATUS KPnpDevice::ForwardAndWait(KIrp I) {
    if (m_LowerDevice == nullptr || !m_LowerDevice->IsAttached()) return STATUS_SUCCESS;
    return m_LowerDevice->CallWaitComplete(I);
}

NTSTATUS KPnpDevice::RejectRequest(KIrp I, NTSTATUS status) {
    if (I.MajorFunction() == IRP_MJ_POWER) PoStartNextPowerIrp(I);
    I.Information() = 0;
    return I.Complete(status);
}

void KPnpDevice::EnableInterface(bool enable) {
    if (m_InterfaceName.Buffer == nullptr || m_InterfaceEnabled == enable) return;
    if (NT_SUCCESS(IoSetDeviceInterfaceState(&m_InterfaceName, enable ? TRUE : FALSE))) m_InterfaceEnabled = enable;
}

// ---------------------------------------------------------------------------
// Default handlers.

NTSTATUS KPnpDevice::Create(KIrp I) {
    I.Information() = 0;
    return PnpComplete(I, STATUS_SUCCESS);
}

NTSTATUS KPnpDevice::Close(KIrp I) {
    I.Information() = 0;
    return PnpComplete(I, STATUS_SUCCESS);
}

NTSTATUS KPnpDevice::DeviceControl(KIrp I) {
    I.Information() = 0;
    return PnpComplete(I, STATUS_NOT_IMPLEMENTED);
}

NTSTATUS KPnpDevice::CleanUp(KIrp I) {
    m_Queue.CleanUp(I.FileObject());
    I.Information() = 0;
    return PnpComplete(I, STATUS_SUCCESS);
}

NTSTATUS KPnpDevice::SystemControl(KIrp I) { return PassDown(I); }

void KPnpDevice::StartIo(KIrp I) {
    if (!m_Queue.TakeOffCancel(I)) return;
    m_Queue.StartNextIrp();
    I.Information() = 0;
    PnpComplete(I, STATUS_NOT_IMPLEMENTED);
}

NTSTATUS KPnpDevice::OnStartDevice(KIrp) { return STATUS_SUCCESS; }

NTSTATUS KPnpDevice::OnStopDevice(KIrp) { return STATUS_SUCCESS; }

NTSTATUS KPnpDevice::OnRemoveDevice(KIrp) { return STATUS_SUCCESS; }

NTSTATUS KPnpDevice::DefaultPnp(KIrp I) { return PassDown(I); }

NTSTATUS KPnpDevice::DefaultPower(KIrp I) { return PassPowerDown(I); }

// ---------------------------------------------------------------------------
// Dispatch.

NTSTATUS KPnpDevice::Dispatch(PIRP irp) {
    KIrp I(irp);
    const UCHAR major = I.MajorFunction();
    const KPnpState state = m_PnpState.load();
    if ((state == KPnpState::SurpriseRemoved || state == KPnpState::Removed) && major != IRP_MJ_CLOSE &&
        major != IRP_MJ_CLEANUP && major != IRP_MJ_PNP && major != IRP_MJ_POWER) {
        // The device is going away: only the requests that let handles
        // close and the removal finish get through.
        return RejectRequest(I, STATUS_DELETE_PENDING);
    }

    IncrementOutstandingRequestCount();
    switch (major) {
        case IRP_MJ_CREATE:
            return Create(I);
        case IRP_MJ_CLOSE:
            return Close(I);
        case IRP_MJ_DEVICE_CONTROL:
            return DispatchControl(I);
        case IRP_MJ_CLEANUP:
            // A request of the file that still waits for a start never runs.
            CancelHeldControls(I.FileObject());
            return CleanUp(I);
        case IRP_MJ_SYSTEM_CONTROL:
            return SystemControl(I);
        case IRP_MJ_PNP:
            return DispatchPnp(I);
        case IRP_MJ_POWER:
            return DefaultPower(I);
        default:
            I.Information() = 0;
            return PnpComplete(I, STATUS_NOT_IMPLEMENTED);
    }
}

NTSTATUS KPnpDevice::DispatchPnp(KIrp I) {
    if (!m_StandardPnpPolicy) return DefaultPnp(I);
    switch (I.MinorFunction()) {
        case IRP_MN_START_DEVICE:
            return HandleStart(I);
        case IRP_MN_STOP_DEVICE:
            return HandleStop(I);
        case IRP_MN_SURPRISE_REMOVAL:
            return HandleSurpriseRemoval(I);
        case IRP_MN_REMOVE_DEVICE:
            return HandleRemove(I);
        default:
            return DefaultPnp(I);
    }
}

NTSTATUS KPnpDevice::HandleStart(KIrp I) {
    // The bus driver must have the device running before the device class
    // touches its registers.
    NTSTATUS status = ForwardAndWait(I);
    if (NT_SUCCESS(status)) status = OnStartDevice(I);
    if (NT_SUCCESS(status)) {
        m_PnpState.store(KPnpState::Started);
        EnableInterface(true);
        OpenControls();
    }
    // A failed start keeps the requests held; the removal that follows
    // cancels them.
    return PnpComplete(I, status);
}

NTSTATUS KPnpDevice::HandleStop(KIrp I) {
    m_PnpState.store(KPnpState::Stopped);
    // New requests are held from here on; the ones already running finish
    // before the device class lets go of its resources.
    DrainControls();
    // A stop that follows a granted query cannot be refused; the handler's
    // status does not change what happens next.
    OnStopDevice(I);
    EnableInterface(false);
    m_PnpState.store(KPnpState::Stopped);
    I.Status() = STATUS_SUCCESS;
    return PassDown(I);
}

NTSTATUS KPnpDevice::HandleSurpriseRemoval(KIrp I) {
    m_PnpState.store(KPnpState::SurpriseRemoved);
    CancelHeldControls(nullptr);
    OnRemoveDevice(I);
    EnableInterface(false);
    I.Status() = STATUS_SUCCESS;
    return PassDown(I);
}

NTSTATUS KPnpDevice::HandleRemove(KIrp I) {
    const bool surpriseRemoved = m_PnpState.load() == KPnpState::SurpriseRemoved;
    m_PnpState.store(KPnpState::Removed);
    if (!surpriseRemoved) OnRemoveDevice(I);
    EnableInterface(false);

    // Requests still waiting for start-I/O or for a start can never be
    // served now.
    m_Queue.CleanUp(nullptr);
    CancelHeldControls(nullptr);
    // End the removal request's own count and the device's reference, then
    // wait for the requests still in progress elsewhere.
    DecrementOutstandingRequestCount();
    DecrementOutstandingRequestCount();
    KeWaitForSingleObject(&m_RemoveEvent, Executive, KernelMode, FALSE, nullptr);

    // The lower drivers see the removal after this device stopped using
    // them; then the device leaves the stack and is destroyed.
    NTSTATUS status = STATUS_SUCCESS;
    I.Status() = STATUS_SUCCESS;
    if (m_LowerDevice != nullptr && m_LowerDevice->IsAttached()) {
        PDEVICE_OBJECT top = m_LowerDevice->TopOfStack();
        I.SkipCurrentStackLocation();
        status = IoCallDriver(top, I);
        m_LowerDevice->Detach();
    } else {
        I.Information() = 0;
        IoCompleteRequest(I, IO_NO_INCREMENT);
    }
    delete this;
    return status;
}

// ---------------------------------------------------------------------------
// The device-control gate.

NTSTATUS KPnpDevice::DispatchControl(KIrp I) {
    NTSTATUS refusal = STATUS_SUCCESS;
    if (!AdmitControl(I, &refusal)) {
        I.Information() = 0;
        return PnpComplete(I, refusal);
    }
    const NTSTATUS status = DeviceControl(I);
    EndControl();
    return status;
}

bool KPnpDevice::AdmitControl(KIrp I, NTSTATUS* refusal) {
    const KIRQL irql = KeGetCurrentIrql();
    const bool canWait = irql == PASSIVE_LEVEL;
    // The open gate: no lock. Above DISPATCH_LEVEL the locked path runs, so
    // the spin lock reports the caller's IRQL.
    if (irql <= DISPATCH_LEVEL) {
        ULONG gate = m_Gate.load(std::memory_order_relaxed);
        while ((gate & kGateShut) == 0)
            if (m_Gate.compare_exchange_weak(gate, gate + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
    }
    HeldControl held{};
    m_ControlLock.Lock();
    if (m_ControlsOpen && m_HeldHead == nullptr) {
        m_Gate.fetch_add(1, std::memory_order_acq_rel);
        m_ControlLock.Unlock();
        return true;
    }
    if (!canWait) {
        m_ControlLock.Unlock();
        *refusal = STATUS_DEVICE_NOT_READY;
        return false;
    }
    KeInitializeEvent(&held.released, NotificationEvent, FALSE);
    held.file = I.FileObject();
    if (m_HeldTail != nullptr)
        m_HeldTail->next = &held;
    else
        m_HeldHead = &held;
    m_HeldTail = &held;
    m_HeldCount.fetch_add(1, std::memory_order_acq_rel);
    UpdateGateLocked();
    m_ControlLock.Unlock();

    KeWaitForSingleObject(&held.released, Executive, KernelMode, FALSE, nullptr);
    // Whoever set the event decided under the lock: released (and counted
    // as running) or cancelled.
    m_ControlLock.Lock();
    const bool cancelled = held.cancelled;
    m_ControlLock.Unlock();
    if (cancelled) *refusal = STATUS_CANCELLED;
    return !cancelled;
}

void KPnpDevice::EndControl() {
    // Through an open gate nothing waits for the count: the gate is shut
    // (under the lock) before anyone drains it or holds a request.
    const ULONG before = m_Gate.fetch_sub(1, std::memory_order_acq_rel);
    if ((before & kGateShut) == 0) return;
    m_ControlLock.Lock();
    if (ActiveControlsLocked() == 0) KeSetEvent(&m_ControlsDrained, IO_NO_INCREMENT, FALSE);
    ReleaseNextControlLocked();
    m_ControlLock.Unlock();
}

void KPnpDevice::UpdateGateLocked() {
    if (!m_ControlsOpen || m_HeldHead != nullptr)
        m_Gate.fetch_or(kGateShut, std::memory_order_acq_rel);
    else
        m_Gate.fetch_and(~kGateShut, std::memory_order_acq_rel);
}

void KPnpDevice::ReleaseNextControlLocked() {
    // One at a time, so the held requests run in the order they came and a
    // request sent meanwhile queues behind them.
    if (!m_ControlsOpen || ActiveControlsLocked() != 0 || m_HeldHead == nullptr) return;
    HeldControl* next = m_HeldHead;
    m_HeldHead = next->next;
    if (m_HeldHead == nullptr) m_HeldTail = nullptr;
    m_HeldCount.fetch_sub(1, std::memory_order_acq_rel);
    m_Gate.fetch_add(1, std::memory_order_acq_rel);
    UpdateGateLocked();
    // The record lives on the waiter's stack: not touched after this.
    KeSetEvent(&next->released, IO_NO_INCREMENT, FALSE);
}

void KPnpDevice::OpenControls() {
    m_ControlLock.Lock();
    m_ControlsOpen = true;
    ReleaseNextControlLocked();
    UpdateGateLocked();
    m_ControlLock.Unlock();
}

void KPnpDevice::DrainControls() {
    m_ControlLock.Lock();
    m_ControlsOpen = false;
    UpdateGateLocked();
    const bool running = ActiveControlsLocked() != 0;
    if (running) KeClearEvent(&m_ControlsDrained);
    m_ControlLock.Unlock();
    if (running) KeWaitForSingleObject(&m_ControlsDrained, Executive, KernelMode, FALSE, nullptr);
}

void KPnpDevice::CancelHeldControls(PFILE_OBJECT file) {
    m_ControlLock.Lock();
    if (file == nullptr) m_ControlsOpen = false;
    HeldControl** link = &m_HeldHead;
    HeldControl* last = nullptr;
    while (*link != nullptr) {
        HeldControl* held = *link;
        if (file != nullptr && held->file != file) {
            last = held;
            link = &held->next;
            continue;
        }
        *link = held->next;
        m_HeldCount.fetch_sub(1, std::memory_order_acq_rel);
        held->cancelled = true;
        KeSetEvent(&held->released, IO_NO_INCREMENT, FALSE);
    }
    m_HeldTail = last;
    UpdateGateLocked();
    m_ControlLock.Unlock();
}
