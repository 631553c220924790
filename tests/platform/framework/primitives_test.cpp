// KSpinLock, the pool allocator, KMemory, KInterrupt and KPciConfiguration.
#include "interleave.h"
#include "machine_fixture.h"

#include <atomic>

namespace fwtest {
namespace {

TEST(SpinLockTest, RaisesToDispatchAndRestoresTheCallersLevel) {
    KSpinLock lock;
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    lock.Lock();
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock.SavedIrql(), PASSIVE_LEVEL);
    lock.Unlock();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Two locks nested: each restores what its own acquisition saw.
    KSpinLock inner;
    // The outer lock saves PASSIVE_LEVEL and raises to DISPATCH_LEVEL, so the inner one saves
    // DISPATCH_LEVEL and its release changes nothing visible. The releases must run in reverse
    // order: unlocking the outer lock first would drop the thread to PASSIVE_LEVEL with the inner
    // lock still held.
    lock.Lock();
    inner.Lock();
    EXPECT_EQ(inner.SavedIrql(), DISPATCH_LEVEL);
    inner.Unlock();
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    lock.Unlock();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockTest, SecondAcquireOnOneThreadIsABugcheck) {
    // While the trap is in scope a bugcheck surfaces as an exception, which lets the test carry on
    // after it.
    sim::BugCheckTrap trap;
    KSpinLock lock;
    lock.Lock();
    EXPECT_THROW(lock.Lock(), sim::BugCheckError);
    EXPECT_TRUE(trap.Tripped(sim::rule::kSpinLockAlreadyOwned));
    // The first acquisition still stands after the throw. Coming back to PASSIVE_LEVEL shows that
    // the failed second one did not overwrite the saved level with DISPATCH_LEVEL.
    lock.Unlock();
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Has no KPoolObject base, so it is freed through KDelete, while Record can use a plain delete.
// The nonzero initialisers show whether the constructor ran on the pool block.
struct Plain {
    ULONG a = 1;
    ULONG b = 2;
};
struct Record : KPoolObject {
    ULONG value = 7;
};

class PoolTest : public ::testing::Test {
protected:
    // A tag of its own keeps the block and mapping counts below limited to what these tests
    // allocate.
    static constexpr ULONG kTag = MakePoolTag('P', 'l', 'T', 's');
    void SetUp() override {
        // The default tag is static state that outlives the test, so it is saved here and put back
        // in TearDown.
        m_Saved = KPool::DefaultTag();
        KPool::SetDefaultTag(kTag);
    }
    void TearDown() override {
        sim::ClearFaults();
        KPool::SetDefaultTag(m_Saved);
    }
    ULONG m_Saved = 0;
};

TEST_F(PoolTest, FrameworkAllocationsCarryTheDefaultTag) {
    Plain* plain = new (NonPagedPool) Plain;
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(sim::IsPoolAddress(plain));
    EXPECT_EQ(plain->b, 2u);
    Record* record = new (NonPagedPool) Record;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(sim::PoolBlocks(kTag), 2u);

    // A tag changed later does not stop older blocks from being freed.
    KPool::SetDefaultTag(MakePoolTag('O', 't', 'h', 'r'));
    KDelete(plain);
    delete record;
    EXPECT_EQ(sim::PoolBlocks(kTag), 0u);
}

TEST_F(PoolTest, FailedAllocationYieldsNullAndConstructsNothing) {
    // Static because a local class cannot use an automatic variable of the enclosing function.
    static int constructed = 0;
    struct Counted {
        Counted() { ++constructed; }
    };
    // Makes the first pool allocation under kTag fail. The new expression must then give null
    // without running the constructor, so callers have to test the pointer.
    sim::FaultScope fault(sim::FaultSite::PoolAllocation, 1, kTag);
    Counted* object = new (NonPagedPool) Counted;
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(constructed, 0);
    EXPECT_EQ(sim::PoolBlocks(kTag), 0u);
}

TEST_F(PoolTest, MemoryDescriptorMapsTheBlockIntoTheProcess) {
    // Two pages, so that the access at PAGE_SIZE + 3 below lands in the second one and proves the
    // mapping reaches past the first.
    auto* block = static_cast<UCHAR*>(KPool::AllocateZeroed(2 * PAGE_SIZE));
    ASSERT_NE(block, nullptr);
    {
        // The inner scope ends the mapping before the block is freed; otherwise the process view
        // would still refer to pages already returned to the pool.
        KMemory memory;
        ASSERT_EQ(memory.Initialize(block, 2 * PAGE_SIZE), STATUS_SUCCESS);
        EXPECT_EQ(memory.Length(), 2 * PAGE_SIZE);
        auto* view = static_cast<UCHAR*>(memory.MapToUserSpace());
        ASSERT_NE(view, nullptr);
        EXPECT_NE(view, block);
        EXPECT_EQ(memory.MapToUserSpace(), view);  // one view
        EXPECT_TRUE(MmIsUserRange(view, 2 * PAGE_SIZE));

        // The same pages: what the kernel writes the process reads.
        block[PAGE_SIZE + 3] = 0x5A;
        UCHAR seen = 0;
        ASSERT_EQ(MmCopyFromUser(&seen, view + PAGE_SIZE + 3, 1), STATUS_SUCCESS);
        EXPECT_EQ(seen, 0x5A);
        EXPECT_EQ(sim::UserMappings(kTag), 1u);
        // The destructor unmaps before it frees the descriptor.
    }
    EXPECT_EQ(sim::UserMappings(kTag), 0u);
    KPool::Free(block);
    EXPECT_EQ(sim::PoolBlocks(kTag), 0u);
}

TEST(PciConfigurationTest, UnboundReaderFailsAndReadsAllOnes) {
    KPciConfiguration pci;
    UCHAR header[KPciConfiguration::kHeaderLength];
    EXPECT_EQ(pci.ReadHeader(header), STATUS_INVALID_DEVICE_STATE);
    // These reads return no status, so all ones is the sole sign of failure, as on a PCI bus where
    // no device answers.
    EXPECT_EQ(pci.ReadWord(KPciConfiguration::kSubsystemId), 0xFFFF);
    EXPECT_EQ(pci.ReadDword(0), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Interrupts on a started board.

struct IsrContext {
    // Must be set before the interrupt is connected, since CountingIsr uses it without a check.
    // The other fields are atomic because the routine may run on a different thread from the test,
    // and -1 is no valid IRQL, so it marks a routine that never ran.
    FakeBus* bus = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
};

BOOLEAN CountingIsr(PKINTERRUPT, PVOID context) {
    auto* c = static_cast<IsrContext*>(context);
    c->irql = KeGetCurrentIrql();
    ++c->calls;
    // A level-triggered line left high would interrupt again, and the tests that expect exactly
    // one call would fail.
    c->bus->SetLine(0, false);  // acknowledge at the board
    return TRUE;
}

BOOLEAN RecordIrql(PVOID context) {
    *static_cast<KIRQL*>(context) = KeGetCurrentIrql();
    return TRUE;
}

class InterruptTest : public MachineFixture {
protected:
    void SetUp() override {
        MachineFixture::SetUp();
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        m_Device = DeviceAt(0);
        ASSERT_NE(m_Device, nullptr);
        m_Context.bus = &m_Bus;
    }
    void TearDown() override {
        sim::ClearFaults();
        MachineFixture::TearDown();
    }

    TestDevice* m_Device = nullptr;
    IsrContext m_Context;
};

TEST_F(InterruptTest, ConnectedRoutineServesTheBoardsLine) {
    KInterrupt& interrupt = m_Device->m_Interrupt;
    ASSERT_TRUE(interrupt.IsInitialized());
    EXPECT_FALSE(interrupt.IsConnected());
    interrupt.Disconnect();  // nothing to do

    ASSERT_EQ(interrupt.Connect(&CountingIsr, &m_Context), STATUS_SUCCESS);
    EXPECT_TRUE(interrupt.IsConnected());
    m_Bus.SetLine(0, true);
    // Lets the simulated machine settle, so the count is read after the interrupt has been
    // delivered.
    ASSERT_TRUE(sim::Kernel::Quiesce());
    EXPECT_EQ(m_Context.calls.load(), 1);
    EXPECT_EQ(m_Context.irql.load(), sim::IrqlForLine(FakeBus::LineOf(0)));

    KIRQL seen = 0;
    EXPECT_TRUE(interrupt.Synchronize(&RecordIrql, &seen));
    EXPECT_EQ(seen, interrupt.Irql());

    // Connecting again replaces the connection rather than adding one.
    ASSERT_EQ(interrupt.Connect(&CountingIsr, &m_Context), STATUS_SUCCESS);
    EXPECT_EQ(sim::ConnectedInterrupts(), 1u);

    interrupt.Disconnect();
    EXPECT_FALSE(interrupt.IsConnected());
    EXPECT_EQ(sim::ConnectedInterrupts(), 0u);
    m_Bus.SetLine(0, true);
    ASSERT_TRUE(sim::Kernel::Quiesce());
    EXPECT_EQ(m_Context.calls.load(), 1);
    // No routine is connected to acknowledge the line now, so the test lowers it itself.
    m_Bus.SetLine(0, false);

    // Unconnected, Synchronize still runs at the device level.
    seen = 0;
    // The variable was cleared first, so the level stored by the earlier call cannot satisfy the
    // check.
    EXPECT_TRUE(interrupt.Synchronize(&RecordIrql, &seen));
    EXPECT_EQ(seen, interrupt.Irql());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(InterruptTest, ConnectFailuresLeaveItDisconnected) {
    // Taken from the device's working interrupt, so the injected-fault case has valid settings and
    // can fail only through the fault.
    const KIRQL irql = m_Device->m_Interrupt.Irql();
    const ULONG vector = m_Device->m_Interrupt.Vector();
    struct Case {
        const char* what;
        ULONG vector;
        bool initialise;
        bool inject;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"vector the machine lacks", sim::VectorForLine(40), true, false, STATUS_INVALID_PARAMETER},
        {"injected fault", vector, true, true, STATUS_INSUFFICIENT_RESOURCES},
        {"never initialised", vector, false, false, STATUS_INVALID_DEVICE_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KInterrupt interrupt;
        if (c.initialise) interrupt.Initialize(irql, c.vector, LevelSensitive, TRUE, 1, FALSE);
        if (c.inject) sim::FailNth(sim::FaultSite::InterruptConnection, 1);
        EXPECT_EQ(interrupt.Connect(&CountingIsr, &m_Context), c.status);
        EXPECT_FALSE(interrupt.IsConnected());
        // Disconnecting after a failed Connect, or with no Initialize at all, has to be harmless.
        interrupt.Disconnect();
        // Keeps an unused fault from leaking into the next case.
        sim::ClearFaults();
    }
    EXPECT_EQ(sim::ConnectedInterrupts(), 0u);
}

// A Disconnect on another thread while a Synchronize routine runs waits for
// the routine: the object the routine runs under is neither disconnected nor
// freed beneath it. The routine holds the interrupt's lock until the test has
// seen the Disconnect waiting.
TEST_F(InterruptTest, DisconnectWaitsForARunningSynchronize) {
    KInterrupt& interrupt = m_Device->m_Interrupt;
    ASSERT_EQ(interrupt.Connect(&CountingIsr, &m_Context), STATUS_SUCCESS);
    interleave::HeldSynchronize synchronize(interrupt);
    EXPECT_TRUE(synchronize.Entered());

    std::atomic<bool> disconnected{false};
    std::thread disconnector([&] {
        interrupt.Disconnect();
        disconnected = true;
    });
    // Stops at either outcome: the Disconnect got through, or it is queued on the interrupt's
    // lock. A wrong early disconnect therefore shows up in the next check and not as a timeout.
    // These are EXPECTs because an ASSERT would return with the thread still joinable, and its
    // destructor would terminate the process.
    EXPECT_TRUE(interleave::Await([&] { return disconnected || sim::SpinLockWaiters(interrupt.ObjectLock()) == 1; }));
    EXPECT_FALSE(disconnected) << "disconnected under a running Synchronize";
    EXPECT_EQ(sim::ConnectedInterrupts(), 1u);
    // Must come before the join: the disconnector is waiting for the lock this routine holds, so
    // joining first would deadlock.
    synchronize.Leave();
    disconnector.join();
    EXPECT_FALSE(interrupt.IsConnected());
    EXPECT_EQ(sim::ConnectedInterrupts(), 0u);
}

TEST_F(InterruptTest, DestroyingTheDeviceDisconnectsItsInterrupt) {
    ASSERT_EQ(m_Device->m_Interrupt.Connect(&CountingIsr, &m_Context), STATUS_SUCCESS);
    // There is no explicit Disconnect, so the device's teardown has to do it. m_Device must not be
    // used after this call, which is why the check goes through the simulator's count.
    ASSERT_EQ(sim::io::RemoveDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(sim::ConnectedInterrupts(), 0u);
}

}  // namespace
}  // namespace fwtest
