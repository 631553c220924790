// A booted machine with two boards and the test driver's service prepared.
#pragma once

#include "fake_bus.h"
#include "test_driver.h"

#include <kernel/services.h>
#include <kernel/services_io.h>
#include <kernel/sim.h>
#include <kernel/sim_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fwtest {

// SetUp() boots the machine but loads no driver. Tests call Install() themselves, which leaves
// them room to arm faults, set flags or add observers before the devices are created.
class MachineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Journal::Clear();
        sim::ClearDebugOutput();
        // The journal, debug output and registry are not owned by m_Machine, so leftovers of an
        // earlier test are cleared before the new values are written and the machine boots.
        sim::RegistryDeleteKey(kServiceKey);
        sim::RegistrySetDword(kParametersKey, "Answer", 42);
        m_Machine = std::make_unique<sim::io::BootedMachine>(m_Bus);
    }
    void TearDown() override {
        // The machine goes first, so the service key is still there while it shuts down.
        m_Machine.reset();
        sim::RegistryDeleteKey(kServiceKey);
    }

    static NTSTATUS Install() {
        sim::io::DriverSpec spec;
        spec.serviceName = kService;
        spec.entry = &KDriverEntry<TestDriver>;
        spec.poolTags = {kTestTag};
        return sim::io::InstallDriver(spec);
    }

    static HANDLE Open(const std::string& path) {
        HANDLE handle = nullptr;
        NTSTATUS status = NtCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, path.c_str(), 0, kNtFileOpen, 0, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS) << path;
        return handle;
    }

    // Position of an entry in the journal (-1 when absent).
    static long IndexOf(const std::string& entry) {
        std::vector<std::string> entries = Journal::Entries();
        auto it = std::find(entries.begin(), entries.end(), entry);
        // The first match counts. An order check such as EXPECT_LT(IndexOf(a), IndexOf(b)) can
        // only hold when b is present, since -1 is the lowest result.
        return it == entries.end() ? -1 : static_cast<long>(it - entries.begin());
    }
    static size_t CountOf(const std::string& entry) {
        std::vector<std::string> entries = Journal::Entries();
        return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
    }
    // For entries written by another thread. It polls up to 500 times with 10 ms pauses, so it
    // gives up after about 5 s.
    static bool WaitForEntry(const std::string& entry) {
        for (int i = 0; i < 500; ++i) {
            if (Journal::Contains(entry)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The interfaces of the test class, disabled ones included.
    static std::vector<NtDeviceInterface> Interfaces() {
        std::vector<NtDeviceInterface> list;
        EXPECT_EQ(NtQueryDeviceInterfaces(&kTestInterface, true, &list), STATUS_SUCCESS);
        return list;
    }
    // The result points into list, so the list must outlive it. A temporary list lasts only until
    // the end of the full expression.
    static const NtDeviceInterface* InterfaceOf(const std::vector<NtDeviceInterface>& list, size_t slot) {
        for (const NtDeviceInterface& i : list)
            if (i.slot == slot) return &i;
        return nullptr;
    }

    // Declared before m_Machine so that it is destroyed after the machine that uses it. The two
    // subsystem IDs make slots 0 and 1.
    FakeBus m_Bus{{0xB101, 0xB202}};
    std::unique_ptr<sim::io::BootedMachine> m_Machine;
};

// A request sent from kernel mode that the I/O manager finishes itself:
// IoCallDriver returns at once; Wait() gives the final status.
class KernelRequest {
public:
    KernelRequest(PDEVICE_OBJECT device, ULONG code, ULONG id, PFILE_OBJECT file = nullptr) : m_Id(id) {
        // A notification event stays signalled, so Done() and Wait() can be called repeatedly
        // after completion.
        KeInitializeEvent(&m_Done, NotificationEvent, FALSE);
        // Completion writes m_Iosb and signals m_Done inside this object, so it must stay in place
        // until then; this is why copying is deleted.
        m_Irp = IoBuildDeviceIoControlRequest(code, device, &m_Id, sizeof(m_Id), nullptr, 0, FALSE, &m_Done, &m_Iosb);
        EXPECT_NE(m_Irp, nullptr);
        // Set on the next stack location, which becomes the receiving driver's current one, and
        // before the call, because the driver may handle the request before IoCallDriver returns.
        if (m_Irp != nullptr) IoGetNextIrpStackLocation(m_Irp)->FileObject = file;
        m_Sent = IoCallDriver(device, m_Irp);
    }
    KernelRequest(const KernelRequest&) = delete;
    KernelRequest& operator=(const KernelRequest&) = delete;

    // The request itself; only valid until it completes.
    PIRP Irp() const { return m_Irp; }
    NTSTATUS Sent() const { return m_Sent; }
    bool Done() { return KeReadStateEvent(&m_Done) != 0; }
    NTSTATUS Wait() {
        // A negative value is relative, in units of 100 ns: 10^8 units make 10 s.
        LARGE_INTEGER timeout{-10LL * 1000 * 1000 * 10};  // 10 s of host time
        if (KeWaitForSingleObject(&m_Done, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
            return STATUS_TIMEOUT;
        return m_Iosb.Status;
    }
    ULONG_PTR Information() const { return m_Iosb.Information; }

private:
    ULONG m_Id;
    KEVENT m_Done;
    IO_STATUS_BLOCK m_Iosb{};
    PIRP m_Irp = nullptr;
    NTSTATUS m_Sent = STATUS_PENDING;
};

// A device control request whose IRP the test owns: completion hands it
// back (STATUS_MORE_PROCESSING_REQUIRED) instead of freeing it, so the test
// may still look at it after the driver finished it.
class OwnedRequest {
public:
    OwnedRequest(PDEVICE_OBJECT device, ULONG code, ULONG id) : m_Id(id) {
        KeInitializeEvent(&m_Done, NotificationEvent, FALSE);
        m_Irp = IoAllocateIrp(device->StackSize, FALSE);
        EXPECT_NE(m_Irp, nullptr);
        if (m_Irp == nullptr) return;
        // Nobody builds this IRP for the test, so the buffer, major function, code and length are
        // filled in by hand.
        m_Irp->AssociatedIrp.SystemBuffer = &m_Id;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(m_Irp);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = sizeof(m_Id);
        // The three TRUE values ask for the routine on success, error and cancellation. Without
        // the last one a cancelled request could finish without signalling m_Done.
        IoSetCompletionRoutine(m_Irp, &Completed, &m_Done, TRUE, TRUE, TRUE);
        m_Sent = IoCallDriver(device, m_Irp);
    }
    ~OwnedRequest() {
        // The IRP is freed only after completion. After a timeout the driver may still hold it, so
        // it stays allocated.
        if (m_Irp != nullptr && Wait() != STATUS_TIMEOUT) IoFreeIrp(m_Irp);
    }
    OwnedRequest(const OwnedRequest&) = delete;
    OwnedRequest& operator=(const OwnedRequest&) = delete;

    PIRP Irp() const { return m_Irp; }
    NTSTATUS Wait() {
        LARGE_INTEGER timeout{-10LL * 1000 * 1000 * 10};
        if (KeWaitForSingleObject(&m_Done, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
            return STATUS_TIMEOUT;
        return m_Irp->IoStatus.Status;
    }

private:
    static NTSTATUS Completed(PDEVICE_OBJECT, PIRP, PVOID context) {
        // Once the event is set the waiter may free the IRP, so nothing here may touch it
        // afterwards.
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    ULONG m_Id;
    KEVENT m_Done;
    PIRP m_Irp = nullptr;
    NTSTATUS m_Sent = STATUS_PENDING;
};

}  // namespace fwtest
