// KDriver and KPnpDevice through the PnP manager: loading, device creation
// in the extension, naming, interfaces, the standard PnP policy, defaults
// for other requests and outstanding-request counting.
#include "machine_fixture.h"

namespace fwtest {
namespace {

using DeviceTest = MachineFixture;

std::string NameOf(const KPnpDevice* device) { return sim::Narrow(device->DeviceName()); }

// Sends a request of any major function from kernel mode and waits for it.
NTSTATUS SendMajor(PDEVICE_OBJECT device, UCHAR major) {
    // A local struct, because a function cannot be defined inside another one but a static member
    // can serve as the completion routine.
    struct Wait {
        static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    };
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // By WDM convention a PnP request starts as not supported. A driver that does not handle it
    // leaves the status alone, and the sender can tell.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    IoSetCompletionRoutine(irp, &Wait::Done, &done, TRUE, TRUE, TRUE);
    // The return value may be only STATUS_PENDING, so the final status is read from the IRP after
    // the wait.
    IoCallDriver(device, irp);
    // There is no timeout because the event lives on this stack frame: returning early would leave
    // the completion routine with a dangling pointer.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

TEST_F(DeviceTest, DriverEntryReadsItsParametersAndTraces) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    EXPECT_EQ(Probe().openStatus, STATUS_SUCCESS);
    EXPECT_EQ(Probe().answerStatus, STATUS_SUCCESS);
    // 42 is the value the fixture's SetUp() wrote before booting. The lookup of a missing value
    // must report the failure and leave 0 as the result.
    EXPECT_EQ(Probe().answer, 42u);
    EXPECT_EQ(Probe().missingStatus, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Probe().missing, 0u);
    const std::vector<std::string> lines = sim::DebugLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "fwtest: In DriverEntry"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "fwtest: answer loaded from registry: [42]"), lines.end());
}

TEST_F(DeviceTest, DevicesLiveInTheirExtensionsNamedByUnit) {
    // This must come before Install(), which creates the devices and gives them their power flags.
    sim::io::SetPdoPowerFlags(1, DO_POWER_INRUSH);
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    for (size_t slot : {0u, 1u}) {
        SCOPED_TRACE(slot);
        TestDevice* device = DeviceAt(slot);
        ASSERT_NE(device, nullptr);
        PDEVICE_OBJECT fdo = device->DeviceObject();
        // The C++ object is placed in the extension memory itself; the extension does not merely
        // hold a pointer to it.
        EXPECT_EQ(fdo->DeviceExtension, static_cast<void*>(device));
        // The I/O manager hands out a zeroed extension, and constructing the object in it must
        // leave these members as they were.
        for (ULONG v : device->m_Untouched) EXPECT_EQ(v, 0u);
        EXPECT_EQ(device->m_Unit, slot);
        EXPECT_EQ(NameOf(device), "\\Device\\FwTestDevice" + std::to_string(slot));
        EXPECT_EQ(device->ConstructorStatus(), STATUS_SUCCESS);
        EXPECT_EQ(fdo->DeviceType, FILE_DEVICE_UNKNOWN);
        EXPECT_EQ(fdo->Characteristics, 0u);
        EXPECT_TRUE(fdo->Flags & DO_DIRECT_IO);
        // A new device object carries this flag until AddDevice clears it. While it is set, the
        // I/O manager refuses to open the device or attach to it.
        EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
        EXPECT_EQ(device->m_Lower.PDO(), sim::io::PhysicalDevice(slot));
        // No filter sits between the two, so the top of the lower stack is the physical device
        // itself.
        EXPECT_EQ(device->m_Lower.TopOfStack(), sim::io::PhysicalDevice(slot));
    }
    // The power bits come from each board's physical device object.
    EXPECT_EQ(DeviceAt(0)->DeviceObject()->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH), DO_POWER_PAGABLE);
    // Inrush and pageable exclude each other, so slot 1 must show only the bit set above, while
    // slot 0 shows only the pageable one.
    EXPECT_EQ(DeviceAt(1)->DeviceObject()->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH), DO_POWER_INRUSH);

    // The name is a real device object name.
    HANDLE handle = Open("\\Device\\FwTestDevice1");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    // Closing the only handle sends clean-up first and then close.
    EXPECT_LT(IndexOf("Create"), IndexOf("CleanUp"));
    EXPECT_LT(IndexOf("CleanUp"), IndexOf("Close"));
}

TEST_F(DeviceTest, FailedCreationLeavesTheUnitForTheNextDevice) {
    // Each case breaks device creation at a different step. Where the constructor has already run,
    // the object must be destroyed again and its unit number given back.
    struct Case {
        const char* what;
        sim::io::IoFaultSite site;
        NTSTATUS status;
        bool constructed;  // the constructor ran (and the destructor must too)
    };
    const Case cases[] = {
        {"device object", sim::io::IoFaultSite::CreateDevice, STATUS_INSUFFICIENT_RESOURCES, false},
        {"interface", sim::io::IoFaultSite::RegisterInterface, STATUS_INSUFFICIENT_RESOURCES, true},
        {"attachment", sim::io::IoFaultSite::AttachDevice, STATUS_NO_SUCH_DEVICE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture boots one machine per test, so each case replaces it to start with unused
        // unit numbers and an empty journal.
        TearDown();
        SetUp();
        // Armed after the boot and before the install, so that the first use of the site is slot
        // 0's device and slot 1 goes through.
        sim::io::FailNthIo(c.site, 1);
        // One board failing does not make the driver's installation fail; the error shows in that
        // slot's last status.
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        EXPECT_EQ(sim::io::GetDeviceInfo(0).lastStatus, c.status);
        EXPECT_EQ(sim::io::FunctionDevice(0), nullptr);
        // Unit 0 is tried twice (slot 0 fails, slot 1 takes it); the failed
        // one is destroyed if it was ever constructed.
        EXPECT_EQ(CountOf("AddDevice 0"), 2u);
        // For the device object case only slot 1 gets as far as a constructor, giving one "ctor 0"
        // and no "dtor 0". For the other two, slot 0 adds a second constructor and one destructor.
        EXPECT_EQ(CountOf("ctor 0"), c.constructed ? 2u : 1u);
        EXPECT_EQ(CountOf("dtor 0"), c.constructed ? 1u : 0u);
        // The board in slot 1 got the unit the failure left unused ...
        ASSERT_NE(DeviceAt(1), nullptr);
        EXPECT_EQ(NameOf(DeviceAt(1)), "\\Device\\FwTestDevice0");
        // ... and slot 0 the next one when it is started again.
        ASSERT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
        ASSERT_NE(DeviceAt(0), nullptr);
        EXPECT_EQ(NameOf(DeviceAt(0)), "\\Device\\FwTestDevice1");
    }
}

TEST_F(DeviceTest, StartGoesToTheLowerDriversBeforeOnStartDevice) {
    // Installed before the driver because the start requests are sent during Install().
    // FromDeviceObject() returns null for a device that is not the framework's, which picks out
    // the lower one.
    sim::io::ScopedIrpObserver observer([](PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);  // the receiver's
        if (KPnpDevice::FromDeviceObject(device) == nullptr && stack->MajorFunction == IRP_MJ_PNP &&
            stack->MinorFunction == IRP_MN_START_DEVICE)
            Journal::Add("lower START");
    });
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    const std::vector<std::string> entries = Journal::Entries();
    const std::vector<std::string> expected = {"AddDevice 0", "ctor 0",        "lower START",   "OnStartDevice",
                                               "AddDevice 1", "ctor 1",        "lower START",   "OnStartDevice"};
    EXPECT_EQ(entries, expected);

    // The request OnStartDevice saw carried the translated resources.
    TestDevice* device = DeviceAt(1);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device->m_StartTranslated, nullptr);
    EXPECT_EQ(device->m_PortStart, FakeBus::PortBase(1));
    EXPECT_EQ(device->m_InterruptVector, sim::VectorForLine(FakeBus::LineOf(1)));
    EXPECT_EQ(device->m_InterruptIrql, sim::IrqlForLine(FakeBus::LineOf(1)));
    // Configuration space through the lower stack.
    EXPECT_EQ(device->m_SubsystemId, 0xB202);
    // Configuration space is little-endian, so vendor 0x10B5 is read as the bytes 0xB5, 0x10.
    EXPECT_EQ(device->m_Header[0], 0xB5);
    EXPECT_EQ(device->m_Header[1], 0x10);
    EXPECT_EQ(device->m_Header[KPciConfiguration::kRevisionId], 0x11);
}

TEST_F(DeviceTest, InterfaceIsEnabledWhileStartedOnly) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    std::vector<NtDeviceInterface> list = Interfaces();
    ASSERT_EQ(list.size(), 2u);
    for (const NtDeviceInterface& i : list) EXPECT_TRUE(i.enabled) << i.path;
    TestDevice* device = DeviceAt(0);
    EXPECT_TRUE(device->InterfaceEnabled());

    // The interface path opens the device.
    HANDLE handle = Open(InterfaceOf(list, 0)->path);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(NtClose(handle), STATUS_SUCCESS);

    // A stop keeps the device object, so the pointer taken above stays valid for the checks that
    // follow.
    ASSERT_EQ(sim::io::StopDevice(0), STATUS_SUCCESS);
    EXPECT_TRUE(Journal::Contains("OnStopDevice"));
    EXPECT_EQ(device->PnpState(), KPnpState::Stopped);
    list = Interfaces();
    ASSERT_NE(InterfaceOf(list, 0), nullptr);
    EXPECT_FALSE(InterfaceOf(list, 0)->enabled);
    EXPECT_TRUE(InterfaceOf(list, 1)->enabled);

    // A start after a stop reuses the device object and enables again.
    Journal::Clear();
    ASSERT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(DeviceAt(0), device);
    // Units 0 and 1 are taken, so creating another device here would be journaled as unit 2.
    EXPECT_FALSE(Journal::Contains("AddDevice 2"));
    EXPECT_TRUE(Journal::Contains("OnStartDevice"));
    EXPECT_TRUE(InterfaceOf(Interfaces(), 0)->enabled);
    EXPECT_EQ(device->PnpState(), KPnpState::Started);
}

TEST_F(DeviceTest, RemovalDestroysTheDeviceAndTheLastOneUnloads) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    // Each started device holds one record allocated with the driver's tag.
    EXPECT_EQ(sim::PoolBlocks(kTestTag), 2u);

    ASSERT_EQ(sim::io::RemoveDevice(0), STATUS_SUCCESS);
    EXPECT_LT(IndexOf("DefaultPnp 0x01"), IndexOf("OnRemoveDevice"));  // QUERY_REMOVE first
    EXPECT_LT(IndexOf("OnRemoveDevice"), IndexOf("dtor 0"));
    EXPECT_EQ(sim::io::FunctionDevice(0), nullptr);
    // Kept in a named vector because InterfaceOf() returns a pointer into it that is used on the
    // following lines.
    const std::vector<NtDeviceInterface> after = Interfaces();
    const NtDeviceInterface* removed = InterfaceOf(after, 0);
    // The interface may be gone from the list or still be listed as disabled; both are accepted.
    EXPECT_TRUE(removed == nullptr || !removed->enabled);
    EXPECT_EQ(sim::PoolBlocks(kTestTag), 1u);
    EXPECT_FALSE(Journal::Contains("Unload"));

    // With the second device gone the driver has none left, which must unload it and release its
    // last pool block.
    ASSERT_EQ(sim::io::RemoveDevice(1), STATUS_SUCCESS);
    EXPECT_TRUE(Journal::Contains("dtor 1"));
    EXPECT_TRUE(Journal::Contains("Unload"));
    EXPECT_EQ(sim::io::LoadedDriver(kService), nullptr);
    EXPECT_EQ(sim::PoolBlocks(kTestTag), 0u);
}

TEST_F(DeviceTest, SurpriseRemovalWaitsForTheLastHandle) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    HANDLE handle = Open("\\Device\\FwTestDevice0");
    ASSERT_NE(handle, nullptr);

    // The open handle splits the removal in two: OnRemoveDevice runs now, while the destructor
    // waits for the handle to close. Until then DeviceAt(0) still returns the object.
    ASSERT_EQ(sim::io::SurpriseRemoveDevice(0), STATUS_SUCCESS);
    EXPECT_TRUE(Journal::Contains("OnRemoveDevice"));
    EXPECT_FALSE(Journal::Contains("dtor 0"));
    EXPECT_EQ(DeviceAt(0)->PnpState(), KPnpState::SurpriseRemoved);
    EXPECT_FALSE(DeviceAt(0)->InterfaceEnabled());

    // New work is refused; the handle can still be closed.
    ULONG count = 0;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(NtDeviceIoControlFile(handle, &iosb, kIoctlCount, nullptr, 0, &count, sizeof(count)),
              STATUS_DELETE_PENDING);
    ASSERT_EQ(NtClose(handle), STATUS_SUCCESS);
    EXPECT_LT(IndexOf("Close"), IndexOf("dtor 0"));
    // The final removal after the close must not call OnRemoveDevice a second time.
    EXPECT_EQ(CountOf("OnRemoveDevice"), 1u);
}

TEST_F(DeviceTest, OtherMinorsAndPowerRequestsReachTheDefaults) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    // Drops the entries of the installation, so the exact comparison below covers just the two
    // requests sent here.
    Journal::Clear();
    sim::io::SendPnp(0, IRP_MN_QUERY_CAPABILITIES);
    sim::io::SendPnp(0, 0x0E);
    EXPECT_EQ(Journal::Entries(), (std::vector<std::string>{"DefaultPnp 0x09", "DefaultPnp 0x0E"}));

    Journal::Clear();
    ASSERT_EQ(sim::io::SleepSystem(PowerSystemSleeping3), STATUS_SUCCESS);
    ASSERT_EQ(sim::io::WakeSystem(), STATUS_SUCCESS);
    // SYSTEM_POWER_STATE values: 1 working, 4 S3.
    EXPECT_EQ(Journal::Entries(), (std::vector<std::string>{
                                      "DefaultPower 0x02 S4 from 1", "DefaultPower 0x02 S4 from 1",
                                      "DefaultPower 0x02 S1 from 4", "DefaultPower 0x02 S1 from 4"}));
    EXPECT_EQ(DeviceAt(0)->OutstandingRequestCount(), 0);
}

TEST_F(DeviceTest, MajorFunctionsWithoutAHandlerAreNotImplemented) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    TestDevice* device = DeviceAt(0);
    for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_QUERY_INFORMATION, IRP_MJ_FLUSH_BUFFERS,
                        IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_SHUTDOWN}) {
        // The request must be completed and not just refused, since SendMajor() waits without a
        // timeout.
        EXPECT_EQ(SendMajor(device->DeviceObject(), major), STATUS_NOT_IMPLEMENTED) << Hex(major);
    }
    // A control code the device does not know falls to the base handler.
    HANDLE handle = Open("\\Device\\FwTestDevice0");
    ULONG out = 0;
    EXPECT_EQ(NtDeviceIoControlFile(handle, nullptr, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9FF, METHOD_BUFFERED, 0), nullptr,
                                    0, &out, sizeof(out)),
              STATUS_NOT_IMPLEMENTED);
    NtClose(handle);
    EXPECT_EQ(device->OutstandingRequestCount(), 0);
}

TEST_F(DeviceTest, SystemControlIsPassedToTheLowerDevice) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = sim::io::PhysicalDevice(0);
    int reachedPdo = 0;
    sim::io::ScopedIrpObserver observer([&](PDEVICE_OBJECT device, PIRP irp) {
        if (device == pdo && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SYSTEM_CONTROL) ++reachedPdo;
    });
    // The lower device chooses the status, so the test only rules out the framework's own default
    // answer. The observer count proves that the request got there exactly once.
    EXPECT_NE(SendMajor(DeviceAt(0)->DeviceObject(), IRP_MJ_SYSTEM_CONTROL), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(reachedPdo, 1);
    EXPECT_EQ(DeviceAt(0)->OutstandingRequestCount(), 0);
}

TEST_F(DeviceTest, RequestIsCountedWhileInsideTheDevice) {
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    HANDLE handle = Open("\\Device\\FwTestDevice0");
    // Starts at a value no real count would have here, so an output that was never written fails
    // the check.
    ULONG seen = 0xFFFF;
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(NtDeviceIoControlFile(handle, &iosb, kIoctlCount, nullptr, 0, &seen, sizeof(seen)), STATUS_SUCCESS);
    // The one request counted is this control request itself. The count is back at 0 below while
    // the handle is still open, so an open handle does not count.
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(DeviceAt(0)->OutstandingRequestCount(), 0);
    NtClose(handle);
}

// A driver whose entry fails is not kept.
int g_FailingDrivers = 0;
class FailingDriver : public KDriver {
public:
    // Together with the destructor this keeps g_FailingDrivers equal to the number of live
    // instances.
    FailingDriver() { ++g_FailingDrivers; }
    ~FailingDriver() override { --g_FailingDrivers; }
    NTSTATUS DriverEntry(PUNICODE_STRING) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS AddDevice(PDEVICE_OBJECT) override { return STATUS_UNSUCCESSFUL; }
};

TEST_F(DeviceTest, FailingDriverEntryUnloadsTheInstance) {
    sim::io::DriverSpec spec;
    spec.serviceName = "fwfail";
    spec.entry = &KDriverEntry<FailingDriver>;
    EXPECT_EQ(sim::io::InstallDriver(spec), STATUS_UNSUCCESSFUL);
    // Zero after the failed install means the instance was destroyed again, and the null check
    // below makes sure that no pointer to it remains.
    EXPECT_EQ(g_FailingDrivers, 0);
    EXPECT_EQ(KDriver::DriverInstance(), nullptr);
    sim::io::UninstallDriver("fwfail");
}

}  // namespace
}  // namespace fwtest
