// KPnpDevice: the base of a driver's device class. One object per device,
// living in the extension of its device object.
//
// Creation. The device class is allocated with one of the placement forms
// of operator new below: the framework creates the device object
// (\Device\<name><unit>, the type, characteristics and flags given) with an
// extension the size of the class, zero-fills the extension and constructs
// the object in it, so every field the constructor leaves alone starts at 0.
// A null result means the device object could not be created.
//
//   MyDevice* device = new (u"MyDevice", unit) MyDevice(pdo, unit);
//   if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
//   if (!NT_SUCCESS(device->ConstructorStatus())) { delete device; ... }
//
// The base constructor registers the device interface of the given class;
// a failure leaves STATUS_INSUFFICIENT_RESOURCES as the constructor status.
// `delete device` runs the destructor chain and then deletes the device
// object (the deleting destructor); after a removal the framework does this
// itself.
//
// Dispatch. Every request for the device object enters Dispatch, which
// counts it as outstanding and calls the handler of its major function.
// A handler completes the request through PnpComplete (or hands it down
// through PassDown / PassPowerDown), which ends the count, unless it returns
// STATUS_PENDING and finishes the request later the same way. Major
// functions without a handler complete with STATUS_NOT_IMPLEMENTED.
//
// Plug and Play (with SetPnpPolicy, the standard policy):
//   START      forwarded to the lower drivers first (synchronously), then
//              OnStartDevice with the request (its current stack location
//              holds the raw and translated resource lists); on success the
//              device interface is enabled. Completed with that status.
//   STOP       OnStopDevice, interface disabled, passed down.
//   SURPRISE_REMOVAL  OnRemoveDevice, interface disabled, passed down; the
//              device now refuses new requests but serves clean-up and
//              close; the REMOVE that follows destroys it.
//   REMOVE     OnRemoveDevice (unless a surprise removal ran it), interface
//              disabled, requests still waiting in the device queue
//              cancelled, waits for every other outstanding request to
//              finish, passed down, detached from the lower device,
//              destroyed.
//   others     DefaultPnp.
// The On... handlers return a status and leave the request to the
// framework; they must not complete it. Without a policy every PnP request
// goes to DefaultPnp. Every power request goes to DefaultPower.
// After a surprise removal or during removal, requests other than clean-up,
// close, PnP and power fail with STATUS_DELETE_PENDING.
//
// Device-control requests run only while the device is started. One that
// arrives before the first start, while the device is stopped or while it
// is starting again is held: its requester waits (in its own thread, so
// the handler later runs in the requester's context as always) and the
// held requests are released one after the other, in arrival order, once
// OnStartDevice has succeeded. A STOP first lets the requests already in
// DeviceControl finish, so OnStopDevice and the next OnStartDevice never
// run beside one. A removal, or the clean-up of the request's file,
// completes a held request with STATUS_CANCELLED; a request that cannot
// wait (sent above PASSIVE_LEVEL) fails with STATUS_DEVICE_NOT_READY.
#pragma once

#include <wdm.h>

#include <framework/device_queue.h>
#include <framework/irp.h>
#include <framework/spin_lock.h>

#include <atomic>
#include <new>

class KDriver;
class KPnpLowerDevice;

enum class KPnpState : UCHAR { NotStarted, Started, Stopped, SurpriseRemoved, Removed };

class KPnpDevice {
public:
    // Longest device name the framework builds (\Device\ + name + unit).
    static constexpr ULONG kMaxNameChars = 96;

    // Creates \Device\<baseName><unit> with FILE_DEVICE_UNKNOWN,
    // characteristics 0 and DO_DIRECT_IO.
    static void* operator new(std::size_t size, PCWSTR baseName, ULONG unit) noexcept;
    static void* operator new(std::size_t size, PCWSTR baseName, ULONG unit, DEVICE_TYPE type,
                              ULONG characteristics, ULONG flags) noexcept;
    // Places the object in the extension of a device object the caller
    // created itself (its extension must be at least the class's size).
    static void* operator new(std::size_t size, PDEVICE_OBJECT deviceObject) noexcept;
    // Destroys the object (virtual destructor), then deletes its device
    // object.
    static void operator delete(KPnpDevice* device, std::destroying_delete_t);

    // Virtual operations, in slot order.
    virtual ~KPnpDevice();
    virtual NTSTATUS Create(KIrp I);         // IRP_MJ_CREATE: completes with success
    virtual NTSTATUS Close(KIrp I);          // IRP_MJ_CLOSE: completes with success
    virtual NTSTATUS DeviceControl(KIrp I);  // IRP_MJ_DEVICE_CONTROL: STATUS_NOT_IMPLEMENTED
    virtual NTSTATUS CleanUp(KIrp I);        // IRP_MJ_CLEANUP: cancels the file's queued requests
    virtual NTSTATUS SystemControl(KIrp I);  // IRP_MJ_SYSTEM_CONTROL: passed down
    virtual void StartIo(KIrp I);            // queued requests: STATUS_NOT_IMPLEMENTED
    virtual NTSTATUS OnStartDevice(KIrp I);  // success
    virtual NTSTATUS OnStopDevice(KIrp I);   // success
    virtual NTSTATUS OnRemoveDevice(KIrp I); // success
    virtual NTSTATUS DefaultPnp(KIrp I);     // passed down
    virtual NTSTATUS DefaultPower(KIrp I);   // next power request started, passed down

    KPnpDevice(const KPnpDevice&) = delete;
    KPnpDevice& operator=(const KPnpDevice&) = delete;

    NTSTATUS ConstructorStatus() const { return m_ConstructorStatus; }
    PDEVICE_OBJECT DeviceObject() const { return m_DeviceObject; }
    PDEVICE_OBJECT PhysicalDeviceObject() const { return m_Pdo; }
    ULONG UnitNumber() const { return m_UnitNumber; }
    PCUNICODE_STRING DeviceName() const { return &m_DeviceName; }
    // The symbolic link of the registered interface (empty when none).
    PCUNICODE_STRING InterfaceName() const { return &m_InterfaceName; }
    bool InterfaceEnabled() const { return m_InterfaceEnabled; }
    KPnpState PnpState() const { return m_PnpState.load(); }

    // The lower device requests are handed to, and the standard PnP policy.
    void SetLowerDevice(KPnpLowerDevice* lower) { m_LowerDevice = lower; }
    KPnpLowerDevice* LowerDevice() const { return m_LowerDevice; }
    void SetPnpPolicy() { m_StandardPnpPolicy = true; }
    bool HasPnpPolicy() const { return m_StandardPnpPolicy; }

    // Outstanding requests: counted when they enter Dispatch, ended by the
    // completion and pass-down helpers. Removal waits until none is left.
    void IncrementOutstandingRequestCount();
    void DecrementOutstandingRequestCount();
    LONG OutstandingRequestCount() const;

    // Sets the status, completes with `boost` and ends the outstanding
    // count. Returns `status`.
    NTSTATUS PnpComplete(KIrp I, NTSTATUS status, KPRIORITY boost = IO_NO_INCREMENT);
    // Skip the current stack location, end the outstanding count and call
    // the lower driver; returns its status. Without a lower device the
    // request is completed with the status it carries.
    NTSTATUS PassDown(KIrp I);
    // The power form: starts the next power request, then as PassDown
    // through PoCallDriver.
    NTSTATUS PassPowerDown(KIrp I);
    // Forwards with this location's parameters and waits for the lower
    // drivers to finish; the request is the caller's again afterwards, its
    // outstanding count still running. STATUS_SUCCESS without a lower device.
    NTSTATUS ForwardAndWait(KIrp I);

    KDeviceQueue& DeviceQueue() { return m_Queue; }

    // Device-control requests waiting for the device to start.
    ULONG HeldControlRequests() const { return m_HeldCount.load(std::memory_order_acquire); }
    // False once a stop or removal has shut the gate: from then on a new
    // device-control request is held (or refused) rather than admitted.
    bool AdmitsControls() const { return (m_Gate.load(std::memory_order_acquire) & kGateShut) == 0; }

    // The framework device that lives in a device object's extension, or
    // null when the device object is not one of the framework's.
    static KPnpDevice* FromDeviceObject(PDEVICE_OBJECT deviceObject);
    template <class T>
    static T* FromDeviceObject(PDEVICE_OBJECT deviceObject) {
        return static_cast<T*>(FromDeviceObject(deviceObject));
    }

protected:
    // The device object is the one the allocation created. A null
    // interfaceClass registers no interface.
    KPnpDevice(PDEVICE_OBJECT pdo, const GUID* interfaceClass);

    NTSTATUS m_ConstructorStatus = STATUS_SUCCESS;

private:
    friend class KDriver;

    // Entry of every request for the device (from KDriver's dispatch table).
    NTSTATUS Dispatch(PIRP irp);
    NTSTATUS DispatchPnp(KIrp I);
    NTSTATUS HandleStart(KIrp I);
    NTSTATUS HandleStop(KIrp I);
    NTSTATUS HandleSurpriseRemoval(KIrp I);
    NTSTATUS HandleRemove(KIrp I);
    NTSTATUS RejectRequest(KIrp I, NTSTATUS status);
    void EnableInterface(bool enable);

    // The device-control gate. A held request waits on its own stack.
    struct HeldControl {
        KEVENT released;
        PFILE_OBJECT file;
        bool cancelled;
        HeldControl* next;
    };
    NTSTATUS DispatchControl(KIrp I);
    // Waits while the gate is shut; false when the request was cancelled
    // (or cannot wait), with the status to complete it with.
    bool AdmitControl(KIrp I, NTSTATUS* refusal);
    void EndControl();
    // Opens the gate and releases the first held request.
    void OpenControls();
    // Shuts the gate and waits until no request is in DeviceControl.
    void DrainControls();
    // Completes the held requests (of one file, or all) with STATUS_CANCELLED.
    void CancelHeldControls(PFILE_OBJECT file);
    // With m_ControlLock held: the next held request goes when nothing runs.
    void ReleaseNextControlLocked();

    ULONG m_Signature;
    PDEVICE_OBJECT m_DeviceObject = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    ULONG m_UnitNumber = 0;
    UNICODE_STRING m_DeviceName = {};
    WCHAR m_DeviceNameBuffer[kMaxNameChars] = {};
    UNICODE_STRING m_InterfaceName = {};
    bool m_InterfaceEnabled = false;
    bool m_StandardPnpPolicy = false;
    std::atomic<KPnpState> m_PnpState{KPnpState::NotStarted};
    KPnpLowerDevice* m_LowerDevice = nullptr;
    // Starts at 1, the device's own reference, dropped at removal; the
    // event is set when the count reaches 0.
    std::atomic<LONG> m_OutstandingIo{1};
    // Next to the count above (every request changes both); see below.
    std::atomic<ULONG> m_Gate{kGateShut};
    KEVENT m_RemoveEvent;
    KDeviceQueue m_Queue;
    // The device-control gate. m_Gate holds the number of requests in
    // DeviceControl and kGateShut while the gate is shut or requests are
    // held: a request passes an open gate with one atomic step each way;
    // everything else happens under m_ControlLock, which is the only place
    // kGateShut changes.
    static constexpr ULONG kGateShut = 0x80000000u;
    ULONG ActiveControlsLocked() const { return m_Gate.load(std::memory_order_acquire) & ~kGateShut; }
    // With m_ControlLock held: kGateShut from the open flag and the queue.
    void UpdateGateLocked();
    KSpinLock m_ControlLock;
    bool m_ControlsOpen = false;
    HeldControl* m_HeldHead = nullptr;
    HeldControl* m_HeldTail = nullptr;
    std::atomic<ULONG> m_HeldCount{0};
    KEVENT m_ControlsDrained;
};
