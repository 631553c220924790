// The thread base class, the interrupt thread and the interrupt thread
// objects of the processes that use the library.
#include "int_thread.h"

#include <map>
#include <memory>

namespace qedalib {

namespace {

// How long one pass waits for the notification event: the longest a stop
// request waits to be seen.
constexpr DWORD kPollMs = 50;

// Stop request values: asked for by another thread, or by the thread itself
// from inside a pass (only the latter may be withdrawn on the thread, as
// another thread may be waiting for the end of the one it asked to stop).
constexpr int32_t kStopByOther = 1;
constexpr int32_t kStopBySelf = 2;

}  // namespace

CTEV_Thread::CTEV_Thread() : m_Process(GetCurrentProcessId()) {}

CTEV_Thread::~CTEV_Thread() { Stop(true); }

bool CTEV_Thread::InOwnProcess() const { return GetCurrentProcessId() == m_Process; }

void CTEV_Thread::OnStart() { m_Running.store(1); }

// The stop request stays set until the next Start clears it: that is how
// Start and EnsureRunning tell a thread that has ended (or is ending) from
// one that still runs.
void CTEV_Thread::OnEnd() { m_Running.store(0); }

DWORD WINAPI CTEV_Thread::ThreadRoutine(LPVOID self) {
    auto* thread = static_cast<CTEV_Thread*>(self);
    thread->m_ThreadId.store(GetCurrentThreadId());
    thread->OnStart();
    while (thread->m_StopRequest.load() == 0) thread->RunOnce();
    // The last touch of the object: once the running flag is 0 the object
    // may go.
    thread->OnEnd();
    return 0;
}

bool CTEV_Thread::OnOwnThread() const {
    const DWORD id = m_ThreadId.load();
    return id != 0 && id == GetCurrentThreadId();
}

int CTEV_Thread::Start() {
    if (OnOwnThread()) return 0;
    std::lock_guard lock(m_Lifecycle);
    return StartLocked();
}

int CTEV_Thread::StartLocked() {
    if (!InOwnProcess()) return 0;
    if (m_Thread != nullptr) {
        // The loop ends only on a stop request; without one it still runs.
        if (m_StopRequest.load() == 0) return 0;
        WaitLocked();
    }
    // Set before the thread exists, so a Stop that comes before the thread's
    // first instruction is neither missed nor undone.
    m_StopRequest.store(0);
    m_Running.store(1);
    m_ThreadId.store(0);
    HANDLE thread = CreateThread(nullptr, 0, &CTEV_Thread::ThreadRoutine, this, 0, nullptr);
    if (thread == nullptr) {
        m_Running.store(0);
        return 0;
    }
    m_Thread = thread;
    return 1;
}

int CTEV_Thread::Stop(bool wait) {
    if (OnOwnThread()) {
        m_StopRequest.store(kStopBySelf);
        return 1;
    }
    std::lock_guard lock(m_Lifecycle);
    if (m_Thread == nullptr) return 1;
    m_StopRequest.store(kStopByOther);
    if (wait) WaitLocked();
    return 1;
}

bool CTEV_Thread::Wait() {
    if (OnOwnThread()) return false;
    std::lock_guard lock(m_Lifecycle);
    return WaitLocked();
}

bool CTEV_Thread::WaitLocked() {
    if (m_Thread == nullptr) return true;
    if (InOwnProcess() && WaitForSingleObject(m_Thread, INFINITE) == WAIT_OBJECT_0) {
        CloseHandle(m_Thread);
    } else {
        // The handle is not ours to use here, or went with its process: the
        // running flag still tells when the loop is done with the object.
        while (m_Running.load() != 0) Sleep(1);
    }
    m_Thread = nullptr;
    m_ThreadId.store(0);
    return true;
}

int CTEV_Thread::EnsureRunning() {
    if (OnOwnThread()) {
        // Still inside a pass, so the loop has not looked at the request yet.
        int32_t own = kStopBySelf;
        return m_StopRequest.compare_exchange_strong(own, 0) || own == 0 ? 1 : 0;
    }
    std::lock_guard lock(m_Lifecycle);
    if (m_Thread != nullptr && m_StopRequest.load() == 0) return 1;
    return StartLocked();
}

CIntThread::CIntThread() {
    // Unnamed, auto-reset, not signalled: several interrupts before the
    // next pass merge into one notification.
    m_Event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

CIntThread::~CIntThread() {
    // Before the event goes and before the base part is all that is left:
    // the loop calls RunOnce of this class until it has ended.
    Stop(true);
    if (m_Event != nullptr && InOwnProcess()) CloseHandle(m_Event);
    m_Event = nullptr;
}

int CIntThread::EnsureRunning() {
    if (m_Event == nullptr) return 0;
    return CTEV_Thread::EnsureRunning();
}

void CIntThread::SetHandler(int32_t mode, uintptr_t target, uint32_t message, int32_t userValue) {
    std::lock_guard lock(m_HandlerLock);
    m_Handler = {mode, target, message, userValue};
}

CIntThread::HandlerFields CIntThread::CurrentHandler() {
    std::lock_guard lock(m_HandlerLock);
    return m_Handler;
}

void CIntThread::OnStart() { CTEV_Thread::OnStart(); }

void CIntThread::OnEnd() { CTEV_Thread::OnEnd(); }

void CIntThread::RunOnce() {
    const DWORD waited = WaitForSingleObject(m_Event, kPollMs);
    if (waited == WAIT_FAILED) {
        // The event is gone with its process: keep the pace of a pass
        // instead of spinning, and stay stoppable.
        Sleep(kPollMs);
        return;
    }
    if (waited != WAIT_OBJECT_0) return;
    ResetEvent(m_Event);

    const HandlerFields handler = CurrentHandler();
    const uintptr_t target = handler.target;
    if (target == 0) return;  // consumed, delivered nowhere
    const int32_t userValue = handler.userValue;
    switch (handler.mode) {
    case kModePostMessage:
        PostMessageA(reinterpret_cast<HWND>(target), handler.message, 0, static_cast<LPARAM>(userValue));
        break;
    case kModeSetEvent:
        SetEvent(reinterpret_cast<HANDLE>(target));
        break;
    case kModeCallFunction:
        reinterpret_cast<Handler>(target)(userValue);
        break;
    default:
        break;
    }
}

namespace {

bool ProcessAlive(DWORD processId) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return false;
    CloseHandle(process);
    return true;
}

// One interrupt thread object per process. Made while the library loads for
// the loading process; a process that comes later gets its own on first use,
// and objects of processes that have ended are retired then.
class ProcessThreads {
public:
    ProcessThreads() { m_Threads.emplace(GetCurrentProcessId(), std::make_unique<CIntThread>()); }

    CIntThread& ForCurrentProcess() {
        const DWORD process = GetCurrentProcessId();
        std::lock_guard lock(m_Lock);
        auto found = m_Threads.find(process);
        if (found != m_Threads.end()) return *found->second;
        std::erase_if(m_Threads, [](const auto& entry) { return !ProcessAlive(entry.first); });
        return *m_Threads.emplace(process, std::make_unique<CIntThread>()).first->second;
    }

private:
    std::mutex m_Lock;
    std::map<DWORD, std::unique_ptr<CIntThread>> m_Threads;
};

// Destroyed when the library unloads: every thread stopped, events closed.
ProcessThreads g_InterruptThreads;

}  // namespace

CIntThread& InterruptThread() { return g_InterruptThreads.ForCurrentProcess(); }

}  // namespace qedalib
