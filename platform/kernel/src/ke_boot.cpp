// Booting and shutting down the kernel on a machine, quiescing, and time.
// Shutdown leaves the kernel clean for the next boot even when it reports
// leaks: the report is raised only after every piece of state was reset.
#include "ke_internal.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

// Serialises Boot and Shutdown and guards g_options. Readers of g_bus do not take it; they load
// the atomic pointer.
std::mutex g_bootMutex;
// Null while no machine is booted. The bus belongs to the caller of Boot and has to outlive the
// matching Shutdown.
std::atomic<hw::Bus*> g_bus{nullptr};
sim::BootOptions g_options;

// 2024-01-01 00:00 UTC in 100 ns units since 1601-01-01.
constexpr LONGLONG kBootSystemTime = 133485408000000000LL;

const auto g_hostStart = std::chrono::steady_clock::now();

// Reads the machine's clock while one is booted and host time since g_hostStart otherwise, so
// values taken on either side of a boot or shutdown are not comparable.
uint64_t NowNs() {
    if (hw::Bus* bus = g_bus.load()) return bus->GetClock().NowNs();
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - g_hostStart).count());
}

void Append(std::string& report, const char* what, const std::string& items) {
    if (items.empty()) return;
    if (!report.empty()) report += "; ";
    report += what;
    report += ": ";
    report += items;
}

}  // namespace

namespace ke {

std::mutex& SchedLock() {
    static std::mutex m;
    return m;
}

std::condition_variable& IdleCv() {
    static auto* cv = new std::condition_variable;  // outlives static destructors
    return *cv;
}

hw::Bus* BootedBus() { return g_bus.load(); }

namespace {
// Set while the calling thread serves interrupts and DPCs in the clock's
// settle hook (sim::Kernel::ServeInterrupts).
thread_local bool t_serving = false;
}  // namespace

// KeInsertQueueDpc skips waking the DPC host thread when this returns true, so true has to mean
// that the calling thread will drain the queue itself. The caller holds SchedLock.
bool ServedOnThisThreadLocked() {
    if (!InterruptThreadRunningLocked() || !DpcThreadRunningLocked()) return false;
    if (t_serving) return true;
    hw::Bus* bus = g_bus.load();
    if (bus == nullptr || !bus->GetClock().SettlesAfterThisEvent()) return false;
    const ThreadState& ts = Current();
    // The same conditions ServeInterrupts checks on entry. If they differed, it could return
    // without serving a DPC whose wake-up had been skipped.
    return ts.irql == PASSIVE_LEVEL && ts.heldLocks.empty();
}

hw::Bus& RequireBus(const char* service) {
    hw::Bus* bus = g_bus.load();
    if (bus == nullptr) sim::BugCheck(sim::rule::kNoMachine, std::string(service) + " without a booted machine");
    return *bus;
}

}  // namespace ke

namespace sim {

void Kernel::Boot(hw::Bus& bus, const BootOptions& options) {
    std::lock_guard lock(g_bootMutex);
    if (g_bus.load() != nullptr) BugCheck(rule::kKernelState, "Kernel::Boot while a kernel is booted");
    g_options = options;
    ke::ResetDebugCapture();
    ClearFaults();
    g_bus.store(&bus);
    // The DPC thread is up before interrupts are connected to the bus, since interrupt routines
    // queue DPCs. Shutdown stops the two in the opposite order.
    ke::StartDpcThread();
    ke::StartInterrupts(bus, options.interruptStormLimit);
}

void Kernel::Shutdown() {
    // Declared outside the locked block so that the final bug check is raised with g_bootMutex
    // already released.
    std::string report;
    const char* rule = rule::kPoolLeak;
    {
        std::lock_guard lock(g_bootMutex);
        hw::Bus* bus = g_bus.load();
        if (bus == nullptr) return;
        std::string processViews;
        // User processes go first: closing their handles lets drivers clean
        // up while interrupts and DPCs still work.
        auto terminate = [&](const std::function<void()>& f) {
            // A bug check from one process becomes report text, and the remaining processes are
            // still terminated.
            try {
                f();
            } catch (const BugCheckError& e) {
                processViews += (processViews.empty() ? "" : "; ") + e.Detail();
            }
        };
        // The default process lives on: a library's process-wide objects
        // (an event, a thread) were created in it and outlast one boot.
        PEPROCESS keep = DefaultProcess();
        for (PEPROCESS p : ke::UserProcesses())
            if (p != keep) terminate([p] { TerminateProcess(p); });
        // With interrupts stopped first, their routines add no more DPCs while StopDpcThread lets
        // the host thread drain the queue and joins it.
        ke::StopInterrupts(*bus);
        ke::StopDpcThread();

        // The leftovers are collected even when leak checking is off, because taking them also
        // resets state: TakeQueuedDpcs, for one, empties the queue and clears each Inserted flag.
        std::string interrupts = ke::TakeConnectedInterrupts();
        std::string dpcs = ke::TakeQueuedDpcs();
        std::string views = ke::TakeUserViews(nullptr);
        if (!processViews.empty()) views = processViews + (views.empty() ? "" : "; " + views);
        std::string kernelHandles;
        if (size_t n = HandleCount(SystemProcess()); n != 0) {
            kernelHandles = std::to_string(n) + " handle(s)";
            ke::CloseAllHandles(SystemProcess());
        }
        std::string objects;
        for (auto& o : OrphanedObjects()) {
            if (!objects.empty()) objects += ", ";
            objects += o.type + " " + ke::PtrText(o.object) + " (" + std::to_string(o.references) + " reference(s))";
        }
        std::string pool = ke::TakePoolLeaks();
        std::string freedWritten = ke::DrainPoolQuarantine();

        ke::ResetIoSpace();
        ke::ResetLockOrder();
        ClearFaults();
        g_bus.store(nullptr);

        // With the check off the report stays empty and nothing is raised, not even for the bug
        // checks caught during process termination, which travel in views.
        if (g_options.checkLeaksAtShutdown) {
            Append(report, "interrupts still connected", interrupts);
            Append(report, "DPCs still queued", dpcs);
            Append(report, "user views still mapped", views);
            Append(report, "kernel handles still open", kernelHandles);
            Append(report, "objects referenced without a handle", objects);
            Append(report, "pool still allocated", pool);
            Append(report, "freed pool written", freedWritten);
            // The text lists every finding, but the first match here names the rule. A queued DPC
            // plus leaked pool gives kDpcLeftQueued; leaked pool plus written freed pool keeps the
            // initial kPoolLeak.
            if (!interrupts.empty())
                rule = rule::kInterruptLeftConnected;
            else if (!dpcs.empty())
                rule = rule::kDpcLeftQueued;
            else if (!views.empty())
                rule = rule::kUserMappingLeak;
            else if (!objects.empty() || !kernelHandles.empty())
                rule = rule::kObjectReferenceLeak;
            else if (pool.empty() && !freedWritten.empty())
                rule = rule::kPoolModifiedAfterFree;
        }
    }
    if (!report.empty()) BugCheck(rule, "at shutdown: " + report);
}

bool Kernel::Booted() { return g_bus.load() != nullptr; }

hw::Bus& Kernel::Bus() { return ke::RequireBus("Kernel::Bus"); }
hw::Clock& Kernel::Clock() { return ke::RequireBus("Kernel::Clock").GetClock(); }

void Kernel::ServeInterrupts() {
    if (g_bus.load() == nullptr) return;
    const ke::ThreadState& ts = ke::Current();
    // RunOne ends by releasing the thread's locks and setting PASSIVE_LEVEL, so serving from a
    // raised or lock-holding thread would destroy the caller's state.
    if (ts.irql > PASSIVE_LEVEL || !ts.heldLocks.empty()) return;
    ProcessScope system(SystemProcess());
    struct Serving {
        // Keeps the previous value, so a nested call does not clear the flag while the outer one
        // is still serving.
        bool outer = ke::t_serving;
        Serving() { ke::t_serving = true; }
        ~Serving() { ke::t_serving = outer; }
    } serving;
    std::unique_lock lock(ke::SchedLock());
    for (;;) {
        // Checked again on each pass, because RunQueuedDpcLocked drops the lock while a routine
        // runs and a shutdown may begin meanwhile.
        if (!ke::InterruptThreadRunningLocked() || !ke::DpcThreadRunningLocked()) return;
        // Interrupt routines before the DPCs they queue.
        if (ke::ServeInterruptLocked(lock) || ke::RunQueuedDpcLocked(lock)) continue;
        if (ke::DpcIdleLocked() && ke::InterruptsIdleLocked()) return;
        ke::IdleCv().wait(lock);  // a kernel thread is serving: look again when it is done
    }
}

// Returns false if work is still pending when the time-out, measured in host time, expires. True
// describes the moment of the check; another thread may queue work right afterwards.
bool Kernel::Quiesce(std::chrono::milliseconds timeout) {
    if (g_bus.load() == nullptr) return true;
    std::unique_lock lock(ke::SchedLock());
    return ke::IdleCv().wait_for(lock, timeout, [] { return ke::DpcIdleLocked() && ke::InterruptsIdleLocked(); });
}

}  // namespace sim

// ---------------------------------------------------------------------------
// Time.

void KeStallExecutionProcessor(ULONG microseconds) {
    if (hw::Bus* bus = g_bus.load()) {
        // Widened before multiplying: 5,000,000 microseconds is 5,000,000,000 ns, which no longer
        // fits in 32 bits.
        bus->GetClock().Stall(uint64_t{microseconds} * 1000);
        return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE waitMode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    (void)alertable;
    KIRQL irql = KeGetCurrentIrql();
    if (irql > APC_LEVEL)
        sim::BugCheck(sim::rule::kWaitAtRaisedIrql, "KeDelayExecutionThread at IRQL " + std::to_string(irql));
    if (sim::SpinLocksHeld() != 0)
        sim::BugCheck(sim::rule::kWaitUnderSpinLock, "KeDelayExecutionThread while holding " +
                                                         std::to_string(sim::SpinLocksHeld()) + " spin lock(s)");
    bool userWait = waitMode == UserMode;
    // Termination is checked before and after the sleep, so a request arriving in between takes
    // effect once the sleep ends.
    if (userWait) ke::CheckTermination();
    if (interval == nullptr) return STATUS_INVALID_PARAMETER;
    uint64_t ns;
    // Zero or negative is a relative delay in 100 ns units: -10,000 becomes 1,000,000 ns, or 1 ms.
    // Positive is an absolute system time, and one already past gives no delay.
    if (interval->QuadPart <= 0) {
        ns = static_cast<uint64_t>(-interval->QuadPart) * 100;
    } else {
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        ns = interval->QuadPart > now.QuadPart ? static_cast<uint64_t>(interval->QuadPart - now.QuadPart) * 100 : 0;
    }
    if (hw::Bus* bus = g_bus.load())
        bus->GetClock().Sleep(ns);
    else
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    if (userWait) ke::CheckTermination();
    return STATUS_SUCCESS;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
    // Ten million ticks a second matches the division by 100 below: 2,500,000 ns reads as 25,000
    // ticks, or 2.5 ms.
    if (performanceFrequency != nullptr) performanceFrequency->QuadPart = 10'000'000;
    return LARGE_INTEGER{static_cast<LONGLONG>(NowNs() / 100)};
}

void KeQuerySystemTime(PLARGE_INTEGER currentTime) {
    // One second on the clock adds 10,000,000 units to the base. Absolute time-outs in
    // KeDelayExecutionThread and KeWaitForSingleObject are measured against this value.
    currentTime->QuadPart = kBootSystemTime + static_cast<LONGLONG>(NowNs() / 100);
}

ULONGLONG KeQueryInterruptTime() { return NowNs() / 100; }
