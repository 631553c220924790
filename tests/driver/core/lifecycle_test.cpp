// The driver object and a board's device object through their lives: entry,
// units and names, open and close, the PnP and power requests the device
// handles itself, removal, and the start-up's resource walk.
#include "core_fixture.h"

#include <kernel/io.h>

#include <optional>

namespace coretest {
namespace {

using boards::WindowKind;

// Counts by following the links from the head and takes no lock, so call it only while no request
// or DPC is changing the list.
size_t Registrations(const QedrixDevice& dev) {
    size_t n = 0;
    for (const IntEventRecord* r = dev.m_IntStateList.head; r != nullptr; r = r->next) ++n;
    return n;
}

// A notification event stays set until it is reset, so a test can look at it more than once. It
// starts unsignalled, and the caller closes the handle.
HANDLE NewEvent(ACCESS_MASK access = EVENT_ALL_ACCESS) {
    HANDLE event = nullptr;
    EXPECT_EQ(NtCreateEvent(&event, access, NotificationEvent, FALSE), STATUS_SUCCESS);
    return event;
}

// Event objects someone still references although no handle names them.
size_t OrphanedEvents() {
    // Close the test's own handle first: an event that a handle still names is not counted, even
    // if the driver holds a reference to it.
    size_t n = 0;
    for (const sim::OrphanedObject& o : sim::OrphanedObjects())
        if (o.type == "Event") ++n;
    return n;
}

// Polls without waiting. Any status other than success reads as not signalled, and looking does
// not reset a notification event.
bool Signalled(HANDLE event) { return NtWaitForSingleObject(event, 0) == STATUS_SUCCESS; }

// What the interrupt routine does for the event service: queue the DPC.
void InterruptServed(QedrixDevice& dev) {
    // The DPC is queued directly, with no interrupt raised on the board. Waiting for the kernel to
    // settle means the DPC has run by the time the caller checks its events.
    KeInsertQueueDpc(&dev.m_EventDpc, nullptr, nullptr);
    ASSERT_TRUE(sim::Kernel::Quiesce());
}

// A scan as its set-up command leaves it: record, ring, view in the
// current process.
void SetUpScan(QedrixDevice& dev) {
    auto* scan = static_cast<ScanRecord*>(KPool::AllocateZeroed(sizeof(ScanRecord)));
    scan->ChannelCount = 2;
    scan->Rows = 4096;
    scan->Samples = static_cast<int16_t*>(KPool::AllocateZeroed(2u * scan->Rows * 2));
    ASSERT_TRUE(dev.MapScanBuffer(*scan));
    dev.m_Scan = scan;
}

// Returning FALSE says the interrupt was not this device's, which leaves it to other handlers on a
// shared line.
BOOLEAN IgnoreInterrupt(PKINTERRUPT, PVOID) { return FALSE; }

// ---- Driver entry.

struct EntryCase {
    const char* name;
    std::optional<uint32_t> breakOnEntry;
    // How often the breakpoint is hit, not the registry value: 7 still breaks once.
    uint64_t breaks;
    const char* trace;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class DriverEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(DriverEntryTest, BreakOnEntryFromTheParametersKey) {
    const EntryCase& c = GetParam();
    Machine::Options options;
    // Has to be set before the Machine is built, because its constructor writes the registry
    // before the driver's entry runs.
    options.breakOnEntry = c.breakOnEntry;
    Machine machine({Model(0xB101)}, options);
    EXPECT_EQ(sim::BreakpointCount(), c.breaks);
    EXPECT_EQ(TraceCount("In DriverEntry"), 1u);
    EXPECT_EQ(TraceCount(c.trace), 1u);
    EXPECT_EQ(TraceCount("AddDevice called"), 1u);
    EXPECT_EQ(TraceCount("Entering QedrixDevice::QedrixDevice (constructor)"), 1u);
    EXPECT_EQ(TraceCount("Entering QedrixDevice::OnStartDevice"), 1u);
    EXPECT_EQ(TraceCount("Interrupt initializing succeeds !"), 1u);
}

// An absent value behaves as 0 and any non-zero value breaks once. The trace keeps the number as
// read, so 7 is not reduced to 1.
INSTANTIATE_TEST_SUITE_P(
    Values, DriverEntryTest,
    ::testing::Values(EntryCase{"Absent", std::nullopt, 0, "m_bBreakOnEntry loaded from registry, resulting value: [0]"},
                      EntryCase{"Zero", 0, 0, "m_bBreakOnEntry loaded from registry, resulting value: [0]"},
                      EntryCase{"One", 1, 1, "m_bBreakOnEntry loaded from registry, resulting value: [1]"},
                      EntryCase{"Seven", 7, 1, "m_bBreakOnEntry loaded from registry, resulting value: [7]"}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- Units, names and the device object.

std::string NameOf(size_t slot) { return sim::Narrow(Machine::Device(slot).DeviceName()); }

TEST(DeviceObjectTest, BoardsAreNumberedInSlotOrder) {
    Machine machine({Model(0xB101), Model(0xC401)});
    EXPECT_EQ(NameOf(0), "\\Device\\QedrixDevice0");
    EXPECT_EQ(NameOf(1), "\\Device\\QedrixDevice1");
    // Slot and unit agree here only because both boards were constructed without a failure; the
    // next tests show them drifting apart.
    for (size_t slot : {0, 1}) {
        PDEVICE_OBJECT fdo = sim::io::FunctionDevice(slot);
        EXPECT_EQ(fdo->DeviceType, FILE_DEVICE_UNKNOWN);
        EXPECT_EQ(fdo->Characteristics, 0u);
        // Direct I/O, plus the power flag the bus set on the physical device.
        EXPECT_EQ(fdo->Flags & (DO_DIRECT_IO | DO_POWER_PAGABLE | DO_POWER_INRUSH | DO_DEVICE_INITIALIZING),
                  DO_DIRECT_IO | DO_POWER_PAGABLE);
        EXPECT_EQ(Machine::Device(slot).m_Unit, slot);
    }
}

TEST(DeviceObjectTest, AFailedConstructionLeavesItsUnitToTheNextBoard) {
    Machine::Options options;
    // The driver is installed by hand further down, so that the fault is already armed when the
    // boards are added.
    options.install = false;
    Machine machine({Model(0xB101), Model(0xB202), Model(0xB301)}, options);
    // The second registration belongs to slot 1, since boards are added in slot order.
    sim::io::FailNthIo(sim::io::IoFaultSite::RegisterInterface, 2);
    // One board's failure does not fail the installation; the boards after it are still added.
    EXPECT_EQ(Machine::Install(), STATUS_SUCCESS);
    // The message carries the unit the board would have had. C000009A is
    // STATUS_INSUFFICIENT_RESOURCES.
    EXPECT_EQ(TraceCount("Error constructing device QedrixDevice1 status C000009A"), 1u);
    EXPECT_EQ(sim::io::FunctionDevice(1), nullptr);
    EXPECT_EQ(NameOf(0), "\\Device\\QedrixDevice0");
    EXPECT_EQ(NameOf(2), "\\Device\\QedrixDevice1");
    // The board that failed gets the next unit when it is started again.
    EXPECT_EQ(sim::io::StartDevice(1), STATUS_SUCCESS);
    // A unit is used up only by a board that gets through construction: slot 0 took 0, slot 1
    // failed with 1, slot 2 then took 1, and the retry of slot 1 takes 2. Code must not treat the
    // unit as the slot.
    EXPECT_EQ(NameOf(1), "\\Device\\QedrixDevice2");
}

TEST(DeviceObjectTest, AFailedAllocationLeavesItsUnitToTheNextBoard) {
    Machine::Options options;
    options.install = false;
    Machine machine({Model(0xB101), Model(0xB202)}, options);
    // This fails one step earlier than the interface registration above, at the creation of the
    // device object for slot 0.
    sim::io::FailNthIo(sim::io::IoFaultSite::CreateDevice, 1);
    EXPECT_EQ(Machine::Install(), STATUS_SUCCESS);
    EXPECT_EQ(TraceCount("Error creating device QedrixDevice0"), 1u);
    // The trace line is matched without a status here, so the status is read from the simulated
    // PnP manager.
    EXPECT_EQ(sim::io::GetDeviceInfo(0).lastStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(NameOf(1), "\\Device\\QedrixDevice0");
}

// ---- Open and close.

// The file object behind a handle: what the driver tells handles apart by.
PFILE_OBJECT FileOf(HANDLE handle) {
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(object);
    return static_cast<PFILE_OBJECT>(object);
}

TEST(OpenCloseTest, AnOpenTurnsThePidLoopsOffUnlessAnotherHandleHoldsThem) {
    Machine machine({Model(0xB101)});
    QedrixDevice& dev = Machine::Device(0);
    Handle first(0);
    dev.m_PidEnabled = 1;  // by no handle in particular
    Handle second(0);
    EXPECT_EQ(dev.m_PidEnabled, 0);

    dev.m_PidEnabled = 1;
    dev.SetPidOwner(FileOf(first));
    Handle third(0);
    EXPECT_EQ(dev.m_PidEnabled, 1) << "a listing or second load must not stop the loops";
    third.Close();
    second.Close();
    EXPECT_EQ(dev.m_PidEnabled, 1);
    first.Close();
    EXPECT_EQ(dev.m_PidEnabled, 0);
    EXPECT_EQ(dev.PidOwner(), nullptr);
}

// Scan, PID loops and interrupt service set up through one handle, an event
// registered through the other; whichever closes, only its own part goes.
TEST(OpenCloseTest, AClosingHandleTearsDownOnlyWhatItSetUp) {
    for (const bool acquirerCloses : {true, false}) {
        SCOPED_TRACE(acquirerCloses ? "the acquiring handle closes" : "the registering handle closes");
        Machine machine({Model(0xB101)});
        Handle acquirer(0);
        Handle registrar(0);
        QedrixDevice& dev = Machine::Device(0);
        HANDLE event = NewEvent();
        EXPECT_EQ(Send(registrar, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
        ASSERT_EQ(dev.m_Interrupt.Connect(&IgnoreInterrupt, &dev), STATUS_SUCCESS);
        dev.SetIntServiceOwner(FileOf(acquirer));
        SetUpScan(dev);
        dev.SetScanOwner(FileOf(acquirer));
        dev.m_Pid = static_cast<PidBlock*>(KPool::Allocate(64));
        dev.m_PidEnabled = 1;
        dev.SetPidOwner(FileOf(acquirer));
        EXPECT_TRUE(dev.OwnsAcquisition(FileOf(acquirer)));
        EXPECT_TRUE(dev.OwnsAcquisition(FileOf(registrar)));

        sim::ClearDebugOutput();
        (acquirerCloses ? acquirer : registrar).Close();
        EXPECT_EQ(TraceCount("QedrixDevice::Close Status 0"), 1u);
        EXPECT_EQ(dev.m_Interrupt.IsConnected(), !acquirerCloses);
        EXPECT_EQ(dev.m_Scan != nullptr, !acquirerCloses);
        EXPECT_EQ(dev.m_Pid != nullptr, !acquirerCloses);
        EXPECT_EQ(dev.m_PidEnabled, acquirerCloses ? 0 : 1);
        EXPECT_EQ(sim::UserMappingCount(sim::DefaultProcess()), acquirerCloses ? 0u : 1u);
        EXPECT_EQ(Registrations(dev), acquirerCloses ? 1u : 0u);
        EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), acquirerCloses ? 1u : 3u);

        // The other handle goes on working, and its registration too.
        Handle& other = acquirerCloses ? registrar : acquirer;
        uint32_t id = kUntouched;
        EXPECT_EQ(Send(other, qeda::kCmdGetDeviceId, {Addr(&id)}).status, STATUS_SUCCESS);
        EXPECT_EQ(id & 0xFFFF, 0xB101u);
        if (acquirerCloses) {
            InterruptServed(dev);
            EXPECT_TRUE(Signalled(event));
        }
        other.Close();
        EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 0u);
        NtClose(event);
    }
}

// The last close ends everything, whoever set it up (here: no handle on
// record at all).
TEST(OpenCloseTest, TheLastCloseTearsDownEverything) {
    Machine machine({Model(0xB101)});
    Handle only(0);
    QedrixDevice& dev = Machine::Device(0);
    HANDLE event = NewEvent();
    EXPECT_EQ(Send(only, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
    ASSERT_EQ(dev.m_Interrupt.Connect(&IgnoreInterrupt, &dev), STATUS_SUCCESS);
    SetUpScan(dev);
    dev.m_Pid = static_cast<PidBlock*>(KPool::Allocate(64));
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 4u);

    sim::ClearDebugOutput();
    only.Close();
    EXPECT_EQ(TraceCount("Entering CleanUp, 0x"), 1u);
    EXPECT_EQ(TraceCount("QedrixDevice::Close Status 0"), 1u);
    EXPECT_FALSE(dev.m_Interrupt.IsConnected());
    EXPECT_EQ(dev.m_Scan, nullptr);
    EXPECT_EQ(dev.m_Pid, nullptr);
    EXPECT_EQ(Registrations(dev), 0u);
    EXPECT_EQ(sim::UserMappingCount(sim::DefaultProcess()), 0u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 0u);
    NtClose(event);
}

// A look at the board from another process (a listing, say) leaves a scan
// it did not set up alone; the owner's close, the last one, releases it in
// the process that maps the ring.
TEST(OpenCloseTest, AScanOutlivesAnotherProcesssLookAtTheBoard) {
    Machine machine({Model(0xB101)});
    Handle owner(0);
    QedrixDevice& dev = Machine::Device(0);
    SetUpScan(dev);
    dev.SetScanOwner(FileOf(owner));
    PEPROCESS other = sim::CreateProcess("other");
    {
        sim::ProcessScope scope(other);
        Handle stranger(0);
        stranger.Close();
    }
    EXPECT_NE(dev.m_Scan, nullptr);
    EXPECT_EQ(sim::UserMappingCount(sim::DefaultProcess()), 1u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 2u);
    owner.Close();
    EXPECT_EQ(dev.m_Scan, nullptr);
    EXPECT_EQ(sim::UserMappingCount(sim::DefaultProcess()), 0u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 0u);
    sim::TerminateProcess(other);
}

// The last close in a process that does not map the ring releases the scan
// but cannot remove the view: the record waits for a close in the mapping
// process.
TEST(OpenCloseTest, AScanReleasedInAnotherProcessWaitsForACloseInItsOwn) {
    Machine machine({Model(0xB101)});
    QedrixDevice& dev = Machine::Device(0);
    Handle mapper(0);
    SetUpScan(dev);  // no owner on record: it lasts until the last close
    PEPROCESS other = sim::CreateProcess("other");
    HANDLE stranger = INVALID_HANDLE_VALUE;
    {
        sim::ProcessScope scope(other);
        stranger = Machine::Open(0);
    }
    mapper.Close();
    EXPECT_NE(dev.m_Scan, nullptr);
    {
        sim::ProcessScope scope(other);
        CloseHandle(stranger);
    }
    EXPECT_EQ(dev.m_Scan, nullptr);
    EXPECT_EQ(sim::UserMappingCount(sim::DefaultProcess()), 1u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 2u);
    Handle(0).Close();
    EXPECT_EQ(sim::UserMappingCount(sim::DefaultProcess()), 0u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 0u);
    sim::TerminateProcess(other);
}

// ---- Interrupt events.

class IntEventTest : public ::testing::Test {
protected:
    // The order of these members matters: the handle opens slot 0 of a running machine, and it is
    // closed before the machine shuts down because members are destroyed in reverse.
    Machine m_Machine{{Model(0xB434), Model(0xB101)}};
    Handle m_Handle{0};
    QedrixDevice& m_Dev = Machine::Device(0);
};

TEST_F(IntEventTest, EveryRegisteredEventIsSetPerServedInterrupt) {
    HANDLE first = NewEvent();
    HANDLE second = NewEvent();
    EXPECT_EQ(Send(m_Handle, qeda::kCmdIntRegisterEvent, {Addr(first)}).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(m_Handle, qeda::kCmdIntRegisterEvent, {Addr(second)}).status, STATUS_SUCCESS);
    // The same handle again is a registration of its own.
    EXPECT_EQ(Send(m_Handle, qeda::kCmdIntRegisterEvent, {Addr(second)}).status, STATUS_SUCCESS);
    // Two events but three records, since duplicates are not merged. Each record is one pool
    // block.
    EXPECT_EQ(Registrations(m_Dev), 3u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 3u);
    // Registering alone must not set the event, or the checks after the DPC would prove nothing.
    EXPECT_FALSE(Signalled(first));
    InterruptServed(m_Dev);
    EXPECT_TRUE(Signalled(first));
    EXPECT_TRUE(Signalled(second));
    // The registrations are still in place here; they go when the fixture closes its device
    // handle.
    NtClose(first);
    NtClose(second);
}

TEST_F(IntEventTest, OneEventRegisteredWithTwoBoards) {
    Handle other(1);
    HANDLE event = NewEvent();
    EXPECT_EQ(Send(m_Handle, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(other, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
    InterruptServed(Machine::Device(1));
    EXPECT_TRUE(Signalled(event));
    // The event stays set after the first board's DPC. Without this reset the second check would
    // pass even if the other board did nothing.
    NtResetEvent(event, nullptr);
    InterruptServed(m_Dev);
    EXPECT_TRUE(Signalled(event));
    NtClose(event);
}

TEST_F(IntEventTest, HandlesThatDoNotNameASettableEventAreIgnored) {
    HANDLE event = NewEvent();
    HANDLE waitOnly = nullptr;
    // Names the same event but grants only SYNCHRONIZE, so it can be waited on and not set.
    ASSERT_EQ(NtDuplicateHandle(event, &waitOnly, SYNCHRONIZE), STATUS_SUCCESS);
    // Null, an event without the right to set it, a handle to a file object, and two bare numbers
    // that were not returned by any event call.
    const uint64_t handles[] = {0, Addr(waitOnly), Addr(static_cast<HANDLE>(m_Handle)), 0x7FFC, Addr(event) + 4};
    // The command succeeds for each of them, so a caller cannot learn from the status that nothing
    // was registered.
    for (uint64_t handle : handles)
        EXPECT_EQ(Send(m_Handle, qeda::kCmdIntRegisterEvent, {handle}).status, STATUS_SUCCESS) << handle;
    EXPECT_EQ(Registrations(m_Dev), 0u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 0u);
    NtClose(waitOnly);
    NtClose(event);
}

TEST_F(IntEventTest, AFailedRecordAllocationRegistersNothing) {
    HANDLE event = NewEvent();
    sim::ClearDebugOutput();
    {
        // Fails the first allocation with the driver's tag, and only while this scope lasts, so no
        // other step of the test is affected.
        sim::FaultScope fault(sim::FaultSite::PoolAllocation, 1, kQedrixPoolTag);
        // The failure shows in the trace only; the request still completes with success.
        EXPECT_EQ(Send(m_Handle, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(TraceCount("Interrupt State Buffer Creation Fail!"), 1u);
    EXPECT_EQ(Registrations(m_Dev), 0u);
    // Closed before the count, because an event is orphaned only once no handle names it.
    NtClose(event);
    // The reference taken for the record was dropped again.
    EXPECT_EQ(OrphanedEvents(), 0u);
}

// The handle outlives a stop and a start (a rebalance), and so does what it
// registered: the first interrupt after the start sets its event.
TEST_F(IntEventTest, ARegistrationOutlivesAStopAndStart) {
    HANDLE event = NewEvent();
    EXPECT_EQ(Send(m_Handle, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
    sim::ClearDebugOutput();
    EXPECT_EQ(sim::io::StopDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(TraceCount("Entering QedrixDevice::OnStopDevice"), 1u);
    EXPECT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(Registrations(m_Dev), 1u);
    InterruptServed(m_Dev);
    EXPECT_TRUE(Signalled(event));
    // The close of its handle still takes it away.
    m_Handle.Close();
    EXPECT_EQ(Registrations(m_Dev), 0u);
    EXPECT_EQ(sim::PoolBlocks(kQedrixPoolTag), 0u);
    NtClose(event);
}

// ---- PnP requests passed down.

struct PnpCase {
    UCHAR minor;
    const char* name;
};
void PrintTo(const PnpCase& c, std::ostream* os) { *os << c.name; }

class DefaultPnpTest : public ::testing::TestWithParam<PnpCase> {};

TEST_P(DefaultPnpTest, TracedByNameAndPassedDown) {
    Machine machine({Model(0xB101)});
    sim::ClearDebugOutput();
    IO_STATUS_BLOCK result{};
    // The return value is left unused, as these minors may succeed or fail in the bus. What counts
    // is the trace and the answer to be freed.
    sim::io::SendPnp(0, GetParam().minor, &result);
    // An answer of the bus (an ID string) is the receiver's to free.
    if (NT_SUCCESS(result.Status) && result.Information != 0)
        ExFreePool(reinterpret_cast<PVOID>(result.Information));
    EXPECT_EQ(TraceCount(std::string("Entering QedrixDevice::DefaultPnp with IRP minor function=") + GetParam().name),
              1u);
    EXPECT_EQ(TraceCount("##Entering QedrixDevice::run success "), 1u);
    EXPECT_EQ(TraceCount("##Entering QedrixDevice::PnpCall "), 1u);
}

// 0x0E and 0x18 have no name in the driver's trace but go down the same path. The test names use
// the minor number because those two share one text and the names in a suite must differ.
INSTANTIATE_TEST_SUITE_P(Minors, DefaultPnpTest,
                         ::testing::Values(PnpCase{IRP_MN_QUERY_CAPABILITIES, "IRP_MN_QUERY_CAPABILITIES"},
                                           PnpCase{IRP_MN_QUERY_ID, "IRP_MN_QUERY_ID"},
                                           PnpCase{IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                                                   "IRP_MN_FILTER_RESOURCE_REQUIREMENTS"},
                                           PnpCase{IRP_MN_DEVICE_USAGE_NOTIFICATION,
                                                   "IRP_MN_DEVICE_USAGE_NOTIFICATION"},
                                           PnpCase{0x0E, "<unknown minor function>"},
                                           PnpCase{0x18, "<unknown minor function>"}),
                         [](const auto& param) { return "Minor" + std::to_string(param.param.minor); });

// WMI requests are not the board's: they travel on to the bus driver and
// come back with its answer, never as a request nobody handles.
TEST(SystemControlTest, PassedDownToTheBus) {
    Machine machine({Model(0xB101)});
    PDEVICE_OBJECT pdo = sim::io::PhysicalDevice(0);
    // The top of the stack, so the request passes through qedrix before it can reach the physical
    // device at the bottom.
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    ASSERT_NE(top, pdo) << "qedrix is not attached";
    int reachedBus = 0;
    // Counts the request only on arrival at the bus's own device; passing through the devices
    // above it does not add to the count.
    sim::io::ScopedIrpObserver observer([&](PDEVICE_OBJECT device, PIRP irp) {
        if (device == pdo && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SYSTEM_CONTROL) ++reachedBus;
    });

    struct Wait {
        static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            // Stops the completion here, so the IRP stays the test's to read and to free.
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    };
    // A location for each device in the stack; with fewer, a driver passing the request on would
    // run out of them.
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The starting status differs from the STATUS_NOT_IMPLEMENTED tested below, so that value
    // could only have been put there by a driver.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    IoSetCompletionRoutine(irp, &Wait::Done, &done, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // Covers a request completed at once and one completed later. It must finish before the
    // function returns, since the event lives on this stack.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read before the IRP is freed.
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);

    EXPECT_EQ(reachedBus, 1);
    EXPECT_NE(status, STATUS_NOT_IMPLEMENTED);
}

// ---- Power.

struct PowerCase {
    const char* name;
    SYSTEM_POWER_STATE state;
    bool restarts;
};
void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class PowerTest : public ::testing::TestWithParam<PowerCase> {};

TEST_P(PowerTest, WakingFromDeepSleepStartsTheBoardAgain) {
    const PowerCase& c = GetParam();
    Machine machine({Model(0xB101, boards::AccessMode::Memory)});
    const QedrixDevice& dev = Machine::Device(0);
    uint64_t windows[5];
    // A copy, because `dev` is the live record and a restart could rewrite its windows. The local
    // array must be as long as m_Window.
    std::copy(std::begin(dev.m_Window), std::end(dev.m_Window), windows);
    EXPECT_EQ(sim::io::SleepSystem(c.state), STATUS_SUCCESS);
    // Trace and access log are cleared between sleep and wake, so everything counted below was
    // caused by the wake.
    sim::ClearDebugOutput();
    machine.Board(0).ClearAccessLog();
    EXPECT_EQ(sim::io::WakeSystem(), STATUS_SUCCESS);
    EXPECT_EQ(TraceCount("Entering QedrixDevice::DefaultPower"), 1u);
    const size_t restarts = c.restarts ? 1 : 0;
    EXPECT_EQ(TraceCount("Entering QedrixDevice::OnStartDevice"), restarts);
    // The re-run start gets no resource list, unlike a PnP start, and must keep what the last one
    // found.
    EXPECT_EQ(TraceCount("No allocated resources !"), restarts);
    boards::AccessFilter writes;
    writes.dir = boards::Direction::Write;
    // A restart shows on the board as at least one write; waking from S1 must write nothing at
    // all.
    EXPECT_EQ(machine.Board(0).AccessLog(writes).empty(), !c.restarts);
    // The re-run keeps the windows, mode and interrupt of the last start.
    EXPECT_TRUE(std::equal(std::begin(windows), std::end(windows), std::begin(dev.m_Window)));
    EXPECT_EQ(dev.m_UseMemory, 1);
    EXPECT_EQ(dev.m_DeviceId, 0xB101);
}

// The line runs between S1 and S2: from S2 on, the start-up is run again on waking.
INSTANTIATE_TEST_SUITE_P(States, PowerTest,
                         ::testing::Values(PowerCase{"S1", PowerSystemSleeping1, false},
                                           PowerCase{"S2", PowerSystemSleeping2, true},
                                           PowerCase{"S3", PowerSystemSleeping3, true},
                                           PowerCase{"S4", PowerSystemHibernate, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- Removal.

TEST(RemovalTest, NothingOfTheDriverOutlivesTheDevice) {
    // The second board keeps the driver loaded and is looked at again at the end.
    Machine machine({Model(0xB101, boards::AccessMode::Memory), Model(0xB402)});
    {
        // The handle closes at the end of this block, so the removal finds no open handle. The
        // event is closed before that, which leaves the registration's reference as the only one.
        Handle handle(0);
        HANDLE event = NewEvent();
        EXPECT_EQ(Send(handle, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
        SetUpScan(Machine::Device(0));
        NtClose(event);
    }
    sim::ClearDebugOutput();
    EXPECT_EQ(sim::io::RemoveDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(TraceCount("Entering QedrixDevice::OnRemoveDevice"), 1u);
    EXPECT_EQ(TraceCount("Entering QedrixDevice::~QedrixDevice() (destructor)"), 1u);
    // Checks by pool tag, so it covers the whole driver: the board in slot 1 must hold no block
    // either.
    sim::CheckNoLeaks(kQedrixPoolTag, "device removal");
    sim::CheckNoUserMappings(kQedrixPoolTag, "device removal");
    EXPECT_EQ(OrphanedEvents(), 0u);
    EXPECT_EQ(sim::ConnectedInterrupts(), 0u);
    // Removing slot 0 must leave the other board's interface enabled.
    EXPECT_EQ(Machine::InterfacePath(1).empty(), false);
}

// The last close finishes the removal. With the board alone in the machine
// it also unloads the driver, so the file being closed must be gone by then
// (the unload checks count every object still referenced); a second board
// keeps the driver loaded past the removal.
TEST(RemovalTest, ASurpriseRemovalWaitsForTheLastClose) {
    for (const bool alone : {true, false}) {
        SCOPED_TRACE(alone ? "one board" : "a second board");
        std::vector<boards::BoardConfig> boards{Model(0xB414)};
        if (!alone) boards.push_back(Model(0xB101));
        Machine machine(boards);
        Handle handle(0);
        HANDLE event = NewEvent();
        EXPECT_EQ(Send(handle, qeda::kCmdIntRegisterEvent, {Addr(event)}).status, STATUS_SUCCESS);
        sim::ClearDebugOutput();
        EXPECT_EQ(sim::io::SurpriseRemoveDevice(0), STATUS_SUCCESS);
        EXPECT_EQ(TraceCount("Entering QedrixDevice::OnRemoveDevice"), 1u);
        EXPECT_EQ(TraceCount("(destructor)"), 0u);
        handle.Close();
        EXPECT_EQ(TraceCount("Entering QedrixDevice::OnRemoveDevice"), 1u);
        EXPECT_EQ(TraceCount("(destructor)"), 1u);
        EXPECT_EQ(sim::io::GetDeviceInfo(0).state, sim::io::DeviceState::Gone);
        EXPECT_EQ(sim::io::LoadedDriver(kQedrixServiceName) == nullptr, alone);
        sim::CheckNoLeaks(kQedrixPoolTag, "device removal");
        NtClose(event);
    }
}

// ---- Start-up: resource walk and identification.

struct WalkCase {
    const char* name;
    std::vector<boards::WindowSpec> windows;
    uint8_t useMemory;
    // At most 5, the number of windows kept, even where more ranges of that kind are given.
    size_t chosen;  // ranges of the chosen kind
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class ResourceWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ResourceWalkTest, TheKindWithMoreRangesBecomesTheWindows) {
    const WalkCase& c = GetParam();
    boards::BoardConfig config = Model(0xB402);
    config.windows = c.windows;
    Machine machine({config});
    const QedrixDevice& dev = Machine::Device(0);
    EXPECT_EQ(dev.m_UseMemory, c.useMemory);
    // The list is picked by the expected kind, not by what the driver chose, so a wrong choice
    // also shows up in the addresses.
    const uint64_t* chosen = c.useMemory ? dev.m_MemBase : dev.m_PortBase;
    for (size_t i = 0; i < 5; ++i) {
        if (i < c.chosen) {
            EXPECT_NE(dev.m_Window[i], 0u) << i;
            EXPECT_EQ(dev.m_Window[i], chosen[i]) << i;
        } else {
            EXPECT_EQ(dev.m_Window[i], 0u) << i;
        }
    }
    // The serial control register follows window 0, at offset 0x50 in either kind.
    EXPECT_EQ(dev.m_SerialCtl, dev.m_Window[0] + 0x50);
    // Each range lands in its own list, in resource order; a sixth and later
    // range of a kind is counted but neither stored nor mapped.
    size_t ports = 0;
    size_t memories = 0;
    for (const boards::WindowSpec& w : c.windows) {
        if (w.kind == WindowKind::Port) {
            // Lengths are checked for both kinds, including the one that was not chosen. From the
            // sixth range on there is no entry to compare.
            if (ports < 5) {
                EXPECT_EQ(dev.m_PortLength[ports], w.length);
            }
            ++ports;
        } else {
            if (memories < 5) {
                EXPECT_EQ(dev.m_MemLength[memories], w.length);
            }
            ++memories;
        }
    }
    // With fewer than five ports, the first unused entry must be zero: two ports look at entry 2.
    // With five or more, the last entry must be filled: seven ports look at entry 4.
    EXPECT_EQ(dev.m_PortBase[ports < 5 ? ports : 4] == 0, ports < 5);
}

// Equal counts go to ports. The count includes ranges that are not stored, so six memories beat
// five ports. The ranges past the fifth have lengths of their own (0x400; 0x40 and 0x80), so
// storing one over the last entry would show in the length check.
INSTANTIATE_TEST_SUITE_P(
    Windows, ResourceWalkTest,
    ::testing::Values(
        WalkCase{"FivePorts", std::vector<boards::WindowSpec>(5, {WindowKind::Port}), 0, 5},
        WalkCase{"FiveMemories", std::vector<boards::WindowSpec>(5, {WindowKind::Memory}), 1, 5},
        WalkCase{"OneMemoryTwoPorts", {{WindowKind::Memory}, {WindowKind::Port}, {WindowKind::Port, 0x40}}, 0, 2},
        WalkCase{"TwoMemoriesOnePort", {{WindowKind::Memory, 0x200}, {WindowKind::Port}, {WindowKind::Memory}}, 1, 2},
        WalkCase{"ATieUsesPorts", {{WindowKind::Memory}, {WindowKind::Port}}, 0, 1},
        // Six memory ranges outnumber five ports, though only five are kept.
        WalkCase{"SixMemoriesFivePorts",
                 {{WindowKind::Port}, {WindowKind::Memory}, {WindowKind::Memory}, {WindowKind::Port},
                  {WindowKind::Memory}, {WindowKind::Memory}, {WindowKind::Port}, {WindowKind::Memory},
                  {WindowKind::Port}, {WindowKind::Memory, 0x400}, {WindowKind::Port}},
                 1, 5},
        WalkCase{"SevenPortsOneMemory",
                 {{WindowKind::Memory}, {WindowKind::Port}, {WindowKind::Port}, {WindowKind::Port},
                  {WindowKind::Port}, {WindowKind::Port}, {WindowKind::Port, 0x40}, {WindowKind::Port, 0x80}},
                 0, 5}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(StartupTest, InterruptAndIdentityOfTheBoard) {
    boards::BoardConfig old = Model(0xB104);
    // Revision and programming interface are both set, so that their places in m_Revision can be
    // told apart below.
    old.revision = 0x0F;
    old.programmingInterface = 0x01;
    Machine machine({old, Model(0xB402)});
    const QedrixDevice& withInterrupt = Machine::Device(0);
    const uint32_t line = *machine.Bus().LineOf(0);
    EXPECT_EQ(withInterrupt.m_IrqVector, sim::VectorForLine(line));
    EXPECT_EQ(withInterrupt.m_IrqLevel, sim::IrqlForLine(line));
    EXPECT_EQ(withInterrupt.m_Interrupt.Vector(), sim::VectorForLine(line));
    EXPECT_EQ(withInterrupt.m_Interrupt.Irql(), sim::IrqlForLine(line));
    EXPECT_EQ(withInterrupt.m_Interrupt.Mode(), LevelSensitive);
    EXPECT_TRUE(withInterrupt.m_Interrupt.Shared());
    EXPECT_EQ(withInterrupt.m_Interrupt.Affinity(), 1u);
    EXPECT_EQ(withInterrupt.m_DeviceId, 0xB104);
    EXPECT_EQ(withInterrupt.m_BridgeId, 0x9030);
    // Programming interface 0x01 in the high byte, revision 0x0F in the low byte.
    EXPECT_EQ(withInterrupt.m_Revision, 0x010F);

    const QedrixDevice& without = Machine::Device(1);
    // All ones marks a board with no interrupt. Its interrupt object is still initialized, so
    // having one says nothing about a vector.
    EXPECT_EQ(without.m_IrqVector, 0xFFFFFFFFu);
    EXPECT_TRUE(without.m_Interrupt.IsInitialized());
    EXPECT_EQ(without.m_DeviceId, 0xB402);
    EXPECT_EQ(without.m_BridgeId, 0x9050);
    EXPECT_EQ(without.m_Revision, 0x0010);
}

TEST(StartupTest, AStartAfterAStopWalksTheNewResources) {
    Machine machine({Model(0xB101, boards::AccessMode::Memory)});
    EXPECT_EQ(sim::io::StopDevice(0), STATUS_SUCCESS);
    sim::ClearDebugOutput();
    EXPECT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(TraceCount("Entering QedrixDevice::OnStartDevice"), 1u);
    // A PnP start brings a resource list, so the walk runs in full, unlike the start after a wake.
    EXPECT_EQ(TraceCount("No allocated resources !"), 0u);
    // The windows work after the re-mapping.
    Handle handle(0);
    const QedrixDevice& dev = Machine::Device(0);
    uint32_t value = kUntouched;
    // Window 2 answers 0x4242 at byte offset 0x8. The command below passes 2 as a doubleword
    // index, and 2 * 4 = 8.
    machine.Board(0).ScriptReadAlways(2, 0x8, 0x4242);
    // The command takes the low 32 bits of the base of window 2, read from the record after the
    // restart, so the value comes back only if the new mapping is in place.
    EXPECT_EQ(Send(handle, qeda::kCmdReadMemDw, {static_cast<uint32_t>(dev.m_MemBase[2]), 2, Addr(&value)}).status,
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x4242u);
}

}  // namespace
}  // namespace coretest
