// The rig boots a machine from board configurations, installs the default
// driver for the boards it serves and shuts down with the leak checks.

#include "rig.h"

#include <kernel/services.h>
#include <kernel/services_io.h>

#include <gtest/gtest.h>

namespace {

// Racks are built from lists of board configurations, where a board's place in the list is the
// slot number the later calls take. The tests then compare two views of the same machine: the
// rig's own accessors for devices, boards and clock, and the kernel services an application uses
// to list and open interfaces. Device states follow the driver: Started on a served board,
// NoDriver without one, Removed after removal. Shutdown is called by hand where the state after it
// is checked, while the rig object still exists.
TEST(Rig, BootsBoardsInSlotOrderWithTheDefaultDriverStarted) {
    std::optional<rig::DriverRegistration> driver = rig::DefaultDriver();
    ASSERT_TRUE(driver.has_value());
    rig::Rig machine({{.model = 0xB101}, {.model = 0xC401}, {.model = 0xA001}});
    EXPECT_EQ(rig::Rig::Current(), &machine);
    EXPECT_EQ(machine.ServiceName(), driver->serviceName);
    EXPECT_NE(machine.Driver(), nullptr);
    for (size_t slot : {0u, 1u}) {
        sim::io::DeviceInfo info = machine.Device(slot);
        EXPECT_EQ(info.state, sim::io::DeviceState::Started) << slot;
        EXPECT_EQ(info.identity.subsystemId, slot == 0 ? 0xB101 : 0xC401);
        EXPECT_NE(machine.FunctionDevice(slot), nullptr);
        EXPECT_NE(machine.BoardAt(slot), nullptr);
    }
    EXPECT_EQ(machine.Device(2).state, sim::io::DeviceState::NoDriver);  // not a board of the families
    std::vector<NtDeviceInterface> interfaces;
    ASSERT_EQ(NtQueryDeviceInterfaces(nullptr, false, &interfaces), STATUS_SUCCESS);
    // Three boards but two interfaces: the one in slot 2 has no driver, so nothing registers an
    // interface for it.
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].slot, 0u);
    EXPECT_EQ(interfaces[1].slot, 1u);

    uint64_t before = machine.Clock().NowNs();
    machine.StepBy(1000);
    EXPECT_EQ(machine.Clock().NowNs(), before + 1000);
    EXPECT_TRUE(machine.Settle());

    machine.Shutdown();
    EXPECT_FALSE(machine.Running());
    EXPECT_EQ(rig::Rig::Current(), nullptr);
    EXPECT_FALSE(sim::Kernel::Booted());
}

TEST(Rig, SleepAndRemovalReachTheInstalledDriver) {
    rig::Rig machine(std::vector<boards::BoardConfig>{{.model = 0xB101}});
    // The order matters: the device is woken before it is stopped and started again before it is
    // removed, so each call finds it in a state it can leave.
    EXPECT_EQ(machine.Sleep(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(machine.Wake(), STATUS_SUCCESS);
    EXPECT_EQ(machine.StopDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(machine.StartDevice(0), STATUS_SUCCESS);
    EXPECT_EQ(machine.RemoveDevice(0), STATUS_SUCCESS);
    // The driver's last device went: it was unloaded with its leak checks.
    EXPECT_EQ(machine.Driver(), nullptr);
    EXPECT_EQ(machine.Device(0).state, sim::io::DeviceState::Removed);
}

TEST(Rig, WithoutADriverTheBoardsHaveOnlyTheirPhysicalDevices) {
    rig::RigOptions options;
    // An empty registration is set on purpose; rigs built without options get the default driver.
    options.driver = rig::DriverRegistration{};
    rig::Rig machine(std::vector<boards::BoardConfig>{{.model = 0xB101}}, options);
    EXPECT_EQ(machine.Device(0).state, sim::io::DeviceState::NoDriver);
    EXPECT_NE(machine.PhysicalDevice(0), nullptr);
    EXPECT_EQ(machine.FunctionDevice(0), nullptr);
}

TEST(Rig, ShutdownClosesHandlesAnApplicationLeftOpen) {
    rig::Rig machine(std::vector<boards::BoardConfig>{{.model = 0xC401}});
    std::vector<NtDeviceInterface> interfaces;
    ASSERT_EQ(NtQueryDeviceInterfaces(nullptr, false, &interfaces), STATUS_SUCCESS);
    ASSERT_EQ(interfaces.size(), 1u);
    HANDLE handle = nullptr;
    ASSERT_EQ(NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, interfaces[0].path.c_str(),
                           kNtFileShareRead | kNtFileShareWrite, kNtFileOpen, 0, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(machine.Device(0).openFiles, 1u);
    EXPECT_NO_THROW(machine.Shutdown());
    // Shutdown has already closed the handle, so its value no longer names anything and a late
    // close by the application gets an error status.
    EXPECT_EQ(NtClose(handle), STATUS_INVALID_HANDLE);
}

}  // namespace
