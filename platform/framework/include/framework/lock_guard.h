// KLockGuard: holds a lock with Lock() and Unlock() for the life of a scope
// (a KSpinLock, or a driver's own lock of that shape).
#pragma once

template <class Lock>
class KLockGuard {
public:
    explicit KLockGuard(Lock& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~KLockGuard() { m_Lock.Unlock(); }
    KLockGuard(const KLockGuard&) = delete;
    KLockGuard& operator=(const KLockGuard&) = delete;

private:
    Lock& m_Lock;
};
