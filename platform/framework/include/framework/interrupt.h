// KInterrupt: a device's interrupt, described once (from the translated
// interrupt resource) and connected and disconnected as the device needs.
//
// Initialize only records the description; Connect hands the service
// routine to the kernel, which refuses a vector the machine does not have
// (and honours injected connection faults). The destructor disconnects, so a
// device that forgets cannot leave its routine connected after removal.
//
// Synchronize may run on one thread while another connects or disconnects:
// it holds m_ObjectLock for its whole call, and Connect and Disconnect change
// m_Object only under that lock, so the object a Synchronize found stays
// connected (and allocated) until its routine has returned.
#pragma once

#include <wdm.h>

#include "spin_lock.h"

class KInterrupt {
public:
    KInterrupt() = default;
    ~KInterrupt() { Disconnect(); }
    KInterrupt(const KInterrupt&) = delete;
    KInterrupt& operator=(const KInterrupt&) = delete;

    // Records the interrupt's description. The synchronize IRQL is the
    // device IRQL. Re-initialising a connected interrupt disconnects it.
    void Initialize(KIRQL irql, ULONG vector, KINTERRUPT_MODE mode, BOOLEAN shared, KAFFINITY affinity,
                    BOOLEAN floatingSave);
    bool IsInitialized() const { return m_Initialized; }

    // PASSIVE_LEVEL. Connecting an interrupt that is already connected
    // first disconnects the old routine. Fails with the kernel's status
    // (STATUS_INVALID_PARAMETER for a vector the machine lacks,
    // STATUS_INSUFFICIENT_RESOURCES for an injected fault) and with
    // STATUS_INVALID_DEVICE_STATE when never initialised.
    NTSTATUS Connect(PKSERVICE_ROUTINE isr, PVOID context);
    // PASSIVE_LEVEL. Returns once the routine is not running any more;
    // nothing happens when not connected.
    void Disconnect();
    bool IsConnected() const { return Object() != nullptr; }

    // Runs `routine` at the device IRQL, serialised with the service routine.
    // When not connected there is nothing to serialise with; the routine
    // still runs at the device IRQL (if that is above the caller's). At most
    // DISPATCH_LEVEL on entry.
    BOOLEAN Synchronize(PKSYNCHRONIZE_ROUTINE routine, PVOID context);

    PKINTERRUPT Object() const { return __atomic_load_n(&m_Object, __ATOMIC_ACQUIRE); }
    // The lock a running Synchronize holds (a Disconnect waits on it).
    const KSPIN_LOCK* ObjectLock() { return m_ObjectLock.Get(); }
    KIRQL Irql() const { return m_Irql; }
    ULONG Vector() const { return m_Vector; }
    KINTERRUPT_MODE Mode() const { return m_Mode; }
    BOOLEAN Shared() const { return m_Shared; }
    KAFFINITY Affinity() const { return m_Affinity; }

private:
    // Swaps the connected object under m_ObjectLock; returns the old one.
    PKINTERRUPT ExchangeObject(PKINTERRUPT object);

    KSpinLock m_ObjectLock;
    PKINTERRUPT m_Object = nullptr;
    KIRQL m_Irql = 0;
    ULONG m_Vector = 0;
    KINTERRUPT_MODE m_Mode = LevelSensitive;
    BOOLEAN m_Shared = FALSE;
    KAFFINITY m_Affinity = 0;
    BOOLEAN m_FloatingSave = FALSE;
    bool m_Initialized = false;
};
