// The test driver and its machine (see test_driver.h). Written against the
// kernel's driver interface only, as any driver is.
#include "test_driver.h"

#include <wdm.h>

#include <kernel/hardware.h>
#include <kernel/sim.h>
#include <kernel/sim_io.h>

#include <fake_hardware.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

namespace w32test {
namespace {

// ---- Driver state shared with the tests -------------------------------------

std::mutex g_Lock;
// Used with g_Lock; notified when a request has been stored in g_Pended.
std::condition_variable g_Changed;
// Major function codes in arrival order, added by DispatchFile and drained by TakeFileRequests,
// both under g_Lock.
std::vector<UCHAR> g_FileRequests;
// The one held kIoctlPend request, guarded by g_Lock. There is a single slot, so complete the held
// request before sending another.
PIRP g_Pended = nullptr;

// Per-device state, living inside the device object's own memory. The lower field is the device
// that requests are forwarded to; link names the device interface and owns a buffer that is freed
// on removal.
struct Extension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
};

Extension* Ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// Fills in the result and finishes the request. The IRP may be gone once IoCompleteRequest
// returns, so the status is returned from the parameter and not read back from the IRP.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Runs when the lower drivers have finished. STATUS_MORE_PROCESSING_REQUIRED halts completion
// here, which hands the IRP back to ForwardAndWait's caller, who must complete it again.
NTSTATUS SignalWhenDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down and takes it back once the lower drivers are done.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT device, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // A completion routine is stored in the next driver's stack location, so that location needs a
    // real copy. Skipping the current one, as PassDown does, would leave no place for it.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalWhenDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(Ext(device)->lower, irp);
    // Any other status means the lower drivers finished before IoCallDriver returned. When
    // pending, the wait also keeps this stack frame, and the event in it, alive until the routine
    // has run.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        // The final status is in the IRP, which can still be read because its completion was
        // halted.
        status = irp->IoStatus.Status;
    }
    return status;
}

// For requests this driver needs nothing more from: the next driver reuses this stack location.
// The IRP must not be touched after the call.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Extension* ext = Ext(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // On start the lower drivers go first. The interface is enabled only once they have
            // succeeded, so nobody can find a device that is not running.
            NTSTATUS status = ForwardAndWait(device, irp);
            if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&ext->link, TRUE);
            return Complete(irp, status, 0);
        }
        case IRP_MN_REMOVE_DEVICE: {
            // Stops new opens through the interface before the device goes. After a surprise
            // removal it has been disabled already, so the result is ignored.
            IoSetDeviceInterfaceState(&ext->link, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            const NTSTATUS status = PassDown(device, irp);
            // Comes after the request is passed down, which still needs the lower device. The
            // device is deleted last because ext lies within it.
            IoDetachDevice(ext->lower);
            RtlFreeUnicodeString(&ext->link);
            IoDeleteDevice(device);
            return status;
        }
        // The hardware is gone but handles may still be open, so the device object stays until
        // IRP_MN_REMOVE_DEVICE arrives.
        case IRP_MN_SURPRISE_REMOVAL:
            IoSetDeviceInterfaceState(&ext->link, FALSE);
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
            // Agreeing to these requests means setting success before passing them on. Unknown
            // ones, below, go down with their status unchanged.
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(device, irp);
        default:
            return PassDown(device, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    // Must be called while this driver's stack location is still current, so before the skip.
    // Power requests then travel by PoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(device)->lower, irp);
}

NTSTATUS DispatchFile(PDEVICE_OBJECT, PIRP irp) {
    {
        // The inner scope releases the lock before the request is completed.
        std::lock_guard guard(g_Lock);
        g_FileRequests.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

// The codes are METHOD_BUFFERED, so input and output share one system buffer, and what a handler
// leaves there is what the caller receives.
NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    const auto& params = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    switch (params.IoControlCode) {
        case kIoctlEcho:
            // Nothing needs copying, as the input already sits in the output buffer. With 10 bytes
            // in and room for 4, Information is 4.
            return Complete(irp, STATUS_SUCCESS, std::min(params.InputBufferLength, params.OutputBufferLength));
        case kIoctlFail: {
            // The answer when the input is too short to hold a status.
            NTSTATUS status = STATUS_INVALID_PARAMETER;
            if (params.InputBufferLength >= sizeof status) std::memcpy(&status, buffer, sizeof status);
            return Complete(irp, status, 0);
        }
        case kIoctlPend: {
            // The IRP is marked before it is published: once g_Pended is set, another thread may
            // complete it, so it is not touched again here. Marking it also obliges the handler to
            // return STATUS_PENDING.
            IoMarkIrpPending(irp);
            {
                std::lock_guard guard(g_Lock);
                g_Pended = irp;
            }
            g_Changed.notify_all();
            return STATUS_PENDING;
        }
        case kIoctlSetEvent: {
            HANDLE event = nullptr;
            if (params.InputBufferLength < sizeof event) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            std::memcpy(&event, buffer, sizeof event);
            // The handle is looked up in the current process, so this must run in the caller's
            // context. UserMode has the handle's granted access checked. The reference keeps the
            // event alive while it is set, and is dropped straight after.
            PVOID object = nullptr;
            const NTSTATUS status =
                ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
            if (NT_SUCCESS(status)) {
                KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
                ObDereferenceObject(object);
            }
            return Complete(irp, status, 0);
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Builds one device per board in the order create, attach, register; a failure undoes the earlier
// steps in reverse.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* ext = Ext(device);
    // The result is the former top of the stack, which need not be pdo itself. Null means nothing
    // was attached, so there is nothing to detach.
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Registered against the physical device. The interface stays disabled until DispatchPnp
    // handles the start request.
    status = IoRegisterDeviceInterface(pdo, &kInterfaceGuid, nullptr, &ext->link);
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    // Done last, since the device accepts no opens while the flag is set. The system clears it
    // only for devices created in DriverEntry, not for those made here.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// There is nothing driver-wide to free, because each device cleans up on removal. The routine must
// still exist for the driver to be unloadable.
void Unload(PDRIVER_OBJECT) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

// ---- The machine ------------------------------------------------------------

// Boards with a PCI identity and nothing else: no windows, no interrupt.
class FakeBus : public testhw::EmptyBus {
public:
    explicit FakeBus(size_t boards) : m_Present(boards, true) {}

    // Needs no lock: the vector keeps its size, and Unplug changes only a flag in it.
    size_t SlotCount() const override { return m_Present.size(); }
    bool SlotPresent(size_t slot) const override {
        std::lock_guard guard(m_Lock);
        return slot < m_Present.size() && m_Present[slot];
    }
    uint32_t DeviceNumber(size_t slot) const override { return static_cast<uint32_t>(slot); }

    // The last identity value includes the slot so that boards can be told apart: slot 2 has
    // 0xB102.
    uint32_t ConfigRead(size_t slot, uint32_t offset, hw::Width width) override {
        return testhw::ReadConfig(
            testhw::IdentitySpace({0x10B5, 0x9030, 0x10B5, static_cast<uint16_t>(0xB100 + slot)}), offset, width);
    }
    std::optional<uint32_t> QueryProperty(size_t slot, hw::DeviceProperty which) const override {
        switch (which) {
            case hw::DeviceProperty::UiNumber: return static_cast<uint32_t>(slot);
            case hw::DeviceProperty::BusNumber: return 0u;
            // The device number goes in the upper 16 bits and function 0 in the lower: slot 3
            // gives 0x30000.
            case hw::DeviceProperty::Address: return static_cast<uint32_t>(slot << 16);
        }
        return std::nullopt;
    }
    uint32_t PortRead(uint16_t, hw::Width width) override { return AllOnes(width); }
    uint32_t MemRead(uint64_t, hw::Width width) override { return AllOnes(width); }

    void Unplug(size_t slot) {
        std::lock_guard guard(m_Lock);
        // An unknown slot throws here, while SlotPresent simply answers false for one.
        m_Present.at(slot) = false;
    }

private:
    // Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting a
    // 32-bit value by 32 is undefined.
    static uint32_t AllOnes(hw::Width width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

    mutable std::mutex m_Lock;
    std::vector<bool> m_Present;
};

}  // namespace

std::vector<UCHAR> TakeFileRequests() {
    std::lock_guard guard(g_Lock);
    std::vector<UCHAR> out;
    out.swap(g_FileRequests);
    return out;
}

// Returns at once if a request is already held, and false if the time runs out first. The
// condition is tested under the lock, so a notification sent before the wait is not lost.
bool WaitForPended(unsigned milliseconds) {
    std::unique_lock guard(g_Lock);
    return g_Changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [] { return g_Pended != nullptr; });
}

// Takes the request out of its slot under the lock, so it is completed once, and completes it with
// the lock released. Does nothing when none is held. The byte count must fit the request's system
// buffer.
void CompletePended(ULONG bytes) {
    PIRP irp = nullptr;
    {
        std::lock_guard guard(g_Lock);
        std::swap(irp, g_Pended);
    }
    if (irp == nullptr) return;
    std::memset(irp->AssociatedIrp.SystemBuffer, 0xA5, bytes);
    Complete(irp, STATUS_SUCCESS, bytes);
}

// The machine is built on a reference to the bus, so the bus is declared first and destroyed last.
struct TestMachine::Impl {
    FakeBus bus;
    std::optional<sim::io::BootedMachine> machine;
    explicit Impl(size_t boards) : bus(boards) {}
};

TestMachine::TestMachine(size_t boards) : m_Impl(std::make_unique<Impl>(boards)) {
    m_Impl->machine.emplace(m_Impl->bus);
    sim::io::DriverSpec spec;
    spec.serviceName = "w32test";
    spec.entry = DriverEntry;
    sim::io::InstallDriver(spec);
    // The record is global and outlives a machine, so it is emptied here for the tests to start
    // with their own requests.
    TakeFileRequests();
}

// Destructors are noexcept by default, so an exception thrown while the machine stops would
// otherwise end the whole process. The machine is stopped first, then requests recorded up to that
// point are dropped.
TestMachine::~TestMachine() noexcept(false) {
    m_Impl->machine.reset();
    TakeFileRequests();
}

void TestMachine::Unplug(size_t slot) {
    // The bus only changes its flag; the rescan that follows is what makes the kernel notice the
    // empty slot.
    m_Impl->bus.Unplug(slot);
    sim::io::RescanBus();
}

}  // namespace w32test
