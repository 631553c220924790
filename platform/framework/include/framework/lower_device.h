// KPnpLowerDevice: a device's attachment to the stack the bus driver built
// for its physical device object, and the ways of handing requests down.
//
// Initialize attaches the device object to the top of the PDO's stack; the
// device that was on top until then (TopOfStack) is where requests go. The
// destructor detaches, so a device destroyed on any path leaves the stack
// as it found it.
#pragma once

#include <wdm.h>

#include <framework/irp.h>

class KPnpDevice;

class KPnpLowerDevice {
public:
    KPnpLowerDevice() = default;
    ~KPnpLowerDevice() { Detach(); }
    KPnpLowerDevice(const KPnpLowerDevice&) = delete;
    KPnpLowerDevice& operator=(const KPnpLowerDevice&) = delete;

    // Attaches `device` (or the device object `self`) above the top of the
    // stack of `pdo`. STATUS_NO_SUCH_DEVICE when the stack is going away,
    // STATUS_INVALID_DEVICE_STATE when already attached.
    NTSTATUS Initialize(KPnpDevice* device, PDEVICE_OBJECT pdo);
    NTSTATUS Initialize(PDEVICE_OBJECT self, PDEVICE_OBJECT pdo);
    // Idempotent.
    void Detach();
    bool IsAttached() const { return m_TopOfStack != nullptr; }

    PDEVICE_OBJECT PDO() const { return m_Pdo; }
    PDEVICE_OBJECT TopOfStack() const { return m_TopOfStack; }
    PDEVICE_OBJECT DeviceObject() const { return m_Self; }

    // Sends the request to the top of the lower stack as the caller has
    // prepared it (next stack location filled in, or current one skipped).
    NTSTATUS Call(KIrp I);
    // Sends the request down with this location's parameters and waits for
    // the lower drivers to finish with it; the request then belongs to the
    // caller again (its current stack location is the caller's) with its
    // final status set, which is returned. PASSIVE_LEVEL.
    NTSTATUS CallWaitComplete(KIrp I);

    // Pass-down forms for requests that entered through `device`: skip the
    // current stack location, end the request's outstanding count on the
    // device, hand it to the lower driver (PowerCall: through PoCallDriver)
    // and return what it returned.
    NTSTATUS PnpCall(KPnpDevice* device, KIrp I);
    NTSTATUS PowerCall(KPnpDevice* device, KIrp I);

private:
    PDEVICE_OBJECT m_Self = nullptr;
    PDEVICE_OBJECT m_Pdo = nullptr;
    PDEVICE_OBJECT m_TopOfStack = nullptr;
};
