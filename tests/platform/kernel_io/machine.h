// Fixture of the I/O-manager tests: a fake bus with boards in slots, the
// kernel and the PnP manager booted on it, and the test driver installed
// for the boards of the two families (subsystem IDs 0xBxxx and 0xCxxx).
#pragma once

#include "fake_bus.h"
#include "test_driver.h"

#include <gtest/gtest.h>
#include <kernel/services.h>
#include <kernel/services_io.h>
#include <kernel/sim_io.h>

#include <string>
#include <vector>

namespace iotest {

// SetUp() only fills slots 0 and 1. Booting is left to the test, which can therefore add or change
// boards, or set registry values, before the machine looks at them.
class MachineTest : public ::testing::Test {
public:
    void SetUp() override {
        TestDriver().Reset();
        m_Bus.Insert(0, FakeBus::Board(0xB101, 0));
        m_Bus.Insert(1, FakeBus::Board(0xC401, 1));
    }

    void TearDown() override {
        // A test that did not boot has nothing to take down.
        if (!sim::Kernel::Booted()) return;
        try {
            // Goes in the reverse order of Boot(). An exception becomes a test failure instead of
            // escaping, so the kernel is still shut down and the next test can boot.
            sim::io::StopPnp();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "shutdown: " << e.what();
        }
        sim::Kernel::Shutdown();
    }

    void Boot(const sim::BootOptions& options = {}) {
        sim::Kernel::Boot(m_Bus, options);
        sim::io::StartPnp();
    }

    // The family is the top digit of the subsystem ID: 0xB101 and 0xC401 match, 0xA123 does not.
    static sim::io::DriverSpec Config() {
        return {kServiceName, TestDriverEntry, sim::io::MatchSubsystemFamilies({0xB, 0xC}), {kTestTag}};
    }
    NTSTATUS Install() { return sim::io::InstallDriver(Config()); }
    // A failed install ends only this helper, since ASSERT_EQ returns from the function it is used
    // in.
    void BootAndInstall() {
        Boot();
        ASSERT_EQ(Install(), STATUS_SUCCESS);
    }

    // Disabled interfaces are left out unless asked for. The query is checked with EXPECT_EQ
    // because ASSERT_EQ cannot be used in a function that returns a value.
    static std::vector<std::string> Paths(bool includeDisabled = false) {
        std::vector<NtDeviceInterface> list;
        EXPECT_EQ(NtQueryDeviceInterfaces(&kTestInterface, includeDisabled, &list), STATUS_SUCCESS);
        std::vector<std::string> paths;
        for (auto& entry : list) paths.push_back(entry.path);
        return paths;
    }

    // Read and write sharing are both granted, so a test can hold several handles to one device.
    static NTSTATUS OpenPath(const std::string& path, HANDLE* handle, ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE) {
        return NtCreateFile(handle, access, path.c_str(), kNtFileShareRead | kNtFileShareWrite, kNtFileOpen, 0, nullptr);
    }
    // The device of the i-th enumerated interface, opened read-write.
    static HANDLE Open(size_t index = 0) {
        std::vector<std::string> paths = Paths();
        // A missing interface is reported here and gives a null handle, instead of an index past
        // the end of the list.
        if (index >= paths.size()) {
            ADD_FAILURE() << "no interface " << index;
            return nullptr;
        }
        HANDLE handle = nullptr;
        EXPECT_EQ(OpenPath(paths[index], &handle), STATUS_SUCCESS);
        return handle;
    }

    static NTSTATUS Control(HANDLE handle, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                            IO_STATUS_BLOCK* iosb = nullptr) {
        // Stands in for callers that only want the returned status.
        IO_STATUS_BLOCK local{};
        return NtDeviceIoControlFile(handle, iosb != nullptr ? iosb : &local, code, const_cast<void*>(in), inLength,
                                     out, outLength);
    }
    static NTSTATUS ControlUlong(HANDLE handle, ULONG code, ULONG value) {
        return Control(handle, code, &value, sizeof value, nullptr, 0);
    }

    // A member, so it outlives the kernel booted on it: TearDown() runs before the fixture is
    // destroyed. Tests change it to plug and pull boards.
    FakeBus m_Bus;
};

}  // namespace iotest
