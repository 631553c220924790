// IRQL bookkeeping and spin locks: acquiring raises to DISPATCH_LEVEL and
// releasing restores the caller's level; the lock really excludes other host
// threads; nesting in the permitted order stays silent.
#include "fake_machine.h"

#include <wdm.h>

#include <thread>

namespace {

TEST(SpinLock, RaisesToDispatchAndRestores) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(sim::SpinLocksHeld(), 1u);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // IRQL is per host thread.
    KIRQL raised;
    KeRaiseIrql(DISPATCH_LEVEL, &raised);
    KIRQL other = HIGH_LEVEL;
    std::thread([&] { other = KeGetCurrentIrql(); }).join();
    EXPECT_EQ(other, PASSIVE_LEVEL);
    KeLowerIrql(raised);
}

TEST(SpinLock, ExcludesOtherThreads) {
    static KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    static long counter;  // plain on purpose: only the lock protects it
    counter = 0;
    auto work = [] {
        for (int i = 0; i < 20000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            long v = counter;
            counter = v + 1;
            KeReleaseSpinLock(&lock, old);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 60000);
}

TEST(SpinLock, PermittedNestingOrderIsSilent) {
    KSPIN_LOCK regLock, queueLock;
    KeInitializeSpinLock(&regLock);
    KeInitializeSpinLock(&queueLock);
    sim::BugCheckTrap trap;
    for (int i = 0; i < 3; ++i) {
        KIRQL old;
        KeAcquireSpinLock(&regLock, &old);
        KeAcquireSpinLockAtDpcLevel(&queueLock);
        KeReleaseSpinLockFromDpcLevel(&queueLock);
        KeReleaseSpinLock(&regLock, old);
        KeAcquireSpinLock(&queueLock, &old);  // alone: no order recorded
        KeReleaseSpinLock(&queueLock, old);
    }
    EXPECT_TRUE(trap.Violations().empty());
}

}  // namespace
