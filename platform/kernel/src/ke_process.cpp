// Simulated processes and threads. Every host thread belongs to a process:
// kernel threads to the System process, threads created through the thread
// service to their creator's process, every other host thread to the
// default user process unless a ProcessScope says otherwise.
#include "ke_internal.h"

namespace {

void DeleteProcess(PVOID body);
void DeleteThread(PVOID body);

// Guards the id map and g_nextProcessId. It is not recursive, so code that holds it must not call
// NewProcess or drop what may be the last reference to a process: both take it again.
std::mutex g_procMutex;
// An entry does not keep its process alive; DeleteProcess takes it out when the last reference
// goes. The map lives on the heap and is never destroyed, so it can still be used while static
// objects are torn down.
std::map<ULONG, PEPROCESS>& TheProcs() {  // id -> process (no reference)
    static auto* value = new std::map<ULONG, PEPROCESS>;
    return *value;
}
// The first process that is not the System process gets 1000, the next 1004, then 1008. The System
// process has the fixed id 4.
ULONG g_nextProcessId = 1000;
// Written once, under g_procMutex; read by every request without it.
std::atomic<PEPROCESS> g_default{nullptr};

// Thread ids step by 4 from 0x80000, so the first two threads get 0x80000 and 0x80004.
std::atomic<ULONG> g_nextThreadObjectId{0x80000};

// Creates a process object and enters it in the id map, or returns null if the object cannot be
// created. The creation reference stays with the process until TerminateProcess drops it.
PEPROCESS NewProcess(const std::string& name, bool wow64, bool system) {
    PVOID body = nullptr;
    if (!NT_SUCCESS(ObCreateObject(&ke::g_processType, sizeof(EPROCESS), &body))) return nullptr;
    auto* p = static_cast<PEPROCESS>(body);
    p->Header.Type = DispatcherProcess;
    p->Data = new ke::ProcessData;
    p->Data->name = name;
    p->Data->wow64 = wow64;
    p->Data->system = system;
    // Marks the creation reference as the kernel's own. TerminateProcess clears the mark just
    // before it gives that reference up.
    ke::HeaderOf(body)->kernelHeld = true;
    std::lock_guard lock(g_procMutex);
    // The id is chosen and entered under one hold of the lock, so two creators cannot end up with
    // the same id.
    p->Data->id = system ? 4 : g_nextProcessId;
    if (!system) g_nextProcessId += 4;
    TheProcs()[p->Data->id] = p;
    return p;
}

void DeleteProcess(PVOID body) {
    auto* p = static_cast<PEPROCESS>(body);
    // The returned description of leftover views is dropped here; TerminateProcess is the place
    // that reports them.
    ke::TakeUserViews(p);
    {
        std::lock_guard lock(g_procMutex);
        auto it = TheProcs().find(p->Data->id);
        // The entry is erased only if it still names this very object, so the deletion cannot take
        // out another process filed under the same id.
        if (it != TheProcs().end() && it->second == p) TheProcs().erase(it);
    }
    delete p->Data;
    p->Data = nullptr;
}

void DeleteThread(PVOID body) {
    auto* t = static_cast<PETHREAD>(body);
    ke::ThreadData* d = t->Data;
    // A std::thread destroyed while joinable ends the whole program, so the host thread must be
    // joined or detached before the data goes. The last reference may be dropped at the end of
    // ThreadMain, on the thread itself; a thread cannot join itself, so it detaches.
    if (d->host.joinable()) {
        if (d->host.get_id() == std::this_thread::get_id())
            d->host.detach();
        else
            d->host.join();
    }
    // Gives back the process reference that NtCreateThread took.
    if (d->process != nullptr) ObDereferenceObject(d->process);
    delete d;
    t->Data = nullptr;
}

// Body of the host threads started by NtCreateThread. It publishes the thread in the per-thread
// state, waits for release, runs the routine, then stores the exit code, signals the object and
// drops its own reference, in that order.
void ThreadMain(PETHREAD t) {
    ke::ThreadData* d = t->Data;
    auto& ts = ke::Current();
    ts.threadId = d->id;
    ts.owner = d->process;
    ts.thread = t;
    {
        // NtResumeThread and NtTerminateThread set their flags under the same lock, so a change
        // made between the test and the wait is not missed.
        std::unique_lock lock(ke::DispatcherLock());
        ke::DispatcherCv().wait(lock, [&] { return d->released || d->terminateRequested.load(); });
    }
    ULONG code = 0;
    try {
        // A thread terminated while still suspended ends here with the requested code and never
        // enters its routine.
        ke::CheckTermination();
        code = d->routine(d->parameter);
    } catch (const ke::ThreadTerminated& t2) {
        code = t2.exitCode;
    } catch (const sim::BugCheckError&) {
        // Recorded by the trap; the thread ends instead of the process.
        code = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    }
    // A routine that broke the locking rules must not wedge the machine.
    ke::ForceReleaseLocks(0);
    ts.irql = PASSIVE_LEVEL;
    // Stored before the signal, so a waiter that wakes reads the final code and not kStillActive.
    d->exitCode.store(code);
    ke::SignalObject(&t->Header);
    // Cleared before the reference is dropped, because that drop may delete the object and this
    // pointer would then dangle.
    ts.thread = nullptr;
    // The running thread's own reference. A waiter woken by the signal may
    // close the last handle and unload a driver before this thread gets
    // here: until then the object still counts as the kernel's.
    ke::DropKernelHeldReference(t);
}

// Returns a referenced thread that the caller must dereference, or null with the reason in
// *status.
PETHREAD ReferenceThread(HANDLE h, ACCESS_MASK access, NTSTATUS* status) {
    PVOID obj = nullptr;
    *status = ObReferenceObjectByHandle(h, access, *PsThreadType, UserMode, &obj, nullptr);
    return static_cast<PETHREAD>(obj);
}

// Asks for no access right itself and hands back the granted mask instead. That lets
// NtQueryWow64Process accept either of two rights, which a single required mask could not express.
PEPROCESS ReferenceProcess(HANDLE h, ACCESS_MASK* granted, NTSTATUS* status) {
    PVOID obj = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    *status = ObReferenceObjectByHandle(h, 0, *PsProcessType, UserMode, &obj, &info);
    *granted = info.GrantedAccess;
    return static_cast<PEPROCESS>(obj);
}

}  // namespace

namespace ke {

OBJECT_TYPE g_processType{{"Process",
                           {STANDARD_RIGHTS_READ | PROCESS_QUERY_INFORMATION, STANDARD_RIGHTS_WRITE,
                            STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, PROCESS_ALL_ACCESS},
                           0,
                           TRUE,
                           nullptr,
                           DeleteProcess}};
OBJECT_TYPE g_threadType{{"Thread",
                          {STANDARD_RIGHTS_READ | THREAD_QUERY_INFORMATION, STANDARD_RIGHTS_WRITE | THREAD_TERMINATE,
                           STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, THREAD_ALL_ACCESS},
                          0,
                          TRUE,
                          nullptr,
                          DeleteThread}};

// The innermost ProcessScope wins, then the process that owns the thread, then the default
// process. A System thread inside a scope for process 1004 therefore acts as 1004 until that scope
// ends.
PEPROCESS CurrentProcess() {
    auto& ts = Current();
    if (!ts.scopes.empty()) return ts.scopes.back();
    if (ts.owner != nullptr) return ts.owner;
    return sim::DefaultProcess();
}

void BecomeSystemThread() {
    auto& ts = Current();
    ts.owner = sim::SystemProcess();
    ts.irql = PASSIVE_LEVEL;
}

// Ends a thread by exception: ThreadMain catches it and takes the exit code from it. On a host
// thread not made by NtCreateThread the thread pointer is null and nothing happens.
void CheckTermination() {
    PETHREAD t = Current().thread;
    if (t != nullptr && t->Data->terminateRequested.load()) throw ThreadTerminated{t->Data->terminateCode};
}

// A snapshot in ascending id order, without the System process and without terminated ones. It
// takes no references on the processes it returns.
std::vector<PEPROCESS> UserProcesses() {
    std::lock_guard lock(g_procMutex);
    std::vector<PEPROCESS> out;
    for (auto& [id, p] : TheProcs())
        if (!p->Data->system && !p->Data->terminated.load()) out.push_back(p);
    return out;
}


}  // namespace ke

namespace {
POBJECT_TYPE g_processTypePtr = &ke::g_processType;
POBJECT_TYPE g_threadTypePtr = &ke::g_threadType;
}  // namespace

POBJECT_TYPE* PsProcessType = &g_processTypePtr;
POBJECT_TYPE* PsThreadType = &g_threadTypePtr;

PEPROCESS PsGetCurrentProcess() { return ke::CurrentProcess(); }
PEPROCESS IoGetCurrentProcess() { return ke::CurrentProcess(); }
HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(ke::CurrentProcess()->Data->id)); }
HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(ke::Current().threadId)); }
HANDLE PsGetProcessId(PEPROCESS process) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process->Data->id));
}
BOOLEAN PsIsWow64Process(PEPROCESS process) { return sim::IsWow64(process) ? TRUE : FALSE; }

namespace sim {

PEPROCESS SystemProcess() {
    // Created on the first call; the language makes concurrent first calls wait for that one
    // creation.
    static PEPROCESS system = NewProcess("System", false, true);
    return system;
}

PEPROCESS DefaultProcess() {
    // The usual path takes no lock. The acquire load pairs with the release store below, so a
    // reader that sees the pointer also sees the finished process.
    if (PEPROCESS p = g_default.load(std::memory_order_acquire)) return p;
    // One creator at a time; NewProcess takes the registry lock itself.
    static std::mutex creating;
    std::lock_guard create(creating);
    {
        std::lock_guard lock(g_procMutex);
        // Looked at again because another thread may have created the process while this one
        // waited for the creation lock. The registry lock is released before NewProcess, which
        // needs it.
        if (PEPROCESS p = g_default.load()) return p;
    }
    PEPROCESS p = NewProcess("default", false, false);
    std::lock_guard lock(g_procMutex);
    g_default.store(p, std::memory_order_release);
    return p;
}

PEPROCESS CreateProcess(const std::string& name, bool wow64) { return NewProcess(name, wow64, false); }

// Ends a process that CreateProcess made; null is ignored. The System and default processes live
// as long as the kernel needs them, so ending either is a bug check.
void TerminateProcess(PEPROCESS process) {
    if (process == nullptr) return;
    if (process->Data->system || process == DefaultProcess())
        BugCheck(rule::kKernelState, "TerminateProcess of the " + process->Data->name + " process");
    // Only the first caller goes on, so the creation reference is dropped exactly once.
    if (process->Data->terminated.exchange(true)) return;
    ke::CloseAllHandles(process);
    // Taken after the handles are closed: a view that is still there by now counts as leaked.
    std::string views = ke::TakeUserViews(process);
    ke::SignalObject(&process->Header);
    ke::HeaderOf(process)->kernelHeld = false;
    // Copied because the dereference below may delete the process, and the message still needs the
    // id.
    ULONG id = process->Data->id;
    ObDereferenceObject(process);  // the creation reference
    // Reported last, since BugCheck throws and the teardown must be complete by then.
    if (!views.empty())
        BugCheck(rule::kUserMappingLeak, "process " + std::to_string(id) + " ended with " + views);
}

// Returns a pointer without a reference. Unlike NtOpenProcess it also finds a terminated process
// that something still references.
PEPROCESS LookupProcess(ULONG processId) {
    std::lock_guard lock(g_procMutex);
    auto it = TheProcs().find(processId);
    return it == TheProcs().end() ? nullptr : it->second;
}

ULONG ProcessId(PEPROCESS process) { return process == nullptr ? 0 : process->Data->id; }
std::string ProcessName(PEPROCESS process) { return process->Data->name; }
// In a 32-bit build on a 64-bit system every process but System counts as WOW64, whatever its flag
// says. In a 64-bit build the flag alone decides.
bool IsWow64(PEPROCESS process) {
    if (process->Data->wow64.load()) return true;
    return sizeof(void*) == 4 && !process->Data->system && System() == SystemKind::X64;
}
void SetWow64(PEPROCESS process, bool wow64) { process->Data->wow64.store(wow64); }

ProcessScope::ProcessScope(PEPROCESS process) : m_Previous(ke::CurrentProcess()) {
    // At the nesting limit nothing is pushed. The bug check then leaves the constructor by
    // exception, so the destructor does not run and pops no foreign entry.
    if (!ke::Current().scopes.push_back(process))
        BugCheck(rule::kKernelState, "ProcessScope nested more than " + std::to_string(ke::kMaxProcessScopes) + " deep");
}

ProcessScope::~ProcessScope() {
    // Pops the innermost entry without looking at it, so scopes must end in reverse order and on
    // the thread that opened them.
    auto& scopes = ke::Current().scopes;
    if (!scopes.empty()) scopes.pop_back();
    (void)m_Previous;
}

struct SystemThread::Impl {
    std::thread thread;
};

// Runs the body on a host thread that belongs to the System process. A BugCheckError is swallowed
// here, so a body whose caller must learn of it has to carry it out itself, as RunAsSystem does.
SystemThread::SystemThread(std::string name, std::function<void()> body) : m_Impl(std::make_unique<Impl>()) {
    (void)name;
    m_Impl->thread = std::thread([b = std::move(body)] {
        ke::BecomeSystemThread();
        try {
            b();
        } catch (const BugCheckError&) {
            // Recorded by the trap; only this thread's work ends.
        }
        ke::ForceReleaseLocks(0);
    });
}

// Waits for the body to finish, so the body may refer to locals of the scope that holds this
// object.
SystemThread::~SystemThread() { Join(); }

void SystemThread::Join() {
    if (m_Impl->thread.joinable()) m_Impl->thread.join();
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Thread and process services.

NTSTATUS NtCreateThread(PHANDLE threadHandle, PULONG threadId, PUSER_THREAD_START_ROUTINE startRoutine,
                        PVOID parameter, BOOLEAN createSuspended) {
    if (threadHandle == nullptr || startRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    PVOID body = nullptr;
    NTSTATUS status = ObCreateObject(&ke::g_threadType, sizeof(ETHREAD), &body);
    if (!NT_SUCCESS(status)) return status;
    auto* t = static_cast<PETHREAD>(body);
    t->Header.Type = DispatcherThread;
    t->Data = new ke::ThreadData;
    ke::ThreadData* d = t->Data;
    d->id = g_nextThreadObjectId.fetch_add(4);
    d->process = ke::CurrentProcess();
    // Keeps the creator's process alive for as long as the thread object exists, even if the
    // process is terminated first.
    ObReferenceObject(d->process);
    d->routine = startRoutine;
    d->parameter = parameter;
    d->released = createSuspended == FALSE;
    // The handle is made before the host thread starts. On failure the object can simply be
    // dropped: DeleteThread then finds no host thread to join.
    status = ke::InsertHandle(d->process, t, THREAD_ALL_ACCESS, false, threadHandle);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(t);
        return status;
    }
    if (threadId != nullptr) *threadId = d->id;
    // The creation reference becomes the running thread's own.
    ke::HeaderOf(t)->kernelHeld = true;
    d->host = std::thread(ThreadMain, t);
    return STATUS_SUCCESS;
}

NTSTATUS NtResumeThread(HANDLE threadHandle, PULONG previousSuspendCount) {
    NTSTATUS status;
    PETHREAD t = ReferenceThread(threadHandle, THREAD_SUSPEND_RESUME, &status);
    if (t == nullptr) return status;
    {
        std::lock_guard lock(ke::DispatcherLock());
        // Suspension is one flag and not a count, so the previous count is 0 or 1 and a single
        // resume is enough.
        if (previousSuspendCount != nullptr) *previousSuspendCount = t->Data->released ? 0 : 1;
        t->Data->released = true;
        ke::DispatcherCv().notify_all();
    }
    ObDereferenceObject(t);
    return STATUS_SUCCESS;
}

NTSTATUS NtTerminateThread(HANDLE threadHandle, ULONG exitCode) {
    NTSTATUS status;
    PETHREAD t = ReferenceThread(threadHandle, THREAD_TERMINATE, &status);
    if (t == nullptr) return status;
    ke::ThreadData* d = t->Data;
    // The first request wins: a thread that has ended or is already ending keeps the exit code it
    // has.
    if (d->exitCode.load() != kStillActive || d->terminateRequested.load()) {
        ObDereferenceObject(t);
        return STATUS_THREAD_IS_TERMINATING;
    }
    {
        std::lock_guard lock(ke::DispatcherLock());
        // The code goes in before the flag, because CheckTermination reads the flag without this
        // lock and uses the code as soon as it sees it.
        d->terminateCode = exitCode;
        d->terminateRequested.store(true);
        ke::DispatcherCv().notify_all();
    }
    ke::WakeForTermination(d);
    bool self = ke::Current().thread == t;
    ObDereferenceObject(t);
    // A thread that ends itself leaves by exception. The reference is dropped first, since the
    // throw would skip the dereference.
    if (self) throw ke::ThreadTerminated{exitCode};
    return STATUS_SUCCESS;
}

NTSTATUS NtQueryExitCodeThread(HANDLE threadHandle, PULONG exitCode) {
    NTSTATUS status;
    PETHREAD t = ReferenceThread(threadHandle, THREAD_QUERY_LIMITED_INFORMATION, &status);
    if (t == nullptr) return status;
    if (exitCode != nullptr) *exitCode = t->Data->exitCode.load();
    ObDereferenceObject(t);
    return STATUS_SUCCESS;
}

NTSTATUS NtQueryThreadId(HANDLE threadHandle, PULONG threadId) {
    NTSTATUS status;
    PETHREAD t = ReferenceThread(threadHandle, 0, &status);
    if (t == nullptr) return status;
    if (threadId != nullptr) *threadId = t->Data->id;
    ObDereferenceObject(t);
    return STATUS_SUCCESS;
}

ULONG NtCurrentThreadId() { return ke::Current().threadId; }
ULONG NtCurrentProcessId() { return ke::CurrentProcess()->Data->id; }

NTSTATUS NtOpenProcess(PHANDLE processHandle, ACCESS_MASK desiredAccess, ULONG processId) {
    if (processHandle == nullptr) return STATUS_INVALID_PARAMETER;
    PEPROCESS p;
    {
        std::lock_guard lock(g_procMutex);
        auto it = TheProcs().find(processId);
        // A terminated process stays in the map while references to it remain, but it can no
        // longer be opened.
        if (it == TheProcs().end() || it->second->Data->terminated.load()) return STATUS_INVALID_CID;
        p = it->second;
        ObReferenceObject(p);
    }
    NTSTATUS status = ObOpenObjectByPointer(p, 0, desiredAccess, processHandle);
    ObDereferenceObject(p);
    return status;
}

NTSTATUS NtQueryWow64Process(HANDLE processHandle, PBOOLEAN isWow64) {
    NTSTATUS status;
    ACCESS_MASK granted = 0;
    PEPROCESS p = ReferenceProcess(processHandle, &granted, &status);
    if (p == nullptr) return status;
    // Either query right is enough. An injected fault gives the same status as a missing right.
    if ((granted & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) == 0 ||
        ke::ShouldFail(sim::FaultSite::Wow64Query, 0)) {
        ObDereferenceObject(p);
        return STATUS_ACCESS_DENIED;
    }
    if (isWow64 != nullptr) *isWow64 = sim::IsWow64(p) ? TRUE : FALSE;
    ObDereferenceObject(p);
    return STATUS_SUCCESS;
}

NTSTATUS NtQueryProcessId(HANDLE processHandle, PULONG processId) {
    NTSTATUS status;
    ACCESS_MASK granted = 0;
    PEPROCESS p = ReferenceProcess(processHandle, &granted, &status);
    if (p == nullptr) return status;
    if (processId != nullptr) *processId = p->Data->id;
    ObDereferenceObject(p);
    return STATUS_SUCCESS;
}
