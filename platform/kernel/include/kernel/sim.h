// The simulated machine's control surface: booting the kernel on a bus,
// simulated processes, the verifier (bugcheck handling, leak and removal
// checks), fault injection, captured debug output, interrupt records and
// quiescing. For tests, the rig and the other kernel parts; drivers never
// include this.
#pragma once

#include <kernel/hardware.h>
#include <kernel/ke.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// ---------------------------------------------------------------------------
// Kernel boot.
//
// Exactly one kernel is booted per host process at a time. Booting starts the
// DPC and interrupt host threads (both belong to the System process) and makes
// the kernel the bus's interrupt sink. Pool, objects, processes, events and
// the registry work without a booted kernel; DPCs run, interrupts connect and
// register/port cycles reach hardware only while booted.

struct BootOptions {
    // Check for pool blocks, user mappings, connected interrupts, queued DPCs
    // and orphaned object references at shutdown and bugcheck
    // ("LEAK_AT_SHUTDOWN" family of rules) when any is left.
    bool checkLeaksAtShutdown = true;
    // Consecutive re-entries of a level-triggered line before it is masked
    // and an interrupt storm is recorded.
    uint32_t interruptStormLimit = 10000;
};

class Kernel {
public:
    // Bugchecks when a kernel is already booted.
    static void Boot(hw::Bus& bus, const BootOptions& options = {});
    // Terminates every user process except the default one (closing their
    // handles while the kernel still runs), detaches from the bus, stops the
    // interrupt thread, runs the DPCs that are still queued and joins the
    // threads; then collects what was left behind (connected interrupts,
    // queued DPCs, user views in any process, kernel handles still open,
    // objects referenced without a handle, pool blocks), resets the kernel's
    // tracking so the next Boot starts clean, and only then raises the leak
    // report (if any). The default process and its handles, and the
    // registry, persist across boots as they would on one machine. No-op
    // when not booted.
    static void Shutdown();
    static bool Booted();
    // The booted machine; bugcheck when not booted.
    static hw::Bus& Bus();
    static hw::Clock& Clock();
    // Waits (host time) until no interrupt line needs service, the DPC queue
    // is empty and neither kernel thread is busy. False on time-out.
    static bool Quiesce(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Interrupts on time: lets the interrupt routines pending now, and the
    // DPCs they queue, run before the caller moves virtual time on (the
    // virtual clock's settle hook). Returns at once when nothing is pending,
    // when the kernel is not booted or its threads stop, and when the caller
    // runs above PASSIVE_LEVEL or holds a spin lock: an interrupt routine
    // itself, a DPC, or a driver path that busy-waits under its lock, which
    // an interrupt could not preempt on one processor either. The caller
    // serves what is pending itself, in the System process, as a processor
    // takes an interrupt in whatever thread it runs; it waits only while the
    // interrupt or DPC thread is serving.
    static void ServeInterrupts();
};

// RAII boot for fixtures.
class BootedKernel {
public:
    explicit BootedKernel(hw::Bus& bus, const BootOptions& options = {}) { Kernel::Boot(bus, options); }
    ~BootedKernel() noexcept(false) { Kernel::Shutdown(); }
    BootedKernel(const BootedKernel&) = delete;
    BootedKernel& operator=(const BootedKernel&) = delete;
};

// Vector and IRQL of a machine interrupt line, as the PnP manager puts them
// into translated resources and IoConnectInterrupt expects them.
constexpr ULONG kVectorBase = 0x30;
constexpr ULONG VectorForLine(uint32_t line) { return kVectorBase + line; }
constexpr std::optional<uint32_t> LineForVector(ULONG vector) {
    if (vector < kVectorBase) return std::nullopt;
    return vector - kVectorBase;
}
constexpr KIRQL IrqlForLine(uint32_t line) { return static_cast<KIRQL>(3 + line % 10); }

// ---------------------------------------------------------------------------
// The simulated system.
//
// A 64-bit build is always a 64-bit system. A 32-bit (i386) build simulates
// either a 64-bit system, on which its processes are 32-bit processes under
// WOW64 and the driver is the 64-bit one, or a 32-bit system with a driver
// built for it. The system is settled on first query, from the provider
// when one is registered (the machine library's reads the rack's
// [machine] table), and kept for the life of the process.

enum class SystemKind : uint8_t { X64, X86 };
SystemKind System();
// Registered before anything asks (the machine library does it at load).
void SetSystemProvider(SystemKind (*provider)());

// ---------------------------------------------------------------------------
// Simulated processes.
//
// Every host thread belongs to one process: threads that the kernel did not
// create (the test runner, application threads) belong to the default user
// process unless a ProcessScope says otherwise; kernel threads belong to the
// System process. Handle tables and user mappings are per process.

PEPROCESS SystemProcess();
// The default user process (created on first use; lives as long as the
// host process).
PEPROCESS DefaultProcess();
// A new user process. The caller owns its creation reference, which
// TerminateProcess drops: do not use the pointer after TerminateProcess
// unless you took a reference of your own. Shutdown terminates every such
// process that is still alive.
PEPROCESS CreateProcess(const std::string& name, bool wow64 = false);
// Closes every handle the process holds (running as that process, so close
// hooks see it), then reports user views still mapped into it
// ("USER_MAPPING_LEAK"), unmaps them, signals the process object and drops
// the creation reference. Once per process; not for the System or default
// process.
void TerminateProcess(PEPROCESS process);
PEPROCESS LookupProcess(ULONG processId);  // no reference taken; null if none
ULONG ProcessId(PEPROCESS process);
std::string ProcessName(PEPROCESS process);
// A user process is under WOW64 when it says so (SetWow64, CreateProcess)
// or when it is a 32-bit process on a 64-bit system, which every user
// process of a 32-bit build on one is.
bool IsWow64(PEPROCESS process);
void SetWow64(PEPROCESS process, bool wow64);
size_t HandleCount(PEPROCESS process);
// User views currently mapped into the process.
size_t UserMappingCount(PEPROCESS process);
// Threads waiting on a dispatcher object (an event, a thread) right now.
size_t WaitersOf(const void* object);

// Runs the current host thread as `process` until destroyed (nests).
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    PEPROCESS m_Previous;
};

// A host thread that belongs to the System process and starts at
// PASSIVE_LEVEL (the PnP manager's worker, the rig's helpers). Joined by the
// destructor.
class SystemThread {
public:
    SystemThread(std::string name, std::function<void()> body);
    ~SystemThread();
    SystemThread(const SystemThread&) = delete;
    SystemThread& operator=(const SystemThread&) = delete;
    void Join();

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

// ---------------------------------------------------------------------------
// Bugchecks and the verifier.
//
// Every rule violation goes through BugCheck. By default it prints
// "*** BUGCHECK: <rule>: <detail>" to standard error and aborts. While a
// BugCheckTrap exists (process-wide), violations are recorded and
// BugCheckError is thrown instead, on whichever thread found it; the kernel's
// own threads catch it around each DPC and ISR, restore their IRQL and
// release the spin locks the routine left held, and carry on.

namespace rule {
inline constexpr const char* kIrqlRaiseBelowCurrent = "IRQL_RAISE_BELOW_CURRENT";
inline constexpr const char* kIrqlLowerAboveCurrent = "IRQL_LOWER_ABOVE_CURRENT";
inline constexpr const char* kIrqlTooHigh = "IRQL_TOO_HIGH";  // a service called above its maximum IRQL
inline constexpr const char* kIrqlTooLow = "IRQL_TOO_LOW";    // an AtDpcLevel form called below DISPATCH_LEVEL
inline constexpr const char* kUserMemoryAtRaisedIrql = "USER_MEMORY_AT_RAISED_IRQL";
inline constexpr const char* kUserMemoryUnderSpinLock = "USER_MEMORY_UNDER_SPIN_LOCK";
inline constexpr const char* kSpinLockAlreadyOwned = "SPIN_LOCK_ALREADY_OWNED";
inline constexpr const char* kSpinLockNotOwned = "SPIN_LOCK_NOT_OWNED";
inline constexpr const char* kLockOrder = "LOCK_ORDER_VIOLATION";
inline constexpr const char* kWaitAtRaisedIrql = "WAIT_AT_RAISED_IRQL";
inline constexpr const char* kIrqlChangedByDpc = "IRQL_CHANGED_BY_DPC";
inline constexpr const char* kIrqlChangedByIsr = "IRQL_CHANGED_BY_ISR";
inline constexpr const char* kIrqlChangedByDispatch = "IRQL_CHANGED_BY_DISPATCH";  // checked by the I/O manager
inline constexpr const char* kSpinLockHeldOnReturn = "SPIN_LOCK_HELD_ON_RETURN";
inline constexpr const char* kPoolDoubleFree = "POOL_DOUBLE_FREE";
inline constexpr const char* kPoolBadTag = "POOL_FREED_WITH_WRONG_TAG";
inline constexpr const char* kPoolBadPointer = "POOL_BAD_POINTER";
inline constexpr const char* kPoolFreedInUse = "POOL_FREED_WHILE_IN_USE";  // queued DPC, connected ISR, user view
inline constexpr const char* kPoolLeak = "POOL_LEAK";
inline constexpr const char* kDpcLeftQueued = "DPC_LEFT_QUEUED";
inline constexpr const char* kDpcReinitialisedWhileQueued = "DPC_REINITIALISED_WHILE_QUEUED";
inline constexpr const char* kInterruptLeftConnected = "INTERRUPT_LEFT_CONNECTED";
inline constexpr const char* kInterruptNotConnected = "INTERRUPT_NOT_CONNECTED";
inline constexpr const char* kUserMappingLeak = "USER_MAPPING_LEAK";
inline constexpr const char* kUserMappingWrongProcess = "USER_MAPPING_WRONG_PROCESS";
inline constexpr const char* kUserMappingNotFound = "USER_MAPPING_NOT_FOUND";
inline constexpr const char* kMdlFreedWhileMapped = "MDL_FREED_WHILE_MAPPED";
inline constexpr const char* kMdlNotNonPaged = "MDL_NOT_NONPAGED_POOL";
inline constexpr const char* kObjectReferenceLeak = "OBJECT_REFERENCE_LEAK";
inline constexpr const char* kInvalidObject = "INVALID_OBJECT_REFERENCE";
inline constexpr const char* kRegisterOutsideIoSpace = "REGISTER_ACCESS_OUTSIDE_IO_SPACE";
inline constexpr const char* kNoMachine = "NO_BOOTED_MACHINE";
inline constexpr const char* kBadIoUnmap = "BAD_IO_SPACE_UNMAP";
inline constexpr const char* kKeBugCheck = "KE_BUGCHECK";  // KeBugCheckEx
inline constexpr const char* kIrqlLoweredUnderSpinLock = "IRQL_LOWERED_UNDER_SPIN_LOCK";  // below DISPATCH_LEVEL
inline constexpr const char* kWaitUnderSpinLock = "WAIT_UNDER_SPIN_LOCK";  // a wait that may block, lock held
inline constexpr const char* kPoolModifiedAfterFree = "POOL_MODIFIED_AFTER_FREE";  // freed fill pattern changed
// A load or store that touched the pages of a freed block (stops the process:
// it is found by a fault, not by a call).
inline constexpr const char* kPoolAccessAfterFree = "POOL_ACCESS_AFTER_FREE";
inline constexpr const char* kKernelState = "KERNEL_STATE";  // boot twice, misuse of sim:: API
}  // namespace rule

struct Violation {
    std::string rule;
    std::string detail;
};

class BugCheckError : public std::runtime_error {
public:
    BugCheckError(std::string rule, std::string detail);
    const std::string& Rule() const { return m_Rule; }
    const std::string& Detail() const { return m_Detail; }

private:
    std::string m_Rule;
    std::string m_Detail;
};

[[noreturn]] void BugCheck(const std::string& rule, const std::string& detail);

// While alive, BugCheck records and throws instead of aborting. Nesting is
// allowed; records are shared.
class BugCheckTrap {
public:
    BugCheckTrap();
    ~BugCheckTrap();
    BugCheckTrap(const BugCheckTrap&) = delete;
    BugCheckTrap& operator=(const BugCheckTrap&) = delete;
    // Violations recorded since this trap was created.
    std::vector<Violation> Violations() const;
    bool Tripped(const std::string& rule) const;

private:
    size_t m_First;
};

// For the I/O manager around dispatch routines (and anything similar): take
// the state before the call, check it after. Bugchecks with `rule` when the
// IRQL differs, kSpinLockHeldOnReturn when the routine left a spin lock held.
struct CallState {
    KIRQL irql;
    size_t locksHeld;
};
CallState CaptureCallState();
void CheckCallState(const CallState& before, const char* rule, const std::string& what);

// Number of spin locks the current thread holds.
size_t SpinLocksHeld();

// ---------------------------------------------------------------------------
// Pool usage and leak checks.

struct PoolTagUsage {
    ULONG tag = 0;
    size_t blocks = 0;
    size_t bytes = 0;
};
struct PoolSnapshotData {
    std::map<ULONG, PoolTagUsage> byTag;
    size_t blocks = 0;
    size_t bytes = 0;
};
PoolSnapshotData PoolSnapshot();
// Outstanding blocks with this tag (0 = every tag).
size_t PoolBlocks(ULONG tag);
// Bugcheck kPoolLeak when a block with this tag (0 = any) is still allocated;
// `when` goes into the detail ("device removal", "driver unload").
void CheckNoLeaks(ULONG tag, const std::string& when = "leak check");
std::string TagText(ULONG tag);  // "New " etc.
bool IsPoolAddress(const volatile void* address);
// Freed blocks wait in a quarantine before their memory is handed out again;
// when a block leaves it, its fill pattern is checked (kPoolModifiedAfterFree
// when something stored into it after the free). Drains the quarantine now.
void CheckFreedPool();

// ---------------------------------------------------------------------------
// Kernel space beyond the pool.
//
// The probe of caller addresses refuses the pool, I/O space, the kernel heap
// and the writable data of every kernel image. The kernel registers its own
// image; the I/O manager registers each driver's image when it loads it (by
// its entry point); the framework registers itself.

// Makes the writable data of the loaded image that contains `anyAddress`
// kernel space. Repeats are harmless.
void RegisterKernelImage(const void* anyAddress);
// [begin, end) lies (partly) in the kernel heap or a kernel image's data.
bool IsKernelSpace(const volatile void* address, size_t length = 1);
// Kernel-heap memory for kernel-side records that are not objects (the
// framework's driver instances): zeroed, 16-byte aligned; null when full.
void* KernelHeapAllocate(size_t bytes);
void KernelHeapFree(void* block);

// User views of pool blocks with this tag (0 = any), in every process.
size_t UserMappings(ULONG tag);
void CheckNoUserMappings(ULONG tag, const std::string& when = "leak check");

// At device removal: waits up to `drain` (host time) for DPCs whose KDPC or
// context lies in [begin, begin + size) to run, then bugchecks
// kDpcLeftQueued if any is still queued and kInterruptLeftConnected if an
// interrupt whose service context or spin lock lies in the range is still
// connected.
void CheckDeviceRemoval(const void* begin, size_t size, const std::string& what,
                        std::chrono::milliseconds drain = std::chrono::seconds(5));
size_t ConnectedInterrupts();
size_t QueuedDpcs();

// Objects that no handle names any more but that are still referenced
// (kernel-held process and thread objects excepted): references someone took
// and never dropped.
struct OrphanedObject {
    PVOID object;
    std::string type;
    LONG_PTR references;
};
std::vector<OrphanedObject> OrphanedObjects();
void CheckNoOrphanedObjects(const std::string& when = "leak check");

// ---------------------------------------------------------------------------
// Fault injection. Counting starts when the fault is armed; only calls that
// match the tag (0 = any) count.

// IoSpaceMapping: MmMapIoSpace answers null. ObjectCreation: ObCreateObject
// fails with STATUS_INSUFFICIENT_RESOURCES. HandleInsertion: a new handle
// (open, create, duplicate) fails with STATUS_INSUFFICIENT_RESOURCES.
// Wow64Query: NtQueryWow64Process (IsWow64Process) fails with
// STATUS_ACCESS_DENIED.
enum class FaultSite {
    PoolAllocation,
    UserMapping,
    InterruptConnection,
    IoSpaceMapping,
    ObjectCreation,
    HandleInsertion,
    Wow64Query,
};

// Fail exactly the n-th matching call from now (n >= 1), once.
void FailNth(FaultSite site, uint64_t n, ULONG tag = 0);
// Fail each matching call with probability `percent` / 100, from a seeded
// generator (deterministic for a given sequence of calls).
void FailRandomly(FaultSite site, uint32_t seed, double percent, ULONG tag = 0);
void ClearFaults();
// Calls seen and failures injected at the site since it was last armed.
uint64_t FaultCalls(FaultSite site);
uint64_t FaultsInjected(FaultSite site);

// RAII: arms FailNth in the constructor, clears that site in the destructor.
class FaultScope {
public:
    FaultScope(FaultSite site, uint64_t n, ULONG tag = 0);
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;

private:
    FaultSite m_Site;
};

// ---------------------------------------------------------------------------
// Captured debug output.

// Every DbgPrint text since the last clear, concatenated.
std::string DebugOutput();
// The same split at line ends (a trailing partial line is included).
std::vector<std::string> DebugLines();
void ClearDebugOutput();
uint64_t BreakpointCount();
void ResetBreakpointCount();

// ---------------------------------------------------------------------------
// Interrupt records.

struct InterruptStorm {
    uint32_t line = 0;
    uint64_t reentries = 0;
    uint64_t atNs = 0;  // virtual time when the line was masked
};
struct LineStats {
    uint64_t isrCalls = 0;     // ISR invocations
    uint64_t claimed = 0;      // rounds in which an ISR returned TRUE
    uint64_t unclaimed = 0;    // rounds with the line asserted and no ISR claiming
    uint64_t storms = 0;
    bool masked = false;       // masked until the level changes
};
std::vector<InterruptStorm> InterruptStorms();
void ClearInterruptRecords();
LineStats InterruptLineStats(uint32_t line);

// ---------------------------------------------------------------------------
// Registry (test and rig side). Paths are full key paths such as
// \Registry\Machine\System\CurrentControlSet\Services\qedrix\Parameters;
// names compare case-insensitively. Missing keys are created.

void RegistrySetDword(const std::string& keyPath, const std::string& valueName, uint32_t value);
void RegistrySetString(const std::string& keyPath, const std::string& valueName, const std::string& value);
std::optional<uint32_t> RegistryGetDword(const std::string& keyPath, const std::string& valueName);
std::optional<std::string> RegistryGetString(const std::string& keyPath, const std::string& valueName);
bool RegistryKeyExists(const std::string& keyPath);
// Deletes the key and its subkeys (no-op when missing).
void RegistryDeleteKey(const std::string& keyPath);
void RegistryClear();

// UTF-16 helpers for code that builds UNICODE_STRINGs from text.
std::u16string Widen(const std::string& text);
std::string Narrow(const std::u16string& text);
std::string Narrow(PCUNICODE_STRING text);

// ---------------------------------------------------------------------------
// Layout and contention, for tests that need to see them.

// Where the I/O space starts inside a reservation of IoSpaceReservation(size)
// bytes at `reservation`: a range of `size` bytes in which no address has a
// low 32-bit half below 64 KiB (zero, or what could be a port number).
size_t IoSpaceReservation(size_t size);
uintptr_t IoSpaceStart(uintptr_t reservation, size_t size);

// Threads spinning on the lock right now, waiting for its holder. A test
// arranges "B is blocked on the lock A holds" with this instead of hoping
// the scheduler ran B in time.
size_t SpinLockWaiters(const KSPIN_LOCK* lock);

}  // namespace sim
