// The PnP and power managers with the bus driver stand-in: loading the
// driver for matching boards, the start resources, stop / start / remove /
// surprise removal, other minor codes, system sleep and wake, device
// properties, configuration reads and interface state.

#include "machine.h"

#include <cstring>

namespace iotest {
namespace {

class PnpTest : public MachineTest {
protected:
    // Keeps the order in which the driver saw the requests and drops those of other slots, so a
    // test can compare one board's exact sequence.
    std::vector<UCHAR> MinorsOf(UCHAR major, size_t slot) {
        std::vector<UCHAR> minors;
        for (const Event& e : TestDriver().EventsOf(major))
            if (e.slot == slot) minors.push_back(e.minor);
        return minors;
    }
    // Empties the request logs only; other driver state, such as the unload count and the faults,
    // is kept. Tests call it after set-up so that later comparisons start from nothing.
    void ClearEvents() {
        std::lock_guard<std::mutex> guard(TestDriver().lock);
        TestDriver().events.clear();
        TestDriver().fileRequests.clear();
    }
};

TEST_F(PnpTest, DriverLoadsOnceAndStartsTheMatchingBoardsInSlotOrder) {
    m_Bus.Insert(2, FakeBus::Board(0xA123, 2));  // another family: no driver
    m_Bus.Insert(3, FakeBus::Board(0xB434, 3));
    sim::RegistrySetDword(std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") + kServiceName +
                              "\\Parameters",
                          "BreakOnEntry", 0);
    Boot();
    // Has to come between Boot(), which creates the physical device, and the install, during which
    // the driver sets up its function device from these flags.
    sim::io::SetPdoPowerFlags(3, DO_POWER_INRUSH);
    ASSERT_EQ(Install(), STATUS_SUCCESS);

    TestDriverState& driver = TestDriver();
    EXPECT_EQ(driver.registryPaths,
              std::vector<std::string>{"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\IoTest"});
    // Slot 2 is missing because subsystem ID 0xA123 belongs to neither family; the gap must not
    // stop slot 3 from being served.
    EXPECT_EQ(driver.addedSlots, (std::vector<size_t>{0, 1, 3}));
    std::vector<size_t> startedSlots;
    for (const Event& e : driver.EventsOf(IRP_MJ_PNP))
        if (e.minor == IRP_MN_START_DEVICE) startedSlots.push_back(e.slot);
    EXPECT_EQ(startedSlots, (std::vector<size_t>{0, 1, 3}));
    // Set before the boot and read after the install, so this shows that neither step wiped the
    // registry value.
    EXPECT_EQ(sim::RegistryGetDword(std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\") +
                                        kServiceName + "\\Parameters",
                                    "BreakOnEntry"),
              0u);
    EXPECT_EQ(sim::io::GetDeviceInfo(2).state, sim::io::DeviceState::NoDriver);
    EXPECT_EQ(sim::io::GetDeviceInfo(3).state, sim::io::DeviceState::Started);
    // The function device took the physical device's power flags.
    EXPECT_EQ(sim::io::FunctionDevice(0)->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH), DO_POWER_PAGABLE);
    // Slot 3 shows the inrush flag alone, so the call above replaced the pagable default that slot
    // 0 still has.
    EXPECT_EQ(sim::io::FunctionDevice(3)->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH), DO_POWER_INRUSH);

    std::vector<std::string> paths = Paths();
    ASSERT_EQ(paths.size(), 3u);
    // The IDs come from the board's identity: SUBSYS_B1011234 is subsystem ID 0xB101 followed by
    // subsystem vendor 0x1234. Paths are listed in slot order, so index 2 below belongs to slot 3.
    EXPECT_EQ(paths[0], "\\\\?\\PCI#VEN_10B5&DEV_9030&SUBSYS_B1011234&REV_10#3&2411E603&0&50#"
                        "{5a1de9c3-1f2b-4c3d-9e8f-706152433425}");
    EXPECT_NE(paths[1].find("SUBSYS_C4011234"), std::string::npos);
    EXPECT_NE(paths[2].find("SUBSYS_B4341234"), std::string::npos);
}

// Reads the resource lists as raw bytes at fixed offsets, so the check depends on the packed
// layout itself and not on the structure declarations.
TEST_F(PnpTest, StartCarriesRawAndTranslatedResourcesInThePackedLayout) {
    BootAndInstall();
    std::vector<ULONG> raw, translated;
    {
        std::lock_guard<std::mutex> guard(TestDriver().lock);
        raw = TestDriver().rawResources;  // slot 1, the last started
        translated = TestDriver().translatedResources;
    }
    // A header of 20 bytes and four partial descriptors of 20 bytes each make 100 bytes, or 25
    // ULONGs.
    ASSERT_EQ(raw.size(), (20u + 4 * 20) / 4);
    ASSERT_EQ(translated.size(), raw.size());
    // Copies with memcpy because fields in the packed layout need not be aligned for their type.
    // The value starts at zero, so on a little-endian machine a field shorter than eight bytes is
    // zero-extended.
    auto bytes = [](const std::vector<ULONG>& words, size_t offset, size_t size) {
        uint64_t value = 0;
        std::memcpy(&value, reinterpret_cast<const UCHAR*>(words.data()) + offset, size);
        return value;
    };
    // Header: one full descriptor on PCI bus 3, version 1.1, four partials.
    EXPECT_EQ(bytes(raw, 0, 4), 1u);
    EXPECT_EQ(bytes(raw, 4, 4), static_cast<ULONG>(PCIBus));
    EXPECT_EQ(bytes(raw, 8, 4), FakeBus::kBusNumber);
    EXPECT_EQ(bytes(raw, 12, 4), 0x00010001u);
    EXPECT_EQ(bytes(raw, 16, 4), 4u);
    struct Expected {
        size_t index;
        UCHAR type;
        UCHAR share;
        uint64_t rawA, rawB, translatedA, translatedB;  // start/length or level/vector
    } expected[] = {
        {0, CmResourceTypePort, CmResourceShareDeviceExclusive, 0x1100, 0x40, 0x1100, 0x40},
        {1, CmResourceTypeMemory, CmResourceShareDeviceExclusive, 0xF0010000, 0x1000, 0xF0010000, 0x1000},
        {2, CmResourceTypePort, CmResourceShareDeviceExclusive, 0x1180, 0x20, 0x1180, 0x20},
        {3, CmResourceTypeInterrupt, CmResourceShareShared, 17, 17, sim::IrqlForLine(17), sim::VectorForLine(17)},
    };
    for (const Expected& e : expected) {
        // Partial descriptor 3, the interrupt, starts at 20 + 60 = 80, which puts its level at
        // byte 84 and its vector at byte 88.
        size_t at = 20 + 20 * e.index;
        EXPECT_EQ(bytes(raw, at, 1), e.type) << e.index;
        EXPECT_EQ(bytes(raw, at + 1, 1), e.share) << e.index;
        bool interrupt = e.type == CmResourceTypeInterrupt;
        // Ports and memory: 64-bit start at 4, 32-bit length at 12.
        // Interrupts: 32-bit level at 4, vector at 8.
        size_t firstSize = interrupt ? 4 : 8;
        size_t secondAt = interrupt ? 8 : 12;
        EXPECT_EQ(bytes(raw, at + 4, firstSize), e.rawA) << e.index;
        EXPECT_EQ(bytes(raw, at + secondAt, 4), e.rawB) << e.index;
        EXPECT_EQ(bytes(translated, at + 4, firstSize), e.translatedA) << e.index;
        EXPECT_EQ(bytes(translated, at + secondAt, 4), e.translatedB) << e.index;
    }
}

TEST_F(PnpTest, StopStartAndRemoveSendTheirMinorCodes) {
    BootAndInstall();
    // Drops the start requests of the install, so the next comparison sees the stop sequence
    // alone.
    ClearEvents();
    ASSERT_EQ(sim::io::StopDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 0), (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE}));
    EXPECT_EQ(sim::io::GetDeviceInfo(0).state, sim::io::DeviceState::Stopped);
    EXPECT_EQ(Paths().size(), 1u);  // the stopped device disabled its interface

    ASSERT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
    // The log still holds the two stop requests, so only the newest entry is looked at.
    EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 0).back(), IRP_MN_START_DEVICE);
    EXPECT_EQ(Paths().size(), 2u);

    ClearEvents();
    ASSERT_EQ(sim::io::RemoveDevice(0), STATUS_SUCCESS);
    // Slot 1 has to go as well, because the driver stays loaded while it still has a device.
    ASSERT_EQ(sim::io::RemoveDevice(1), STATUS_SUCCESS);
    EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 0), (std::vector<UCHAR>{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(sim::io::GetDeviceInfo(0).state, sim::io::DeviceState::Removed);
    EXPECT_NE(sim::io::PhysicalDevice(0), nullptr);  // the board is still there
    // Its last device gone, the driver was unloaded; a new start loads it again.
    EXPECT_EQ(TestDriver().unloads, 1);
    EXPECT_EQ(sim::io::LoadedDriver(kServiceName), nullptr);
    // The restart works because the board itself was never pulled. It loads the driver a second
    // time, and only slot 0 comes back, which is why a single path is listed at the end.
    ASSERT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::DriverLoadCount(kServiceName), 2u);
    EXPECT_EQ(Paths().size(), 1u);
}

TEST_F(PnpTest, FailedQueriesAreCancelledAndVetoedRemovalsSendNothing) {
    BootAndInstall();
    {
        // The faults are set only after the install, so both boards start normally and just the
        // later queries fail.
        std::lock_guard<std::mutex> guard(TestDriver().lock);
        TestDriver().faults.failQueryStop = true;
        TestDriver().faults.failQueryRemove = true;
    }
    ClearEvents();
    EXPECT_EQ(sim::io::StopDevice(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::io::RemoveDevice(0), STATUS_UNSUCCESSFUL);
    // Each failed query is followed by its own cancel request, which tells the driver to go back
    // to normal; no stop or remove is sent.
    EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 0),
              (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                                  IRP_MN_CANCEL_REMOVE_DEVICE}));
    EXPECT_EQ(sim::io::GetDeviceInfo(0).state, sim::io::DeviceState::Started);
    HANDLE handle = Open(0);  // still open for business
    ClearEvents();
    // An open handle blocks the removal before the driver is asked, so the log stays empty even
    // though the query fault is still set.
    EXPECT_EQ(sim::io::RemoveDevice(0), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(MinorsOf(IRP_MJ_PNP, 0).empty());
    NtClose(handle);
}

// The driver learns of the loss at once, but its remove request is held back while a handle is
// open. The test follows the device from the pull to the last close.
TEST_F(PnpTest, SurpriseRemovalWaitsForTheLastHandleBeforeRemove) {
    BootAndInstall();
    HANDLE handle = Open(0);
    ClearEvents();
    // The board leaves the bus before the PnP manager is told, as when hardware is pulled out of a
    // running machine.
    m_Bus.Pull(0);
    ASSERT_EQ(sim::io::SurpriseRemoveDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 0), std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL});
    EXPECT_EQ(Paths().size(), 1u);
    HANDLE another = nullptr;
    // New opens are refused while the device waits for its last handle to close, even by device
    // name.
    EXPECT_EQ(OpenPath("\\Device\\IoTest0", &another), STATUS_DELETE_PENDING);
    // The open handle still reaches the driver until it is closed.
    EXPECT_EQ(Control(handle, kIoctlFill, nullptr, 0, nullptr, 0), STATUS_SUCCESS);

    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    // The close of the last handle is what sets off the remove request; nothing else is called in
    // between.
    EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 0), (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
    std::lock_guard<std::mutex> guard(TestDriver().lock);
    // There is no create request in the list because the handle was opened before ClearEvents().
    EXPECT_EQ(TestDriver().fileRequests, (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    // A pulled board ends as Gone and its physical device disappears. An ordinary removal ends as
    // Removed and keeps the physical device, since the board is still in its slot.
    EXPECT_EQ(sim::io::GetDeviceInfo(0).state, sim::io::DeviceState::Gone);
    EXPECT_EQ(sim::io::PhysicalDevice(0), nullptr);
}

// One rescan has to find both changes: slot 1 has emptied and slot 2 has filled since the boot.
TEST_F(PnpTest, RescanAddsNewBoardsAndRemovesVanishedOnes) {
    BootAndInstall();
    m_Bus.Pull(1);
    m_Bus.Insert(2, FakeBus::Board(0xC302, 2));
    sim::io::RescanBus();
    EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 1).back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_EQ(sim::io::GetDeviceInfo(1).state, sim::io::DeviceState::Gone);
    EXPECT_EQ(sim::io::GetDeviceInfo(2).state, sim::io::DeviceState::Started);
    std::vector<std::string> paths = Paths();
    // Slots 0 and 2 remain, so the new board is at index 1.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[1].find("SUBSYS_C3021234"), std::string::npos);
}

TEST_F(PnpTest, OtherMinorCodesPassThroughTheDriverToTheBus) {
    BootAndInstall();
    struct Case {
        UCHAR minor;
        NTSTATUS expected;
    } cases[] = {
        {0x0E, STATUS_NOT_SUPPORTED},  // no such request: the bus leaves the preset status
        {IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_SUCCESS},
        {IRP_MN_QUERY_RESOURCE_REQUIREMENTS, STATUS_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        ClearEvents();
        IO_STATUS_BLOCK iosb{};
        // The conversion to int makes a failure print the code as a number instead of a character.
        EXPECT_EQ(sim::io::SendPnp(0, c.minor, &iosb), c.expected) << int{c.minor};
        EXPECT_EQ(iosb.Status, c.expected);
        // The driver must see the request once, even when the bus gives no answer to it.
        EXPECT_EQ(MinorsOf(IRP_MJ_PNP, 0), std::vector<UCHAR>{c.minor});
    }
}

// Runs three full sleep and wake cycles and checks the two system power requests that slot 0 gets
// in each.
TEST_F(PnpTest, SleepAndWakeTellDevicesTheStateBeingLeft) {
    BootAndInstall();
    for (SYSTEM_POWER_STATE sleep : {PowerSystemSleeping1, PowerSystemSleeping3, PowerSystemHibernate}) {
        ClearEvents();
        ASSERT_EQ(sim::io::SleepSystem(sleep), STATUS_SUCCESS);
        // A machine already asleep refuses to sleep again. The count of two requests below also
        // shows that the refused call sent the driver nothing.
        EXPECT_EQ(sim::io::SleepSystem(sleep), STATUS_INVALID_DEVICE_STATE);
        ASSERT_EQ(sim::io::WakeSystem(), STATUS_SUCCESS);
        std::vector<Event> power;
        for (const Event& e : TestDriver().EventsOf(IRP_MJ_POWER))
            if (e.slot == 0) power.push_back(e);
        ASSERT_EQ(power.size(), 2u);
        for (const Event& e : power) {
            EXPECT_EQ(e.minor, IRP_MN_SET_POWER);
            EXPECT_EQ(e.powerType, SystemPowerState);
        }
        EXPECT_EQ(power[0].powerState, sleep);
        // Bits 16 to 19 of the system context hold the state the system is in when the request is
        // sent. Going to sleep, that is PowerSystemWorking; on waking, it is the sleep state being
        // left, such as PowerSystemSleeping3.
        EXPECT_EQ((power[0].systemContext >> 16) & 0xF, static_cast<ULONG>(PowerSystemWorking));
        EXPECT_EQ(power[1].powerState, PowerSystemWorking);
        EXPECT_EQ((power[1].systemContext >> 16) & 0xF, static_cast<ULONG>(sleep)) << "leaving " << sleep;
    }
    // The last cycle ended with a wake, so the system is running and there is nothing to wake.
    EXPECT_EQ(sim::io::WakeSystem(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PnpTest, DevicePropertiesComeFromTheBusAndEachCanFail) {
    struct Case {
        DEVICE_REGISTRY_PROPERTY property;
        hw::DeviceProperty busProperty;
        ULONG value;  // on slot 0
    } cases[] = {
        {DevicePropertyUINumber, hw::DeviceProperty::UiNumber, 0},
        {DevicePropertyBusNumber, hw::DeviceProperty::BusNumber, FakeBus::kBusNumber},
        {DevicePropertyAddress, hw::DeviceProperty::Address, 10u << 16},
    };
    // Slot 1's board answers none of them.
    FakeBoard silent = FakeBus::Board(0xC401, 1);
    silent.properties.clear();
    // Replaces the board from SetUp() before the boot, keeping its family so that the driver still
    // loads for it.
    m_Bus.Insert(1, silent);
    BootAndInstall();
    HANDLE answering = Open(0);
    HANDLE failing = Open(1);
    for (const Case& c : cases) {
        ULONG in = c.property;
        // The filler differs from every expected value. Zero would not do, because the UI number
        // of slot 0 is itself zero.
        ULONG value = 0xFFFFFFFF;
        EXPECT_EQ(Control(answering, kIoctlProperty, &in, sizeof in, &value, sizeof value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.value);
        value = 0xFFFFFFFF;
        EXPECT_EQ(Control(failing, kIoctlProperty, &in, sizeof in, &value, sizeof value), STATUS_OBJECT_NAME_NOT_FOUND);
        // A failed request must leave the caller's buffer as it was.
        EXPECT_EQ(value, 0xFFFFFFFFu);
    }
    // Asked of a device that is not the bus's.
    ULONG length = 0;
    ULONG value = 0;
    // Bus properties belong to the physical device, so asking the function device that sits above
    // it is an invalid request.
    EXPECT_EQ(IoGetDeviceProperty(sim::io::FunctionDevice(0), DevicePropertyUINumber, sizeof value, &value, &length),
              STATUS_INVALID_DEVICE_REQUEST);
    NtClose(answering);
    NtClose(failing);
}

TEST_F(PnpTest, ConfigurationReadsGoToTheBusInAlignedCycles) {
    BootAndInstall();
    HANDLE handle = Open(0);
    // Forgets the reads made while the board was found and started, so the log holds just those of
    // the request below.
    m_Bus.ClearConfigLog();
    // The request takes an offset and a byte count, here two bytes at 0x2E, the subsystem ID.
    ULONG in[2] = {0x2E, 2};
    UCHAR out[2] = {};
    IO_STATUS_BLOCK iosb{};
    ASSERT_EQ(Control(handle, kIoctlReadConfig, in, sizeof in, out, sizeof out, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 2u);
    // Configuration space is little-endian, so subsystem ID 0xB101 arrives as 0x01 and then 0xB1.
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0xB1);
    EXPECT_EQ(m_Bus.ConfigLog(), (std::vector<ConfigAccess>{{0, 0x2E, 2}}));

    m_Bus.ClearConfigLog();
    ULONG header[2] = {0x01, 7};  // 1, 2, 4 bytes
    UCHAR bytes[7] = {};
    ASSERT_EQ(Control(handle, kIoctlReadConfig, header, sizeof header, bytes, sizeof bytes), STATUS_SUCCESS);
    // Seven bytes from offset 1 are split so that each cycle is aligned to its own width: one byte
    // at 1, two at 2 and four at 4, ending with byte 7.
    EXPECT_EQ(m_Bus.ConfigLog(), (std::vector<ConfigAccess>{{0, 1, 1}, {0, 2, 2}, {0, 4, 4}}));
    NtClose(handle);
}

TEST_F(PnpTest, InterfaceStateDecidesWhatEnumerationAndOpenSee) {
    BootAndInstall();
    std::string path = Paths()[0];
    std::u16string link = u"\\??\\";
    for (char c : path.substr(4)) link.push_back(static_cast<char16_t>(c));
    UNICODE_STRING name{static_cast<USHORT>(link.size() * 2), static_cast<USHORT>(link.size() * 2), link.data()};

    ASSERT_EQ(IoSetDeviceInterfaceState(&name, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Paths().size(), 1u);
    // Disabling only hides the interface: it is still registered and is listed when disabled ones
    // are asked for.
    EXPECT_EQ(Paths(true).size(), 2u);
    HANDLE handle = nullptr;
    EXPECT_EQ(OpenPath(path, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(IoSetDeviceInterfaceState(&name, TRUE), STATUS_SUCCESS);
    // Enabling brings back the same path in the same position, so a path remembered by a caller is
    // good again.
    EXPECT_EQ(Paths()[0], path);
    EXPECT_EQ(OpenPath(path, &handle), STATUS_SUCCESS);
    NtClose(handle);

    std::u16string unknown = u"\\??\\NoSuchInterface";
    UNICODE_STRING missing{static_cast<USHORT>(unknown.size() * 2), static_cast<USHORT>(unknown.size() * 2),
                           unknown.data()};
    // Only registered interfaces have a state; an unknown name is not created by enabling it.
    EXPECT_EQ(IoSetDeviceInterfaceState(&missing, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpTest, InterfaceRegistrationCanBeMadeToFail) {
    Boot();
    {
        // Makes the second pool allocation with the interface name tag fail. Boards are added in
        // slot order, so slot 0 gets its name and slot 1 does not. The scope is opened after
        // Boot() and closes once the install is done, so nothing else is affected.
        sim::FaultScope fault(sim::FaultSite::PoolAllocation, 2, sim::io::kInterfaceNameTag);
        // The install as a whole succeeds although one board could not be set up.
        ASSERT_EQ(Install(), STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::io::GetDeviceInfo(0).state, sim::io::DeviceState::Started);
    EXPECT_EQ(sim::io::GetDeviceInfo(1).state, sim::io::DeviceState::NoDriver);
    // The failure is recorded on the device it hit, which ends up without a driver while slot 0
    // runs normally.
    EXPECT_EQ(sim::io::GetDeviceInfo(1).lastStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Paths().size(), 1u);
}

}  // namespace
}  // namespace iotest
