// Interrupt objects over IoConnectInterrupt.
#include <framework/interrupt.h>

// Keeps an interrupt's description and its connection: Initialize stores the parameters, Connect
// hands them to the system, and Synchronize runs a routine that the service routine cannot
// interrupt. Initialize must come before Connect; both drop an existing connection first, so one
// object holds at most one.
void KInterrupt::Initialize(KIRQL irql, ULONG vector, KINTERRUPT_MODE mode, BOOLEAN shared, KAFFINITY affinity,
                            BOOLEAN floatingSave) {
    Disconnect();
    m_Irql = irql;
    m_Vector = vector;
    m_Mode = mode;
    m_Shared = shared;
    m_Affinity = affinity;
    m_FloatingSave = floatingSave;
    m_Initialized = true;
}

NTSTATUS KInterrupt::Connect(PKSERVICE_ROUTINE isr, PVOID context) {
    if (!m_Initialized) return STATUS_INVALID_DEVICE_STATE;
    Disconnect();
    PKINTERRUPT object = nullptr;
    NTSTATUS status = IoConnectInterrupt(&object, isr, context, nullptr, m_Vector, m_Irql, m_Irql, m_Mode, m_Shared,
                                         m_Affinity, m_FloatingSave);
    if (!NT_SUCCESS(status)) return status;
    // A Connect on another thread may have got in first: one connection stays.
    PKINTERRUPT other = ExchangeObject(object);
    if (other != nullptr) IoDisconnectInterrupt(other);
    return status;
}

void KInterrupt::Disconnect() {
    // Once the object is swapped out under the lock no Synchronize uses it.
    PKINTERRUPT object = ExchangeObject(nullptr);
    if (object != nullptr) IoDisconnectInterrupt(object);
}

PKINTERRUPT KInterrupt::ExchangeObject(PKINTERRUPT object) {
    m_ObjectLock.Lock();
    PKINTERRUPT old = __atomic_exchange_n(&m_Object, object, __ATOMIC_ACQ_REL);
    m_ObjectLock.Unlock();
    return old;
}

BOOLEAN KInterrupt::Synchronize(PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    KSpinLockGuard hold(m_ObjectLock);
    PKINTERRUPT object = __atomic_load_n(&m_Object, __ATOMIC_ACQUIRE);
    if (object != nullptr) return KeSynchronizeExecution(object, routine, context);
    // No routine to exclude; still run at the device IRQL so the caller's
    // code sees the same conditions either way.
    KIRQL old = KeGetCurrentIrql();
    const bool raise = m_Initialized && m_Irql > old;
    if (raise) KeRaiseIrql(m_Irql, &old);
    BOOLEAN result = routine(context);
    if (raise) KeLowerIrql(old);
    return result;
}
