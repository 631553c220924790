// Every verifier rule of the kernel core, each tripped by a small faulty
// fixture, and fault injection of pool allocations.
#include "fake_machine.h"

#include <kernel/services.h>
#include <wdm.h>

#include <sys/mman.h>

#include <functional>
#include <thread>

namespace {

using kctest::BootedTest;

// Most of this is a table of small fixtures, each paired with the rule it must break. The
// parameterised test runs one fixture under a BugCheckTrap, catches the BugCheckError that a
// violation may throw, waits for the kernel to become quiet and compares the first recorded
// violation with the expected rule. Because the exception can leave a fixture midway, locks, IRQL
// and pool blocks are restored by destructors of objects declared before the faulty call. Separate
// tests follow for waits under a lock at passive level, loads from freed pool, injected allocation
// failures and leak reports at shutdown.
constexpr ULONG kTag = MakePoolTag('T', 'v', 'f', 'y');

// Releases a spin lock when the fixture unwinds after the violation.
struct Held {
    KSPIN_LOCK& lock;
    KIRQL old;
    // Acquiring raises to DISPATCH_LEVEL and keeps the previous IRQL for the release. If the
    // acquire throws, the destructor does not run, so a lock that was not obtained is not
    // released.
    explicit Held(KSPIN_LOCK& l) : lock(l) { KeAcquireSpinLock(&lock, &old); }
    ~Held() { KeReleaseSpinLock(&lock, old); }
};

// Holds the thread at a raised IRQL for a scope and restores the old level on the way out, also
// when an exception passes through.
struct AtIrql {
    KIRQL old;
    explicit AtIrql(KIRQL irql) { KeRaiseIrql(irql, &old); }
    ~AtIrql() { KeLowerIrql(old); }
};

// A store the address sanitizer does not see, as a driver's stale pointer
// into recycled memory would be in a build without it.
__attribute__((no_sanitize_address, noinline)) void StaleStore(void* freed, size_t offset) {
    // Volatile keeps the compiler from dropping a store whose result nothing in the program reads.
    static_cast<volatile UCHAR*>(freed)[offset] = 0x42;
}

// Runs one DPC to completion. The KDPC is static and initialised again on each call, which is
// allowed only once it has left the queue, so Quiesce has to succeed before returning.
void QueueAndRun(PKDEFERRED_ROUTINE routine) {
    static KDPC dpc;
    KeInitializeDpc(&dpc, routine, nullptr);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    ASSERT_TRUE(sim::Kernel::Quiesce());
}

// The name also becomes the test's suffix through CaseName, so two names must still differ after
// their punctuation is replaced.
struct RuleCase {
    const char* name;
    const char* rule;
    std::function<void(kctest::FakeBus&)> fixture;
};

const RuleCase kCases[] = {
    {"raise below current", sim::rule::kIrqlRaiseBelowCurrent,
     [](kctest::FakeBus&) {
         AtIrql at(DISPATCH_LEVEL);
         KIRQL old;
         // The thread is at DISPATCH_LEVEL (2), so "raising" to APC_LEVEL (1) would in fact lower
         // it.
         KeRaiseIrql(APC_LEVEL, &old);
     }},
    {"lower above current", sim::rule::kIrqlLowerAboveCurrent, [](kctest::FakeBus&) { KeLowerIrql(DISPATCH_LEVEL); }},
    {"user store at dispatch", sim::rule::kUserMemoryAtRaisedIrql,
     [](kctest::FakeBus&) {
         int v = 0;
         // The address of v is a valid user range, which leaves the IRQL as the only thing wrong
         // with the copy.
         AtIrql at(DISPATCH_LEVEL);
         (void)MmCopyToUser(&v, &v, sizeof v);
     }},
    {"user load under a spin lock", sim::rule::kUserMemoryUnderSpinLock,
     [](kctest::FakeBus&) {
         // The lock, not the raised IRQL that comes with it, is reported.
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         Held h(lock);
         int v = 0;
         (void)MmCopyFromUser(&v, &v, sizeof v);
     }},
    {"IRQL lowered to passive under a spin lock", sim::rule::kIrqlLoweredUnderSpinLock,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         Held h(lock);
         KeLowerIrql(PASSIVE_LEVEL);
     }},
    {"spin lock taken at DPC level from passive", sim::rule::kIrqlTooLow,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // The DPC-level variant does not raise the IRQL itself. It relies on the caller being at
         // DISPATCH_LEVEL already, and this thread is at PASSIVE_LEVEL.
         KeAcquireSpinLockAtDpcLevel(&lock);
     }},
    {"spin lock released from DPC level at passive", sim::rule::kIrqlTooLow,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // The lock is not held either, yet the expected first violation is the IRQL, so that
         // check has to come before the ownership check.
         KeReleaseSpinLockFromDpcLevel(&lock);
     }},
    {"spin lock acquired twice", sim::rule::kSpinLockAlreadyOwned,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         Held h(lock);
         // The first acquire has already raised the thread to DISPATCH_LEVEL, so the DPC-level
         // call is right about the IRQL and only the double ownership is wrong.
         KeAcquireSpinLockAtDpcLevel(&lock);
     }},
    {"spin lock released while free", sim::rule::kSpinLockNotOwned,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
     }},
    {"spin lock released by another thread", sim::rule::kSpinLockNotOwned,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         Held h(lock);
         std::thread([&] {
             // The exception must be caught inside the thread, since one that escapes a
             // std::thread function terminates the process. The join comes before h is destroyed,
             // so the owner releases the lock after the foreign attempt has ended.
             try {
                 KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
             } catch (const sim::BugCheckError&) {
             }
         }).join();
     }},
    {"queue lock taken before register lock after the reverse", sim::rule::kLockOrder,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK regLock, queueLock;
         KeInitializeSpinLock(&regLock);
         KeInitializeSpinLock(&queueLock);
         {
             // This nested pair establishes the order, register lock first and queue lock second.
             // Both are free again when the block ends, so what trips later is the order and not
             // ownership.
             Held r(regLock);
             Held q(queueLock);  // allowed: queue lock inside register lock
         }
         Held q(queueLock);
         // If this constructor throws, r was never built and only q is released during unwinding.
         Held r(regLock);  // the reverse
     }},
    {"wait at dispatch", sim::rule::kWaitAtRaisedIrql,
     [](kctest::FakeBus&) {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         // A negative time is relative and counts units of 100 ns, so -10 is a wait of one
         // microsecond. Being nonzero, it may block.
         LARGE_INTEGER t{-10};
         AtIrql at(DISPATCH_LEVEL);
         KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
     }},
    {"sleep under a spin lock", sim::rule::kWaitAtRaisedIrql,
     [](kctest::FakeBus&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         Held h(lock);
         LARGE_INTEGER t{-10};
         // The lock brought the thread to DISPATCH_LEVEL, so the raised IRQL is what gets
         // reported. The rule for waiting under a lock shows up only at PASSIVE_LEVEL, as in
         // WaitRule below.
         KeDelayExecutionThread(KernelMode, FALSE, &t);
     }},
    {"event set from device IRQL", sim::rule::kIrqlTooHigh,
     [](kctest::FakeBus&) {
         KEVENT e;
         KeInitializeEvent(&e, NotificationEvent, FALSE);
         // A device line's IRQL lies above DISPATCH_LEVEL, the highest level at which KeSetEvent
         // may be called.
         AtIrql at(sim::IrqlForLine(5));
         KeSetEvent(&e, 0, FALSE);
     }},
    {"DPC returns at another IRQL", sim::rule::kIrqlChangedByDpc,
     [](kctest::FakeBus&) {
         // A DPC is entered at DISPATCH_LEVEL. It holds no lock when it lowers the IRQL, so the
         // mismatch is found on return.
         QueueAndRun([](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); });
     }},
    {"DPC returns holding a spin lock", sim::rule::kSpinLockHeldOnReturn,
     [](kctest::FakeBus&) {
         QueueAndRun([](PKDPC, PVOID, PVOID, PVOID) {
             static KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             // The DPC-level acquire is correct inside a DPC. The fault is returning without the
             // matching release.
             KeAcquireSpinLockAtDpcLevel(&lock);
         });
     }},
    {"ISR returns at another IRQL", sim::rule::kIrqlChangedByIsr,
     [](kctest::FakeBus& bus) {
         PKINTERRUPT k = nullptr;
         auto isr = [](PKINTERRUPT, PVOID ctx) -> BOOLEAN {
             KIRQL old;
             KeRaiseIrql(HIGH_LEVEL, &old);  // and never lowers again
             // The interrupt is level sensitive, so the line has to drop here or the ISR would be
             // due again as soon as it returned.
             static_cast<kctest::FakeBus*>(ctx)->SetLine(9, false);
             return TRUE;
         };
         ASSERT_EQ(IoConnectInterrupt(&k, isr, &bus, nullptr, sim::VectorForLine(9), sim::IrqlForLine(9),
                                      sim::IrqlForLine(9), LevelSensitive, FALSE, 1, FALSE),
                   STATUS_SUCCESS);
         // Raising the line makes the ISR run outside this call. Quiesce waits for it, so the
         // interrupt is not disconnected before the violation has happened.
         bus.SetLine(9, true);
         ASSERT_TRUE(sim::Kernel::Quiesce());
         IoDisconnectInterrupt(k);
     }},
    {"pool freed twice", sim::rule::kPoolDoubleFree,
     [](kctest::FakeBus&) {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
         ExFreePoolWithTag(p, kTag);
         ExFreePoolWithTag(p, kTag);
     }},
    {"pool freed with another tag", sim::rule::kPoolBadTag,
     [](kctest::FakeBus&) {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
         // Declared before the wrong free so that it also runs on unwinding. The refused call
         // leaves the block allocated, and this destructor gives it back under its real tag.
         struct Free {
             void* p;
             ~Free() { ExFreePoolWithTag(p, kTag); }
         } f{p};
         ExFreePoolWithTag(p, MakePoolTag('O', 't', 'h', 'r'));
     }},
    {"freeing what is not pool", sim::rule::kPoolBadPointer,
     [](kctest::FakeBus&) {
         int notPool = 0;
         ExFreePool(&notPool);
     }},
    {"pool freed with its DPC still queued", sim::rule::kPoolFreedInUse,
     [](kctest::FakeBus&) {
         auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), kTag));
         KeInitializeDpc(dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         // Keep the DPC thread busy so the DPC stays queued.
         static std::atomic<bool> release{false};
         static KDPC blocker;
         // The flag is static and may still be true from an earlier run, so it is reset before the
         // blocker is queued. Otherwise the blocker would return at once.
         release = false;
         KeInitializeDpc(&blocker, [](PKDPC, PVOID, PVOID, PVOID) {
             while (!release) std::this_thread::yield();
         }, nullptr);
         // The blocker has to go in first. It then occupies the DPC thread and the second DPC
         // stays in the queue.
         KeInsertQueueDpc(&blocker, nullptr, nullptr);
         KeInsertQueueDpc(dpc, nullptr, nullptr);
         struct Cleanup {
             PKDPC dpc;
             ~Cleanup() {
                 // The order matters: the DPC leaves the queue while the blocker still holds the
                 // thread, then the blocker may finish, and only then is the block freed.
                 // Releasing first would let the DPC run from memory about to be freed.
                 KeRemoveQueueDpc(dpc);
                 release = true;
                 ExFreePoolWithTag(dpc, kTag);
             }
         } cleanup{dpc};
         ExFreePoolWithTag(dpc, kTag);
     }},
    {"DPC reinitialised while queued", sim::rule::kDpcReinitialisedWhileQueued,
     [](kctest::FakeBus&) {
         static KDPC dpc;
         KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         // The blocker holds the DPC thread, so `dpc` stays queued behind it.
         static std::atomic<bool> release{false};
         static KDPC blocker;
         release = false;
         KeInitializeDpc(&blocker, [](PKDPC, PVOID, PVOID, PVOID) {
             while (!release) std::this_thread::yield();
         }, nullptr);
         KeInsertQueueDpc(&blocker, nullptr, nullptr);
         KeInsertQueueDpc(&dpc, nullptr, nullptr);
         struct Cleanup {
             ~Cleanup() {
                 // Taken off the queue before the blocker is let go, so the DPC does not run at
                 // all.
                 KeRemoveQueueDpc(&dpc);
                 release = true;
             }
         } cleanup;
         KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
     }},
    {"freed pool written through a stale pointer", sim::rule::kPoolModifiedAfterFree,
     [](kctest::FakeBus&) {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 48, kTag);
         ExFreePoolWithTag(p, kTag);
         // Offset 17 lies inside the 48-byte block. The store itself goes unreported, and the
         // damage comes to light when CheckFreedPool examines the freed blocks.
         StaleStore(p, 17);
         sim::CheckFreedPool();
     }},
    {"pool leaked under the driver's tag", sim::rule::kPoolLeak,
     [](kctest::FakeBus&) {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 10, kTag);
         struct Free {
             void* p;
             ~Free() { ExFreePoolWithTag(p, kTag); }
         } f{p};
         // The count is the requested 10 bytes, without any rounding by the allocator.
         EXPECT_EQ(sim::PoolSnapshot().byTag[kTag].bytes, 10u);
         sim::CheckNoLeaks(kTag, "driver unload");
     }},
    {"interrupt left connected at device removal", sim::rule::kInterruptLeftConnected,
     [](kctest::FakeBus&) {
         static int device;
         PKINTERRUPT k = nullptr;
         // The service context is &device, the same address that is passed to CheckDeviceRemoval.
         // That is what ties this interrupt to the device being removed.
         ASSERT_EQ(IoConnectInterrupt(&k, [](PKINTERRUPT, PVOID) -> BOOLEAN { return FALSE; }, &device, nullptr,
                                      sim::VectorForLine(9), 4, 4, LevelSensitive, TRUE, 1, FALSE),
                   STATUS_SUCCESS);
         struct Disconnect {
             PKINTERRUPT k;
             ~Disconnect() { IoDisconnectInterrupt(k); }
         } d{k};
         sim::CheckDeviceRemoval(&device, sizeof device, "device removal");
     }},
    {"DPC left queued at device removal", sim::rule::kDpcLeftQueued,
     [](kctest::FakeBus&) {
         // The DPC sits inside the device structure behind another member, so its address lies
         // within the range checked at removal without being equal to its start.
         static struct {
             int state;
             KDPC dpc;
         } device;
         static std::atomic<bool> release;
         static KDPC blocker;
         release = false;
         KeInitializeDpc(&blocker, [](PKDPC, PVOID, PVOID, PVOID) {
             while (!release) std::this_thread::yield();
         }, nullptr);
         KeInitializeDpc(&device.dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         KeInsertQueueDpc(&blocker, nullptr, nullptr);
         KeInsertQueueDpc(&device.dpc, nullptr, nullptr);
         struct Release {
             // Both DPCs may still run after the fixture has returned, which is why they and the
             // flag have static storage. The Quiesce in the test body waits for them.
             ~Release() { release = true; }
         } r;
         sim::CheckDeviceRemoval(&device, sizeof device, "device removal", std::chrono::milliseconds(0));
     }},
    {"user view left at device removal", sim::rule::kUserMappingLeak,
     [](kctest::FakeBus&) {
         void* p = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
         PMDL mdl = IoAllocateMdl(p, 64, FALSE, FALSE, nullptr);
         MmBuildMdlForNonPagedPool(mdl);
         PVOID view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
         struct Cleanup {
             void* p;
             PMDL mdl;
             PVOID view;
             ~Cleanup() {
                 // The view goes first, then the MDL that describes it, then the memory
                 // underneath. Another order would trip a further rule.
                 MmUnmapLockedPages(view, mdl);
                 IoFreeMdl(mdl);
                 ExFreePoolWithTag(p, kTag);
             }
         } cleanup{p, mdl, view};
         sim::CheckNoUserMappings(kTag, "device removal");
     }},
    {"MDL freed while mapped to a process", sim::rule::kMdlFreedWhileMapped,
     [](kctest::FakeBus&) {
         void* p = ExAllocatePoolWithTag(NonPagedPool, PAGE_SIZE, kTag);
         PMDL mdl = IoAllocateMdl(p, PAGE_SIZE, FALSE, FALSE, nullptr);
         MmBuildMdlForNonPagedPool(mdl);
         PVOID view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
         struct Cleanup {
             void* p;
             PMDL mdl;
             PVOID view;
             ~Cleanup() {
                 MmUnmapLockedPages(view, mdl);
                 IoFreeMdl(mdl);
                 ExFreePoolWithTag(p, kTag);
             }
         } cleanup{p, mdl, view};
         // The MDL survives this refused free, so Cleanup can still unmap the view and free the
         // MDL properly.
         IoFreeMdl(mdl);
     }},
    {"MDL built for memory outside the pool", sim::rule::kMdlNotNonPaged,
     [](kctest::FakeBus&) {
         static char notPool[64];
         // Describing the static array with an MDL is accepted. The violation comes from building
         // it as nonpaged pool.
         PMDL mdl = IoAllocateMdl(notPool, sizeof notPool, FALSE, FALSE, nullptr);
         struct Free {
             PMDL mdl;
             ~Free() { IoFreeMdl(mdl); }
         } f{mdl};
         MmBuildMdlForNonPagedPool(mdl);
     }},
    {"reference to what is not an object", sim::rule::kInvalidObject,
     [](kctest::FakeBus&) {
         static char notAnObject[64];
         // An object's header lies in front of its body, so a pointer into the middle leaves 32
         // readable bytes of the array before it.
         ObReferenceObject(notAnObject + 32);
     }},
    {"I/O space unmapped that was never mapped", sim::rule::kBadIoUnmap,
     [](kctest::FakeBus&) {
         static char notMapped[64];
         MmUnmapIoSpace(notMapped, sizeof notMapped);
     }},
    {"register access outside a mapped range", sim::rule::kRegisterOutsideIoSpace,
     [](kctest::FakeBus&) {
         ULONG notARegister = 0;
         READ_REGISTER_ULONG(&notARegister);
     }},
    {"KeBugCheckEx", sim::rule::kKeBugCheck, [](kctest::FakeBus&) { KeBugCheckEx(0xDEAD, 1, 2, 3, 4); }},
};

class VerifierRule : public BootedTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(VerifierRule, Trips) {
    const RuleCase& c = GetParam();
    // The trap must exist before the fixture runs, as it collects the violations that are examined
    // afterwards.
    sim::BugCheckTrap trap;
    try {
        c.fixture(m_Bus);
    } catch (const sim::BugCheckError&) {
    }
    // Violations raised in a DPC or an ISR do not reach the catch above. Waiting here ensures they
    // are recorded, and that no DPC still uses a fixture's static data when the next case starts.
    ASSERT_TRUE(sim::Kernel::Quiesce());
    auto violations = trap.Violations();
    ASSERT_FALSE(violations.empty()) << c.name << ": nothing tripped";
    // Only the first violation is compared. Cleaning up after a fault may add others, and they do
    // not fail the test.
    EXPECT_EQ(violations.front().rule, c.rule) << c.name << ": " << violations.front().detail;
    // The fixture left the thread as it found it.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(sim::SpinLocksHeld(), 0u);
}

// Test names may contain only letters, digits and underscores, so "I/O space unmapped that was
// never mapped" becomes "I_O_space_unmapped_that_was_never_mapped".
std::string CaseName(const ::testing::TestParamInfo<RuleCase>& info) {
    std::string s;
    // The cast is needed because isalnum is undefined for negative char values.
    for (const char* p = info.param.name; *p != '\0'; ++p) s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Kernel, VerifierRule, ::testing::ValuesIn(kCases), CaseName);

class WaitRule : public BootedTest {};

TEST_F(WaitRule, AWaitWithATimeOutUnderASpinLockAtPassiveTrips) {
    // Reaching PASSIVE_LEVEL with the lock held is a violation of its own;
    // the wait after it is reported too.
    for (bool delay : {false, true}) {
        // A new trap for each round keeps the count of three below from including the round
        // before.
        sim::BugCheckTrap trap;
        static KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        ASSERT_EQ(old, PASSIVE_LEVEL);
        // The call throws, but the IRQL has dropped all the same. The next wait is therefore
        // judged as one under a spin lock and not as one at raised IRQL.
        EXPECT_THROW(KeLowerIrql(PASSIVE_LEVEL), sim::BugCheckError);
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        LARGE_INTEGER t{-10};
        if (delay)
            EXPECT_THROW(KeDelayExecutionThread(KernelMode, FALSE, &t), sim::BugCheckError);
        else
            EXPECT_THROW(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t), sim::BugCheckError);
        // A poll does not block: it is allowed.
        LARGE_INTEGER zero{0};
        // A zero time-out returns at once with the event unsignalled. It adds no entry to the
        // violations checked below.
        EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        // At PASSIVE the DPC-level release is refused as well.
        EXPECT_THROW(KeReleaseSpinLockFromDpcLevel(&lock), sim::BugCheckError);
        KIRQL dispatch;
        // Back to DISPATCH_LEVEL first, so that the final release is a legal one and adds no
        // fourth violation.
        KeRaiseIrql(DISPATCH_LEVEL, &dispatch);
        KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        const auto v = trap.Violations();
        ASSERT_EQ(v.size(), 3u) << (delay ? "delay" : "wait");
        EXPECT_EQ(v[0].rule, sim::rule::kIrqlLoweredUnderSpinLock);
        EXPECT_EQ(v[1].rule, sim::rule::kWaitUnderSpinLock);
        EXPECT_EQ(v[2].rule, sim::rule::kIrqlTooLow);
    }
}

__attribute__((no_sanitize_address, noinline)) UCHAR StaleLoad(const void* freed, size_t offset) {
    return static_cast<const volatile UCHAR*>(freed)[offset];
}

TEST(PoolDeathTest, ALoadFromFreedPoolStopsTheMachine) {
    // The threadsafe style starts the test program anew for the child process instead of only
    // forking, which suits a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Blocks of a page or more are page aligned; their pages are made
    // inaccessible while the block waits to be reused.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kTag);
            ExFreePoolWithTag(p, kTag);
            (void)StaleLoad(p, PAGE_SIZE + 3);
        },
        sim::rule::kPoolAccessAfterFree);
    // Memory handed out again is ordinary memory.
    void* p = ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kTag);
    ExFreePoolWithTag(p, kTag);
    // A block that was freed and left alone must pass this check without a report.
    sim::CheckFreedPool();
    void* q = ExAllocatePoolWithTag(NonPagedPool, 2 * PAGE_SIZE, kTag);
    // This touches the second page, the one the child process died on. It would fault here as well
    // if the page were still inaccessible after being handed out again.
    static_cast<UCHAR*>(q)[PAGE_SIZE + 3] = 1;
    EXPECT_EQ(StaleLoad(q, PAGE_SIZE + 3), 1);
    ExFreePoolWithTag(q, kTag);
}

TEST(FaultInjection, FailsExactlyTheNthAllocationOfATag) {
    constexpr ULONG kOther = MakePoolTag('O', 't', 'h', 'r');
    // The third allocation under kTag is to fail. The scope object ends the injection when the
    // test leaves it.
    sim::FaultScope fault(sim::FaultSite::PoolAllocation, 3, kTag);
    std::vector<void*> got;
    for (int i = 0; i < 5; ++i) {
        void* other = ExAllocatePoolWithTag(NonPagedPool, 8, kOther);  // never counted
        EXPECT_NE(other, nullptr);
        ExFreePoolWithTag(other, kOther);
        got.push_back(ExAllocatePoolWithTag(NonPagedPool, 8, kTag));
    }
    // Index 2 is the third allocation, and the fourth and fifth succeed again.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i] == nullptr, i == 2) << i;
    // Five allocations matched the tag but the count is 3, so counting stops once the failure has
    // been delivered.
    EXPECT_EQ(sim::FaultCalls(sim::FaultSite::PoolAllocation), 3u);
    for (void* p : got)
        if (p != nullptr) ExFreePoolWithTag(p, kTag);
}

TEST(FaultInjection, RandomModeRepeatsForASeed) {
    // Records 64 allocations as a string, 'x' for a failure and '.' for a success, so two runs can
    // be compared as a whole.
    auto pattern = [](uint32_t seed) {
        sim::FailRandomly(sim::FaultSite::PoolAllocation, seed, 30.0, kTag);
        std::string s;
        for (int i = 0; i < 64; ++i) {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
            s += p == nullptr ? 'x' : '.';
            if (p != nullptr) ExFreePoolWithTag(p, kTag);
        }
        // Ends the random failures, so that the next call starts from its seed and later tests are
        // not affected.
        sim::ClearFaults();
        return s;
    };
    std::string a = pattern(1234);
    EXPECT_EQ(a, pattern(1234));
    // Both outcomes must occur, or two equal strings would prove nothing about the seed.
    EXPECT_NE(a.find('x'), std::string::npos);
    EXPECT_NE(a.find('.'), std::string::npos);
}

TEST(Shutdown, ReportsLeaksThenStartsClean) {
    kctest::FakeBus bus;
    sim::Kernel::Boot(bus);
    void* leaked = ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
    {
        sim::BugCheckTrap trap;
        // Shutdown throws because of the leak and still completes, as the Booted check after this
        // block shows.
        EXPECT_THROW(sim::Kernel::Shutdown(), sim::BugCheckError);
        ASSERT_TRUE(trap.Tripped(sim::rule::kPoolLeak));
        EXPECT_NE(trap.Violations().front().detail.find("'Tvfy': 1 block(s), 24 bytes"), std::string::npos);
    }
    EXPECT_FALSE(sim::Kernel::Booted());
    sim::Kernel::Boot(bus);
    // The block has not been freed yet, but the new boot no longer counts it, so the second
    // shutdown has nothing to report.
    EXPECT_EQ(sim::PoolBlocks(kTag), 0u);
    sim::Kernel::Shutdown();
    ExFreePoolWithTag(leaked, kTag);  // a late free of a reported block is quiet
}

}  // namespace
