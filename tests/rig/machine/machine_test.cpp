// An application without a rig: the first enumeration through the kernel's
// services boots the default machine of the shared object.

#include "rig.h"

#include <kernel/services.h>
#include <kernel/services_io.h>

#include <gtest/gtest.h>

namespace {

TEST(DefaultMachine, FirstEnumerationBootsItAndItsBoardsCanBeOpened) {
    ASSERT_FALSE(sim::io::PnpRunning());
    std::vector<NtDeviceInterface> interfaces;
    ASSERT_EQ(NtQueryDeviceInterfaces(nullptr, false, &interfaces), STATUS_SUCCESS);
    ASSERT_NE(rig::DefaultMachine(), nullptr);
    EXPECT_TRUE(sim::io::PnpRunning());
    ASSERT_FALSE(interfaces.empty());
    HANDLE handle = nullptr;
    ASSERT_EQ(NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, interfaces[0].path.c_str(),
                           kNtFileShareRead | kNtFileShareWrite, kNtFileOpen, 0, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    // Booting again while it runs changes nothing.
    rig::Rig* machine = rig::DefaultMachine();
    EXPECT_TRUE(sim::io::EnsureMachine());
    EXPECT_EQ(rig::DefaultMachine(), machine);
    rig::ShutdownDefaultMachine();
    EXPECT_FALSE(sim::Kernel::Booted());
}

}  // namespace
