// KEvent: a kernel event owned by the code that declares it.
#pragma once

#include <wdm.h>

class KEvent {
public:
    explicit KEvent(EVENT_TYPE type = NotificationEvent, BOOLEAN signalled = FALSE) {
        KeInitializeEvent(&m_Event, type, signalled);
    }
    KEvent(const KEvent&) = delete;
    KEvent& operator=(const KEvent&) = delete;

    void Initialize(EVENT_TYPE type = NotificationEvent, BOOLEAN signalled = FALSE) {
        KeInitializeEvent(&m_Event, type, signalled);
    }
    LONG Set(KPRIORITY increment = IO_NO_INCREMENT) { return KeSetEvent(&m_Event, increment, FALSE); }
    void Clear() { KeClearEvent(&m_Event); }
    LONG Reset() { return KeResetEvent(&m_Event); }
    LONG State() { return KeReadStateEvent(&m_Event); }

    // PASSIVE_LEVEL (or a zero time-out at any IRQL). timeout: null waits
    // forever, negative is relative in 100 ns units.
    NTSTATUS Wait(PLARGE_INTEGER timeout = nullptr) {
        return KeWaitForSingleObject(&m_Event, Executive, KernelMode, FALSE, timeout);
    }

    PKEVENT Get() { return &m_Event; }

private:
    KEVENT m_Event;
};
