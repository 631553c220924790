// The PCI bus driver stand-in (\Driver\PCI): the dispatch routine of the
// physical device objects, the bus interface for configuration space, and
// the resource lists the PnP manager hands to IRP_MN_START_DEVICE.
//
// Like a bus driver it completes every request it gets: PnP requests it
// does not know keep the status they arrived with (the PnP manager presets
// STATUS_NOT_SUPPORTED), power requests succeed.

#include "io_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace iomgr {
namespace {

// Answers the requests that reach the bottom of a PCI device's stack. PciDispatch finds the device
// node, lets PdoPnp or PdoPower choose a status, then stores that status and completes the request
// in one place, so the helpers must not complete it themselves. Configuration space is reached
// through IRPs or through the bus interface, and both routes end in ConfigTransfer. Query answers
// are pool copies whose address travels in IoStatus.Information.
constexpr ULONG kConfigSpaceSize = 256;

// One configuration transfer in the widest aligned cycles that fit.
ULONG ConfigTransfer(size_t slot, bool write, UCHAR* buffer, ULONG offset, ULONG length) {
    hw::Bus* bus = BusOrNull();
    // The offset is checked first so that the subtraction below cannot wrap. A transfer that runs
    // past the end is shortened: offset 254 with length 8 moves 2 bytes.
    if (bus == nullptr || offset >= kConfigSpaceSize) return 0;
    ULONG count = std::min(length, kConfigSpaceSize - offset);
    ULONG done = 0;
    while (done < count) {
        ULONG at = offset + done;
        ULONG left = count - done;
        // Offset 1 with length 8 runs as widths 1, 2, 4 and 1, at offsets 1, 2, 4 and 8. Each
        // cycle is naturally aligned and none goes beyond the requested range, so neighbouring
        // registers are not touched.
        hw::Width width = (at % 4 == 0 && left >= 4) ? 4 : (at % 2 == 0 && left >= 2) ? 2 : 1;
        // Cleared because a narrow write fills only some of its bytes.
        uint32_t value = 0;
        if (write) {
            std::memcpy(&value, buffer + done, width);
            bus->ConfigWrite(slot, at, width, value);
        } else {
            value = bus->ConfigRead(slot, at, width);
            std::memcpy(buffer + done, &value, width);
        }
        done += width;
    }
    return done;
}

// Returns a shared reference, so the node stays alive while a request uses it. It can be null, and
// callers check for that.
std::shared_ptr<DevNode> NodeOf(PDEVICE_OBJECT pdo) { return ExtOf(pdo)->devnode; }

void BusReference(PVOID context) { ObReferenceObject(context); }
void BusDereference(PVOID context) { ObDereferenceObject(context); }

// The context is the physical device object that PdoPnp put into the interface. The result is a
// byte count, so a wrong space, a missing board or a null buffer is reported as 0 bytes rather
// than as a status.
ULONG BusGetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length) {
    std::shared_ptr<DevNode> node = NodeOf(static_cast<PDEVICE_OBJECT>(context));
    if (space != PCI_WHICHSPACE_CONFIG || node == nullptr || !node->boardPresent || buffer == nullptr) return 0;
    return ConfigTransfer(node->identity.slot, false, static_cast<UCHAR*>(buffer), offset, length);
}

ULONG BusSetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length) {
    std::shared_ptr<DevNode> node = NodeOf(static_cast<PDEVICE_OBJECT>(context));
    if (space != PCI_WHICHSPACE_CONFIG || node == nullptr || !node->boardPresent || buffer == nullptr) return 0;
    return ConfigTransfer(node->identity.slot, true, static_cast<UCHAR*>(buffer), offset, length);
}

// A pool copy of `bytes` for a QUERY_* answer; the receiver frees it.
PVOID Reply(const void* bytes, size_t size) {
    PVOID copy = ExAllocatePoolWithTag(NonPagedPool, size, sim::io::kPnpReplyTag);
    // Null on allocation failure; ReplyWith turns that into STATUS_INSUFFICIENT_RESOURCES.
    if (copy != nullptr) std::memcpy(copy, bytes, size);
    return copy;
}

// Each string gets its terminator, and a multi-string list gets one more to end it. "A" and "B"
// with multi set give A, 0, B, 0, 0: five characters, 10 bytes.
PVOID WideReply(const std::vector<std::string>& strings, bool multi) {
    std::u16string all;
    for (const std::string& s : strings) {
        all += sim::Widen(s);
        all.push_back(0);
    }
    if (multi) all.push_back(0);
    return Reply(all.data(), all.size() * sizeof(WCHAR));
}

NTSTATUS ReplyWith(PIRP irp, PVOID reply) {
    if (reply == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(reply);
    return STATUS_SUCCESS;
}

// Returns the final status for PciDispatch to store. Returning irp->IoStatus.Status leaves the
// request's status as it arrived, which is how unrecognised queries are passed over.
NTSTATUS PdoPnp(PDEVICE_OBJECT pdo, const std::shared_ptr<DevNode>& node, PIRP irp, PIO_STACK_LOCATION stack) {
    const sim::io::PciIdentity& id = node->identity;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return node->boardPresent ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return STATUS_SUCCESS;
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG: {
        auto& rw = stack->Parameters.ReadWriteConfig;
        if (rw.WhichSpace != PCI_WHICHSPACE_CONFIG) return STATUS_NOT_SUPPORTED;
        if (rw.Buffer == nullptr) return STATUS_INVALID_PARAMETER;
        if (!node->boardPresent) return STATUS_NO_SUCH_DEVICE;
        // Information receives the bytes actually moved. A transfer cut short at the end of
        // configuration space still succeeds, so the caller has to compare this count with its
        // length.
        irp->IoStatus.Information = ConfigTransfer(id.slot, stack->MinorFunction == IRP_MN_WRITE_CONFIG,
                                                   static_cast<UCHAR*>(rw.Buffer), rw.Offset, rw.Length);
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return irp->IoStatus.Status;
        DEVICE_RELATIONS relations{1, {pdo}};
        PVOID reply = Reply(&relations, sizeof relations);
        // The receiver of the relations drops this reference. It is taken only once the reply
        // exists, so a failed allocation leaves no extra reference behind.
        if (reply != nullptr) ObReferenceObject(pdo);
        return ReplyWith(irp, reply);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps == nullptr) return STATUS_INVALID_PARAMETER;
        // The device number goes in the high 16 bits and the function number, here 0, in the low
        // ones: device 3 gives 0x00030000.
        caps->Address = (id.deviceNumber & 0xFFFF) << 16;
        hw::Bus* bus = BusOrNull();
        std::optional<uint32_t> ui = bus != nullptr ? bus->QueryProperty(id.slot, hw::DeviceProperty::UiNumber)
                                                    : std::nullopt;
        // All ones means that no slot number is known, either because there is no bus or because
        // it has no such property.
        caps->UINumber = ui.value_or(0xFFFFFFFF);
        // Full power is reported only for the working system state; every other entry is D3.
        for (int s = 0; s < PowerSystemMaximum; ++s)
            caps->DeviceState[s] = s == PowerSystemWorking ? PowerDeviceD0 : PowerDeviceD3;
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
        std::string deviceId = DeviceIdOf(id);
        char compatibleId[48];
        std::snprintf(compatibleId, sizeof compatibleId, "PCI\\VEN_%04X&DEV_%04X", id.vendorId, id.deviceId);
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            return ReplyWith(irp, WideReply({deviceId}, false));
        case BusQueryInstanceID:
            return ReplyWith(irp, WideReply({InstanceIdOf(id)}, false));
        case BusQueryHardwareIDs:
            // Most specific ID first, then the same ID without its last '&' part, so "X&Y&Z" is
            // followed by "X&Y".
            return ReplyWith(irp, WideReply({deviceId, deviceId.substr(0, deviceId.rfind('&'))}, true));
        case BusQueryCompatibleIDs:
            return ReplyWith(irp, WideReply({compatibleId}, true));
        default:
            return irp->IoStatus.Status;
        }
    }
    case IRP_MN_QUERY_RESOURCES: {
        hw::Bus* bus = BusOrNull();
        if (bus == nullptr || !node->boardPresent) return STATUS_NO_SUCH_DEVICE;
        // False asks for the raw list, with the interrupt given as the bus's own line.
        std::vector<uint64_t> list = BuildResourceList(id, bus->Resources(id.slot), false);
        return ReplyWith(irp, Reply(list.data(), list.size() * sizeof(uint64_t)));
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        PNP_BUS_INFORMATION info{GUID_BUS_TYPE_PCI, PCIBus, id.busNumber};
        return ReplyWith(irp, Reply(&info, sizeof info));
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // This query returns flags in Information rather than a pointer; zero means that no flag
        // is set.
        irp->IoStatus.Information = 0;
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_INTERFACE: {
        auto& query = stack->Parameters.QueryInterface;
        if (query.InterfaceType == nullptr || !(*query.InterfaceType == GUID_BUS_INTERFACE_STANDARD))
            return irp->IoStatus.Status;
        // Size is checked before anything is written, because all the fields below go into the
        // caller's structure.
        if (query.Interface == nullptr || query.Size < sizeof(BUS_INTERFACE_STANDARD)) return STATUS_INVALID_PARAMETER;
        auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(query.Interface);
        bus->Size = sizeof(BUS_INTERFACE_STANDARD);
        bus->Version = 1;
        // A raw pointer, kept valid by the reference taken below for as long as the caller holds
        // the interface.
        bus->Context = pdo;
        bus->InterfaceReference = BusReference;
        bus->InterfaceDereference = BusDereference;
        bus->TranslateBusAddress = nullptr;
        bus->GetDmaAdapter = nullptr;
        bus->SetBusData = BusSetData;
        bus->GetBusData = BusGetData;
        BusReference(pdo);  // the caller releases it with InterfaceDereference
        return STATUS_SUCCESS;
    }
    default:
        return irp->IoStatus.Status;
    }
}

// Each path calls PoStartNextPowerIrp before returning, and so before PciDispatch completes the
// request. A new case must do the same, or later power requests for the device may be held back.
NTSTATUS PdoPower(PDEVICE_OBJECT pdo, PIRP irp, PIO_STACK_LOCATION stack) {
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        else
            PoSetPowerState(pdo, SystemPowerState, stack->Parameters.Power.State);
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    case IRP_MN_QUERY_POWER:
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    case IRP_MN_WAIT_WAKE:
    case IRP_MN_POWER_SEQUENCE:
        PoStartNextPowerIrp(irp);
        return STATUS_NOT_SUPPORTED;
    default:
        PoStartNextPowerIrp(irp);
        return irp->IoStatus.Status;
    }
}

}  // namespace

NTSTATUS PciDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::shared_ptr<DevNode> node = NodeOf(device);
    NTSTATUS status;
    // A device object with no node behind it still gets its request completed, with an error
    // status.
    if (node == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        switch (stack->MajorFunction) {
        case IRP_MJ_PNP:
            status = PdoPnp(device, node, irp, stack);
            break;
        case IRP_MJ_POWER:
            status = PdoPower(device, irp, stack);
            break;
        case IRP_MJ_SYSTEM_CONTROL:
            // Completed with the status it came with, since the bus has nothing to add.
            status = irp->IoStatus.Status;
            break;
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            // Passed down by a function driver: nothing to do at the bus.
            status = STATUS_SUCCESS;
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the local copy because the IRP may already be freed once it has been completed.
    return status;
}

// Builds one contiguous list: a header, then one descriptor for each resource in the order of res.
// Only interrupts depend on translated; port and memory ranges come out the same either way. The
// result is a vector of 64-bit words so that the structures laid over it are aligned.
std::vector<uint64_t> BuildResourceList(const sim::io::PciIdentity& identity, const std::vector<hw::Resource>& res,
                                        bool translated) {
    constexpr size_t kDescriptorsAt = offsetof(CM_RESOURCE_LIST, List) +
                                      offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) +
                                      offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
    size_t count = res.size();
    // Room for at least one descriptor is kept, because the list structure declares one even when
    // Count is 0.
    size_t bytes = kDescriptorsAt + std::max<size_t>(count, 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    // Rounds up to whole words, so 41 bytes take 6 words. The zero fill gives the padding and an
    // unused descriptor defined contents.
    std::vector<uint64_t> storage((bytes + 7) / 8, 0);
    auto put = [&](size_t offset, const void* value, size_t size) {
        std::memcpy(reinterpret_cast<UCHAR*>(storage.data()) + offset, value, size);
    };

    CM_RESOURCE_LIST header{};
    header.Count = 1;
    header.List[0].InterfaceType = PCIBus;
    header.List[0].BusNumber = identity.busNumber;
    header.List[0].PartialResourceList.Version = 1;
    header.List[0].PartialResourceList.Revision = 1;
    header.List[0].PartialResourceList.Count = static_cast<ULONG>(count);
    // Copies only the part before the first descriptor; the loop writes the descriptors straight
    // after it.
    put(0, &header, kDescriptorsAt);

    for (size_t i = 0; i < count; ++i) {
        const hw::Resource& r = res[i];
        CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
        switch (r.kind) {
        case hw::Resource::Kind::Port:
            d.Type = CmResourceTypePort;
            d.ShareDisposition = CmResourceShareDeviceExclusive;
            d.Flags = CM_RESOURCE_PORT_IO;
            d.u.Port.Start.QuadPart = static_cast<LONGLONG>(r.start);
            d.u.Port.Length = r.length;
            break;
        case hw::Resource::Kind::Memory:
            d.Type = CmResourceTypeMemory;
            d.ShareDisposition = CmResourceShareDeviceExclusive;
            d.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
            d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(r.start);
            d.u.Memory.Length = r.length;
            break;
        case hw::Resource::Kind::Interrupt:
            // Raw: the bus's line; translated: the system vector and the
            // device IRQL the kernel assigns to that line.
            d.Type = CmResourceTypeInterrupt;
            d.ShareDisposition = CmResourceShareShared;
            d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            d.u.Interrupt.Level = translated ? sim::IrqlForLine(r.line) : r.line;
            d.u.Interrupt.Vector = translated ? sim::VectorForLine(r.line) : r.line;
            // A processor mask with only bit 0 set, so the interrupt is assigned to the first
            // processor.
            d.u.Interrupt.Affinity = 1;
            break;
        }
        // Descriptors are packed without gaps, with number i starting i * sizeof d bytes after the
        // header. The storage was sized from the same count, so the last one fits.
        put(kDescriptorsAt + i * sizeof d, &d, sizeof d);
    }
    return storage;
}

}  // namespace iomgr
