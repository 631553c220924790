// DPCs and interrupts on a booted kernel: coalescing, the threads and IRQLs
// routines run at, the path from a device's interrupt line through its ISR
// and DPC to a user thread waiting on an event, and storm containment.
#include "fake_machine.h"

#include <kernel/services.h>
#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

using kctest::BootedTest;
using kctest::Cycle;

// Blocks the DPC thread until released, so that queueing can be observed.
struct DpcGate {
    // Guards entered and open, which the DPC thread and the test thread share through cv.
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    KDPC dpc;
    DpcGate() {
        KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) {
            auto* g = static_cast<DpcGate*>(ctx);
            std::unique_lock lock(g->mutex);
            g->entered = true;
            g->cv.notify_all();
            // Waiting lets go of the mutex, so Open can take it. The predicate covers an Open that
            // comes before the wait starts.
            g->cv.wait(lock, [g] { return g->open; });
        }, this);
    }
    // Returns once the gate's routine is running and blocked. DPCs queued after that stay in the
    // queue until Open, which lets a test count or remove them. A stale entered flag would make
    // this return at once, so it must be false on entry.
    void Close() {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

struct DpcProbe {
    std::atomic<int> runs{0};
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    std::atomic<ULONG> pid{0};
    std::atomic<PVOID> arg{nullptr};
    KDPC dpc;
    DpcProbe() {
        KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID a1, PVOID) {
            auto* p = static_cast<DpcProbe*>(ctx);
            p->irql = KeGetCurrentIrql();
            // The id of the process the routine runs in, which the test compares with the system
            // process.
            p->pid = static_cast<ULONG>(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId()));
            p->arg = a1;
            ++p->runs;
        }, this);
    }
};

TEST_F(BootedTest, QueuedDpcIsNotQueuedTwiceAndRunsAtDispatchAsSystem) {
    DpcGate gate;
    DpcProbe probe;
    gate.Close();
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, reinterpret_cast<PVOID>(1), nullptr));
    // The refused insert must not replace the arguments of the first: the probe later sees 1, not
    // 2.
    EXPECT_FALSE(KeInsertQueueDpc(&probe.dpc, reinterpret_cast<PVOID>(2), nullptr));
    // The gate's own DPC has left the queue and is running, so the probe is the one entry counted.
    EXPECT_EQ(sim::QueuedDpcs(), 1u);
    gate.Open();
    ASSERT_TRUE(sim::Kernel::Quiesce());
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.irql.load(), DISPATCH_LEVEL);
    EXPECT_EQ(probe.pid.load(), sim::ProcessId(sim::SystemProcess()));
    EXPECT_EQ(probe.arg.load(), reinterpret_cast<PVOID>(1));

    // Once it ran it can be queued again; a removed DPC does not run.
    gate.open = false;
    // Both flags go down before the gate is used again. With open still true the routine would
    // pass straight through, and with entered still true Close would not wait for it.
    gate.entered = false;
    gate.Close();
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&probe.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&probe.dpc));
    gate.Open();
    ASSERT_TRUE(sim::Kernel::Quiesce());
    // Still 1 from the first half, so the removed DPC added no run.
    EXPECT_EQ(probe.runs.load(), 1);
}

// A device on line 5: its status register at port 0x300 reads 1 while it
// interrupts; writing 0 to port 0x304 acknowledges and drops the line.
struct Device {
    static constexpr uint16_t kStatusPort = 0x300;
    static constexpr uint16_t kAckPort = 0x304;
    static constexpr uint32_t kLine = 5;

    kctest::FakeBus& bus;
    // When false, the ISR claims the interrupt but leaves the line asserted, which is how the
    // storm test keeps it firing.
    bool acknowledge = true;
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    // Set by the test, which keeps the object referenced while the DPC may use it. Null makes the
    // DPC do nothing.
    PRKEVENT event = nullptr;
    std::atomic<int> isrCalls{0};
    std::atomic<KIRQL> isrIrql{PASSIVE_LEVEL};
    std::atomic<bool> isrOnOtherThread{false};
    std::atomic<ULONG> isrThread{0};

    explicit Device(kctest::FakeBus& b) : bus(b) {
        KeInitializeDpc(&dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) {
            auto* d = static_cast<Device*>(ctx);
            if (d->event != nullptr) KeSetEvent(d->event, 0, FALSE);
        }, this);
        // The hook captures this and the bus outlives the device, so the destructor has to clear
        // it.
        bus.OnWrite([this](const Cycle& c) {
            if (c.space == Cycle::Space::Port && c.address == kAckPort) Raise(false);
        });
    }
    ~Device() {
        // Disconnects while the hook is still in place, so an ISR running until then can still
        // drop the line. The pointer is null if no connection was made.
        if (interrupt != nullptr) IoDisconnectInterrupt(interrupt);
        bus.OnWrite(nullptr);
    }
    // The status goes in before the line moves, because the line change can start the ISR on
    // another thread. In the other order the ISR could read the old 0 and decline its own
    // interrupt.
    void Raise(bool on) {
        bus.ScriptRead(kStatusPort, on ? 1 : 0);
        bus.SetLine(kLine, on);
    }
    static BOOLEAN Isr(PKINTERRUPT, PVOID ctx) {
        auto* d = static_cast<Device*>(ctx);
        // Declining with FALSE leaves isrCalls alone, so the counter holds claimed calls.
        if ((READ_PORT_ULONG(reinterpret_cast<PULONG>(uintptr_t{kStatusPort})) & 1) == 0) return FALSE;
        ++d->isrCalls;
        d->isrIrql = KeGetCurrentIrql();
        d->isrThread = static_cast<ULONG>(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()));
        // The write reaches the bus hook, which calls Raise(false), so the line is already low
        // when the ISR returns. FakeBus runs the hook outside its lock, which Raise needs to take.
        if (d->acknowledge) WRITE_PORT_ULONG(reinterpret_cast<PULONG>(uintptr_t{kAckPort}), 0);
        KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
        return TRUE;
    }
    NTSTATUS Connect() {
        // The interrupt and synchronize levels are the same, and no spin lock is supplied.
        return IoConnectInterrupt(&interrupt, Isr, this, nullptr, sim::VectorForLine(kLine),
                                  sim::IrqlForLine(kLine), sim::IrqlForLine(kLine), LevelSensitive, TRUE, 1, FALSE);
    }
};

TEST_F(BootedTest, InterruptReachesIsrAndItsDpcWakesAUserThread) {
    Device dev(m_Bus);
    ASSERT_EQ(dev.Connect(), STATUS_SUCCESS);

    // The application hands its event to the "driver" by handle.
    static HANDLE eventHandle = nullptr;
    // The handle is static because the thread routine is a lambda without captures and could not
    // reach a local.
    ASSERT_EQ(NtCreateEvent(&eventHandle, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE), STATUS_SUCCESS);
    PVOID event = nullptr;
    // The DPC runs in the system process, where this process's handle means nothing, so it is
    // given a referenced pointer instead.
    ASSERT_EQ(ObReferenceObjectByHandle(eventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                        nullptr),
              STATUS_SUCCESS);
    dev.event = static_cast<PRKEVENT>(event);

    HANDLE waiter;
    ASSERT_EQ(NtCreateThread(
                  &waiter, nullptr,
                  [](PVOID) -> ULONG { return NtWaitForSingleObject(eventHandle, 10000) == STATUS_SUCCESS ? 7 : 0; },
                  nullptr, FALSE),
              STATUS_SUCCESS);
    // The waiter need not be waiting yet: a synchronization event stays set until a wait consumes
    // it.
    dev.Raise(true);
    ASSERT_EQ(NtWaitForSingleObject(waiter, 10000), STATUS_SUCCESS);
    ULONG code = 0;
    NtQueryExitCodeThread(waiter, &code);
    // The thread returns 7 if its wait succeeded and 0 if it timed out, so this tells a real
    // wake-up from a mere exit.
    EXPECT_EQ(code, 7u);
    ASSERT_TRUE(sim::Kernel::Quiesce());

    EXPECT_EQ(dev.isrCalls.load(), 1);
    EXPECT_EQ(dev.isrIrql.load(), sim::IrqlForLine(Device::kLine));
    EXPECT_NE(dev.isrThread.load(), NtCurrentThreadId());
    EXPECT_FALSE(m_Bus.LineAsserted(Device::kLine));
    auto stats = sim::InterruptLineStats(Device::kLine);
    EXPECT_EQ(stats.claimed, 1u);
    EXPECT_EQ(stats.storms, 0u);
    // The ISR's port cycles are 32 bits wide, as issued.
    auto log = m_Bus.Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], (Cycle{Cycle::Space::Port, false, Device::kStatusPort, 4, 1}));
    EXPECT_EQ(log[1], (Cycle{Cycle::Space::Port, true, Device::kAckPort, 4, 0}));

    // Cleared before the reference is dropped, so that a later DPC could not set a released event.
    dev.event = nullptr;
    ObDereferenceObject(event);
    NtClose(waiter);
    NtClose(eventHandle);
}

TEST_F(BootedTest, IsrThatNeverAcknowledgesIsCappedAsAStorm) {
    Device dev(m_Bus);
    dev.acknowledge = false;
    ASSERT_EQ(dev.Connect(), STATUS_SUCCESS);
    dev.Raise(true);
    ASSERT_TRUE(sim::Kernel::Quiesce());
    auto storms = sim::InterruptStorms();
    ASSERT_EQ(storms.size(), 1u);
    EXPECT_EQ(storms[0].line, Device::kLine);
    EXPECT_EQ(storms[0].reentries, sim::BootOptions{}.interruptStormLimit);
    // The ISR claimed the interrupt on each entry, so its own count equals the limit.
    EXPECT_EQ(dev.isrCalls.load(), static_cast<int>(sim::BootOptions{}.interruptStormLimit));
    EXPECT_TRUE(sim::InterruptLineStats(Device::kLine).masked);

    // A level change unmasks the line; an acknowledging ISR then ends it.
    dev.acknowledge = true;
    // The line is still high after the storm and SetLine ignores an unchanged level, so
    // Raise(true) alone would never reach the interrupt sink.
    dev.Raise(false);
    dev.Raise(true);
    ASSERT_TRUE(sim::Kernel::Quiesce());
    EXPECT_FALSE(m_Bus.LineAsserted(Device::kLine));
    // The list keeps the earlier storm, so a size of 1 means no new one was added.
    EXPECT_EQ(sim::InterruptStorms().size(), 1u);
}

TEST_F(BootedTest, ConnectionChecksVectorAndHonoursFaultInjection) {
    Device dev(m_Bus);
    PKINTERRUPT k = nullptr;
    // Line 7 does not exist on this machine (it has 5 and 9).
    EXPECT_EQ(IoConnectInterrupt(&k, Device::Isr, &dev, nullptr, sim::VectorForLine(7), 5, 5, LevelSensitive, TRUE, 1,
                                 FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoConnectInterrupt(&k, Device::Isr, &dev, nullptr, sim::VectorForLine(9), DISPATCH_LEVEL,
                                 DISPATCH_LEVEL, LevelSensitive, TRUE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    {
        // Fails the first connection made inside the scope. The second attempt succeeds although
        // the scope is still open.
        sim::FaultScope fault(sim::FaultSite::InterruptConnection, 1);
        EXPECT_EQ(dev.Connect(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(dev.interrupt, nullptr);
        EXPECT_EQ(dev.Connect(), STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::ConnectedInterrupts(), 1u);
    // KeSynchronizeExecution runs at the interrupt's level with its lock.
    struct Ctx {
        KIRQL irql;
        size_t locks;
    } ctx{};
    KeSynchronizeExecution(dev.interrupt, [](PVOID c) -> BOOLEAN {
        static_cast<Ctx*>(c)->irql = KeGetCurrentIrql();
        static_cast<Ctx*>(c)->locks = sim::SpinLocksHeld();
        return TRUE;
    }, &ctx);
    EXPECT_EQ(ctx.irql, sim::IrqlForLine(Device::kLine));
    // The one lock held is the interrupt's own, since the test takes none.
    EXPECT_EQ(ctx.locks, 1u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(BootedTest, RegisterAndPortCyclesHaveTheIssuedWidth) {
    // The base is deliberately not page aligned, so the mapping has to carry the offset of 4 into
    // the bus addresses.
    PHYSICAL_ADDRESS phys{0xFEB01004};
    auto* regs = static_cast<UCHAR*>(MmMapIoSpace(phys, 0x40, MmNonCached));
    ASSERT_NE(regs, nullptr);
    EXPECT_FALSE(MmIsUserRange(regs, 4));
    m_Bus.ScriptRead(0xFEB01004 + 0x10, 0xCAFE);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(regs + 0x10)), 0xCAFE);
    WRITE_REGISTER_UCHAR(regs + 3, 0x5A);
    // The last four bytes of the window: 0x3C + 4 = 0x40, and on the bus 0xFEB01004 + 0x3C =
    // 0xFEB01040.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(regs + 0x3C), 0x12345678);
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(uintptr_t{0x1234}), 0xBEEF);
    // Nothing is scripted at this port, so the bus answers all ones, cut to one byte: 0xFF.
    READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(uintptr_t{0x1236}));
    std::vector<Cycle> expected{
        {Cycle::Space::Memory, false, 0xFEB01014, 2, 0xCAFE},
        {Cycle::Space::Memory, true, 0xFEB01007, 1, 0x5A},
        {Cycle::Space::Memory, true, 0xFEB01040, 4, 0x12345678},
        {Cycle::Space::Port, true, 0x1234, 2, 0xBEEF},
        {Cycle::Space::Port, false, 0x1236, 1, 0xFF},
    };
    // Compares the whole log in order, so an extra, split or widened cycle fails too.
    EXPECT_EQ(m_Bus.Log(), expected);
    MmUnmapIoSpace(regs, 0x40);
}

TEST_F(BootedTest, StallAndDelayMoveTheVirtualClock) {
    uint64_t before = m_Bus.TheClock().NowNs();
    KeStallExecutionProcessor(25);
    EXPECT_EQ(m_Bus.TheClock().NowNs() - before, 25000u);
    // Negative means relative, in units of 100 ns: 10000 * 100 ns = 1 ms. With the 25000 ns stall
    // the total is 1025000 ns.
    LARGE_INTEGER interval{-10 * 1000};  // 1 ms
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(m_Bus.TheClock().NowNs() - before, 1025000u);
    LARGE_INTEGER freq;
    LARGE_INTEGER count = KeQueryPerformanceCounter(&freq);
    EXPECT_EQ(freq.QuadPart, 10'000'000);
    // At 10 MHz one tick is 100 ns, hence the division by 100.
    EXPECT_EQ(count.QuadPart, static_cast<LONGLONG>(m_Bus.TheClock().NowNs() / 100));
}

}  // namespace
