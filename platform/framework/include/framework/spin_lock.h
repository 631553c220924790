// KSpinLock: a kernel spin lock plus the IRQL saved when it was acquired.
//
// Lock() raises to DISPATCH_LEVEL and remembers the level to return to;
// Unlock() restores it. The lock is not recursive: the kernel's verifier
// stops the machine when one thread acquires it twice, and records the
// order in which locks nest. The saved IRQL lives in the lock, which is
// correct because only the holder reads it.
#pragma once

#include <wdm.h>

#include "lock_guard.h"

class KSpinLock {
public:
    KSpinLock() { KeInitializeSpinLock(&m_Lock); }
    KSpinLock(const KSpinLock&) = delete;
    KSpinLock& operator=(const KSpinLock&) = delete;

    // Starts the lock again (forgets its lock-order history).
    void Initialize() { KeInitializeSpinLock(&m_Lock); }

    void Lock() {
        KIRQL old;
        KeAcquireSpinLock(&m_Lock, &old);
        m_OldIrql = old;
    }
    void Unlock() { KeReleaseSpinLock(&m_Lock, m_OldIrql); }

    // For callers already at DISPATCH_LEVEL or above (DPCs): no IRQL change.
    void LockAtDpcLevel() { KeAcquireSpinLockAtDpcLevel(&m_Lock); }
    void UnlockFromDpcLevel() { KeReleaseSpinLockFromDpcLevel(&m_Lock); }

    PKSPIN_LOCK Get() { return &m_Lock; }
    KIRQL SavedIrql() const { return m_OldIrql; }

private:
    KSPIN_LOCK m_Lock;
    KIRQL m_OldIrql = PASSIVE_LEVEL;
};

// Holds a KSpinLock for the life of a scope.
using KSpinLockGuard = KLockGuard<KSpinLock>;
