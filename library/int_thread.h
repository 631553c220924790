// The library's thread classes and the interrupt thread of the process.
//
// CTEV_Thread runs RunOnce in a loop until asked to stop. It is stopped only
// cooperatively: killing a thread at an arbitrary point could leave a lock
// or a request half done, so Stop sets the stop request and the loop ends
// after its current pass (RunOnce never blocks for longer than 50 ms).
//
// CIntThread waits on the notification event that QEDA_LoadDevice hands to
// the driver (command 708) and passes each setting on as the application
// chose: a posted window message, a set event, or a call of a function.
//
// Handles belong to the process that made them. Each object remembers that
// process and never uses its handles from another one; the library keeps
// one interrupt thread object per process that uses it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qedalib {

class CTEV_Thread {
public:
    CTEV_Thread();
    virtual ~CTEV_Thread();
    CTEV_Thread(const CTEV_Thread&) = delete;
    CTEV_Thread& operator=(const CTEV_Thread&) = delete;

    // Creates the operating system thread. Returns 1 when it was created,
    // else 0 (also when a loop already runs: one object, one loop). A thread
    // still winding down from an earlier Stop is waited for first.
    int Start();
    // Asks the loop to end; with `wait` also waits until the thread has
    // ended. On the thread itself (a handler that unloads its board) it only
    // asks: a thread cannot wait for its own end. Always returns 1.
    int Stop(bool wait);
    // True when no thread runs, or when waiting for its end succeeded. The
    // wait has no time limit: the thread ends only after a Stop.
    bool Wait();
    // Starts the thread when it does not run. On the thread itself only a
    // stop the thread asked for in the current pass can be withdrawn; a stop
    // that another thread asked for stands (returns 0). Returns 1 when a
    // thread runs.
    int EnsureRunning();
    int32_t IsRunning() const { return m_Running.load(); }

protected:
    virtual void OnStart();
    virtual void OnEnd();
    // One pass of the thread's work; must return within about 50 ms so the
    // stop request is seen.
    virtual void RunOnce() {}

    // True when the calling thread runs in the process that made this
    // object, whose handle table holds its handles.
    bool InOwnProcess() const;

private:
    static DWORD WINAPI ThreadRoutine(LPVOID self);
    bool OnOwnThread() const;
    // Both with m_Lifecycle held.
    int StartLocked();
    bool WaitLocked();

    const DWORD m_Process;
    std::atomic<int32_t> m_StopRequest{0};
    std::atomic<int32_t> m_Running{0};
    // Serialises starting and stopping between application threads (two
    // QEDA_LoadDevice calls at once must not start two loops). The loop
    // itself never takes it, and no command is sent while it is held.
    std::mutex m_Lifecycle;
    HANDLE m_Thread = nullptr;
    std::atomic<DWORD> m_ThreadId{0};
};

class CIntThread : public CTEV_Thread {
public:
    enum Mode : int32_t {
        kModeNone = -1,
        kModePostMessage = 0,
        kModeSetEvent = 1,
        kModeCallFunction = 2,
    };
    // Mode 2 handler: one 32-bit argument, callee-pops where that exists.
    using Handler = void(WINAPI*)(int32_t userValue);

    // Creates the notification event. The thread is started by
    // EnsureRunning when the first board is loaded: before that the driver
    // has no event to set. Without an event no thread is ever started.
    CIntThread();
    ~CIntThread() override;

    // The auto-reset event the driver sets per serviced interrupt; null when
    // it could not be created (the driver then registers nothing).
    HANDLE NotificationEvent() const { return m_Event; }

    // The four fields are published as one unit: a delivery sees either the
    // old handler or the new one, never a new target with the old mode.
    void SetHandler(int32_t mode, uintptr_t target, uint32_t message, int32_t userValue);

    int EnsureRunning();

protected:
    void OnStart() override;
    void OnEnd() override;
    void RunOnce() override;

private:
    HANDLE m_Event = nullptr;
    struct HandlerFields {
        int32_t mode = kModeNone;
        uintptr_t target = 0;
        uint32_t message = 0;
        int32_t userValue = 0;
    };
    HandlerFields CurrentHandler();
    // Held only to copy the fields in or out, never during a delivery.
    std::mutex m_HandlerLock;
    HandlerFields m_Handler;
};

// The interrupt thread object of the calling process. The loading process's
// object is made while the library loads; another process gets its own on
// first use.
CIntThread& InterruptThread();

}  // namespace qedalib
