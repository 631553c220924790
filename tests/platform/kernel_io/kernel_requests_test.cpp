// Requests that kernel-side code builds itself and sends down a device
// stack: a device control from IoBuildDeviceIoControlRequest, the bus
// interface from IRP_MN_QUERY_INTERFACE, and a device power request from
// PoRequestPowerIrp.

#include "machine.h"

#include <atomic>
#include <cstring>

namespace iotest {
namespace {

using KernelRequestTest = MachineTest;

// The return value of IoCallDriver only decides whether to wait; the final status is taken from
// the status block, which completion fills in. The IRP must not be touched after the call, since
// it may already be freed. The event and the status block have to stay alive until this returns.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp, PKEVENT done, PIO_STATUS_BLOCK iosb) {
    if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(done, Executive, KernelMode, FALSE, nullptr);
    return iosb->Status;
}

TEST_F(KernelRequestTest, BuiltDeviceControlCopiesTheOutputBackAndSignals) {
    BootAndInstall();
    // This takes a reference on the top device of the stack, which the ObDereferenceObject at the
    // end gives back.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(sim::io::PhysicalDevice(0));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR in[1] = {3};
    UCHAR out[6];
    std::memset(out, 0x11, sizeof out);
    // The FALSE asks for an ordinary device control and not an internal one. The I/O manager owns
    // the IRP once it is sent and frees it on completion.
    PIRP irp = IoBuildDeviceIoControlRequest(kIoctlFill, top, in, sizeof in, out, sizeof out, FALSE, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    // Counted after the IRP was built, so the count includes it and must drop by one when it
    // completes.
    size_t live = sim::io::LiveIrps();
    EXPECT_EQ(SendAndWait(top, irp, &done, &iosb), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    // A notification event stays signalled after a wait, so its state can still be read here.
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(out[0], 0xA0);
    EXPECT_EQ(out[2], 0xA2);
    EXPECT_EQ(out[3], 0x11);  // past Information
    EXPECT_EQ(sim::io::LiveIrps(), live - 1);  // freed by the I/O manager
    EXPECT_EQ(TestDriver().lastRequestorMode, KernelMode);
    ObDereferenceObject(top);
}

TEST_F(KernelRequestTest, BusInterfaceReadsConfigurationSpaceAtDispatchLevel) {
    BootAndInstall();
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(sim::io::PhysicalDevice(1));
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &done, &iosb);
    ASSERT_NE(irp, nullptr);
    // A PnP request starts out as not supported, so that a driver that does not know it can pass
    // it on unchanged and the sender can tell that nobody answered.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    BUS_INTERFACE_STANDARD bus{};
    // The parameters go into the next stack location because that is the one IoCallDriver makes
    // current for the top driver.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
    next->Parameters.QueryInterface.Size = sizeof bus;
    next->Parameters.QueryInterface.Version = 1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
    ASSERT_EQ(SendAndWait(top, irp, &done, &iosb), STATUS_SUCCESS);
    ASSERT_NE(bus.GetBusData, nullptr);

    USHORT subsystem = 0;
    KIRQL old;
    // Only the two reads run at raised IRQL. Their results are kept in locals and checked after
    // the level is lowered again.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ULONG read = bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &subsystem, 0x2E, sizeof subsystem);
    // Offset 0x100 is the first byte past the 256-byte configuration space, so nothing is read.
    // The buffer is shared with the read above, and the later check for 0xC401 also shows that it
    // was left alone.
    ULONG beyond = bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, &subsystem, 0x100, 2);
    KeLowerIrql(old);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(subsystem, 0xC401);
    EXPECT_EQ(beyond, 0u);
    // The interface was handed out with a reference, which has to be dropped through its own
    // callback.
    bus.InterfaceDereference(bus.Context);
    ObDereferenceObject(top);
}

// Filled in by PowerDone. The initial values are ones that a successful callback does not leave
// behind, so a missing call cannot pass for success.
struct PowerResult {
    std::atomic<bool> called{false};
    NTSTATUS status = STATUS_PENDING;
    UCHAR minor = 0xFF;
};

void PowerDone(PDEVICE_OBJECT, UCHAR minor, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
    auto* result = static_cast<PowerResult*>(context);
    result->status = iosb->Status;
    result->minor = minor;
    // Stored last, so a reader that sees the flag set also sees the status and minor code written
    // before it.
    result->called.store(true);
}

TEST_F(KernelRequestTest, RequestedDevicePowerIrpTravelsTheStackAndCallsBack) {
    BootAndInstall();
    PowerResult result;
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    // The request reports STATUS_PENDING even when the callback has already run, so this return
    // value says nothing about the outcome; that arrives through PowerDone.
    EXPECT_EQ(PoRequestPowerIrp(sim::io::PhysicalDevice(0), IRP_MN_SET_POWER, state, PowerDone, &result, nullptr),
              STATUS_PENDING);
    ASSERT_TRUE(result.called.load());  // the stack completes it synchronously
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.minor, IRP_MN_SET_POWER);
    std::vector<Event> power = TestDriver().EventsOf(IRP_MJ_POWER);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0].powerType, DevicePowerState);
    EXPECT_EQ(power[0].powerState, PowerDeviceD3);
    // A power sequence request is not one that PoRequestPowerIrp can send, so it is refused up
    // front.
    EXPECT_EQ(PoRequestPowerIrp(sim::io::PhysicalDevice(0), IRP_MN_POWER_SEQUENCE, state, PowerDone, &result, nullptr),
              STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace iotest
