// Device interfaces (registration, enabling, enumeration, opening by link)
// and the device properties the bus answers for its physical devices.
//
// An interface link is \??\PCI#VEN_v&DEV_d&SUBSYS_ss&REV_r#<instance>#{guid}
// (plus \<reference> when registered with a reference string); user mode
// sees the same text behind \\?\ instead of \??\.

#include <kernel/services_io.h>

#include "io_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace iomgr {
namespace {

// Keeps the table of device interface links and answers property queries about physical devices. A
// registered link starts disabled; once IoSetDeviceInterfaceState enables it,
// LookupInterfaceLocked resolves paths under it to the device. NtQueryDeviceInterfaces lists the
// same records for user mode. IoLock guards the records, while the separate namesLock guards the
// list of name strings that drivers have not yet given back through RtlFreeUnicodeString. The link
// and the hardware ID property are built from the same PCI identity text, so they agree.
struct Interfaces {
    std::vector<InterfaceRecord> records;  // IoLock
    uint64_t nextOrder = 1;                // IoLock
    // Name buffers handed to drivers, by the service whose device got them.
    std::mutex namesLock;
    // Keyed by buffer address, which is all RtlFreeUnicodeString has to find an entry by.
    std::map<PVOID, std::string> names;
};
Interfaces& GetInterfaces() {
    static auto* interfaces = new Interfaces;  // never destroyed: see OpenFiles
    return *interfaces;
}

// Writes lower-case hex in braces, 38 characters plus the terminator, which fits the 40-byte
// buffer.
std::string GuidText(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// The subsystem ID comes before the subsystem vendor: device 0x5678 of vendor 0x1234, subsystem 1
// of vendor 0x1234, revision 2 gives PCI\VEN_1234&DEV_5678&SUBSYS_00011234&REV_02.
std::string DeviceIdText(const sim::io::PciIdentity& id) {
    char text[80];
    std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", id.vendorId, id.deviceId,
                  id.subsystemId, id.subsystemVendorId, id.revision);
    return text;
}

// The last field is the device number shifted past the three function bits, so device 3 on bus 0
// gives 3&2411E600&0&18. The bus number changes the second field, which keeps equal boards on
// different buses apart.
std::string InstanceText(const sim::io::PciIdentity& id) {
    char text[48];
    std::snprintf(text, sizeof text, "3&%08X&0&%02X", 0x2411E600u | (id.busNumber & 0xFF),
                  (id.deviceNumber & 0x1F) << 3);
    return text;
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The caller must hold IoLock and pass the same path twice, folded for matching and raw for the
// file name. On success the device is returned with a reference that the caller has to drop.
bool LookupInterfaceLocked(const std::u16string& foldedPath, const std::u16string& rawPath, Resolved* out) {
    for (const InterfaceRecord& record : GetInterfaces().records) {
        if (!record.enabled) continue;
        std::u16string link = Fold(record.link);
        if (!StartsWith(foldedPath, link)) continue;
        // A prefix match counts only at a path boundary: after a link ending in {guid}, \a is
        // accepted but a bare x is not.
        if (foldedPath.size() != link.size() && foldedPath[link.size()] != u'\\') continue;
        // The part after the class GUID (the reference string, if any, and
        // whatever follows) is the file name the driver sees.
        size_t guidEnd = link.find(u'}');
        out->device = record.pdo;
        // The position found in the folded link is applied to the raw path, so the driver sees the
        // caller's own letter case. The min keeps substr from throwing on a shorter raw path. A
        // path that ends at the GUID leaves an empty name.
        out->remainder = rawPath.substr(std::min(rawPath.size(), guidEnd + 1));
        ObReferenceObject(record.pdo);
        return true;
    }
    return false;
}

// The records stay in the table, so they can still be listed with includeDisabled and enabled
// again.
void DisableInterfacesOf(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(IoLock());
    for (InterfaceRecord& record : GetInterfaces().records)
        if (record.pdo == pdo) record.enabled = false;
}

// Registration takes no reference on the device, so its records must be removed before the device
// object goes away.
void ForgetInterfacesOf(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> guard(IoLock());
    auto& records = GetInterfaces().records;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [pdo](const InterfaceRecord& record) { return record.pdo == pdo; }),
                  records.end());
}

// Counts the names registered for one service and not yet freed through RtlFreeUnicodeString; an
// empty service name counts those of all services.
size_t OutstandingInterfaceNames(const std::string& service) {
    Interfaces& interfaces = GetInterfaces();
    std::lock_guard<std::mutex> guard(interfaces.namesLock);
    size_t count = 0;
    for (auto& entry : interfaces.names)
        if (service.empty() || entry.second == service) ++count;
    return count;
}

// Drops only the bookkeeping; the buffers themselves are not freed.
void ForgetInterfaceNames() {
    Interfaces& interfaces = GetInterfaces();
    std::lock_guard<std::mutex> guard(interfaces.namesLock);
    interfaces.names.clear();
}

std::string DeviceIdOf(const sim::io::PciIdentity& identity) { return DeviceIdText(identity); }
std::string InstanceIdOf(const sim::io::PciIdentity& identity) { return InstanceText(identity); }

}  // namespace iomgr

using iomgr::ExtOf;

// Works for any pool string, since erasing an address that is not in the table does nothing.
// Clearing the fields makes a second call on the same string a no-op.
void RtlFreeUnicodeString(PUNICODE_STRING String) {
    if (String == nullptr || String->Buffer == nullptr) return;
    {
        iomgr::Interfaces& interfaces = iomgr::GetInterfaces();
        std::lock_guard<std::mutex> guard(interfaces.namesLock);
        // The entry goes before the memory does. Once freed, the address could be handed out for a
        // new interface name, and a late erase would remove that name's entry instead.
        interfaces.names.erase(String->Buffer);
    }
    ExFreePool(String->Buffer);
    String->Buffer = nullptr;
    String->Length = 0;
    String->MaximumLength = 0;
}

// Builds the link from the device's identity, adds a record if there is none yet, and returns the
// link in a pool string that the driver must free. Registering the same interface again returns
// the same link and leaves its enabled state alone.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
    if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<iomgr::DevNode> node = ExtOf(PhysicalDeviceObject)->devnode;
    if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;  // only a physical device object has interfaces
    if (iomgr::ShouldFail(sim::io::IoFaultSite::RegisterInterface)) return STATUS_INSUFFICIENT_RESOURCES;

    std::string id = iomgr::DeviceIdText(node->identity);
    // Inside a link the ID must be a single path component, so its backslash becomes #.
    std::replace(id.begin(), id.end(), '\\', '#');
    std::string text = "\\??\\" + id + "#" + iomgr::InstanceText(node->identity) + "#" +
                       iomgr::GuidText(*InterfaceClassGuid);
    std::u16string link = sim::Widen(text);
    std::u16string reference = iomgr::FromUnicode(ReferenceString);
    if (!reference.empty()) link += u"\\" + reference;

    bool added = false;
    {
        std::lock_guard<std::mutex> guard(iomgr::IoLock());
        auto& records = iomgr::GetInterfaces().records;
        std::u16string folded = iomgr::Fold(link);
        auto existing = std::find_if(records.begin(), records.end(), [&](const iomgr::InterfaceRecord& record) {
            // Links are compared folded, so a reference string that differs only in case finds the
            // existing record.
            return record.pdo == PhysicalDeviceObject && iomgr::Fold(record.link) == folded;
        });
        if (existing == records.end()) {
            // The final false leaves the interface disabled, so it cannot be opened until the
            // driver enables it.
            records.push_back({link, *InterfaceClassGuid, PhysicalDeviceObject, node->identity.slot,
                               iomgr::GetInterfaces().nextOrder++, false});
            added = true;
        }
    }
    if (!iomgr::MakePoolString(link, sim::io::kInterfaceNameTag, SymbolicLinkName)) {
        if (added) {
            std::lock_guard<std::mutex> guard(iomgr::IoLock());
            auto& records = iomgr::GetInterfaces().records;
            records.pop_back();
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    iomgr::Interfaces& interfaces = iomgr::GetInterfaces();
    std::lock_guard<std::mutex> guard(interfaces.namesLock);
    // Assignment, not insertion, so an entry left behind for a reused address is replaced by the
    // current owner.
    interfaces.names[SymbolicLinkName->Buffer] = node->service;
    return STATUS_SUCCESS;
}

// Finds the record by its link, ignoring case. Setting the state it already has also succeeds.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    std::u16string folded = iomgr::Fold(iomgr::FromUnicode(SymbolicLinkName));
    if (folded.empty()) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    for (iomgr::InterfaceRecord& record : iomgr::GetInterfaces().records) {
        if (iomgr::Fold(record.link) != folded) continue;
        record.enabled = Enable != FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Copies the matching records under IoLock, then sorts and converts the copies without it. A null
// class GUID matches every class.
NTSTATUS NtQueryDeviceInterfaces(const GUID* classGuid, bool includeDisabled, std::vector<NtDeviceInterface>* list) {
    if (list == nullptr) return STATUS_INVALID_PARAMETER;
    list->clear();
    sim::io::EnsureMachine();
    std::vector<iomgr::InterfaceRecord> matching;
    {
        std::lock_guard<std::mutex> guard(iomgr::IoLock());
        for (const iomgr::InterfaceRecord& record : iomgr::GetInterfaces().records) {
            if (classGuid != nullptr && !(record.classGuid == *classGuid)) continue;
            if (!record.enabled && !includeDisabled) continue;
            matching.push_back(record);
        }
    }
    // Sorts by slot, then by registration order: slot 1 with order 5 comes before slot 2 with
    // order 1. The list thus does not depend on which device registered first.
    std::sort(matching.begin(), matching.end(), [](const iomgr::InterfaceRecord& a, const iomgr::InterfaceRecord& b) {
        return a.slot != b.slot ? a.slot < b.slot : a.order < b.order;
    });
    for (const iomgr::InterfaceRecord& record : matching) {
        std::string path = "\\\\?\\" + sim::Narrow(record.link.substr(4));
        list->push_back({path, record.classGuid, record.slot, record.enabled});
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device properties.

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    // Each case below fills `value` or sets a failure, and the size check and copy at the end are
    // shared. ResultLength is required because it is how the caller learns the size.
    if (ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<iomgr::DevNode> node = ExtOf(DeviceObject)->devnode;
    if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;  // asked of a device that is not a PDO
    hw::Bus* bus = iomgr::BusOrNull();
    // Applies to fixed answers such as the bus type too: once the board is gone, no property is
    // reported.
    if (bus == nullptr || !node->boardPresent) return STATUS_NO_SUCH_DEVICE;
    const sim::io::PciIdentity& id = node->identity;

    std::vector<uint8_t> value;
    auto putUlong = [&](ULONG v) {
        value.resize(sizeof v);
        std::memcpy(value.data(), &v, sizeof v);
    };
    // REG_SZ / REG_MULTI_SZ: each string NUL-terminated, a multi-string
    // ends with an extra NUL.
    auto putStrings = [&](const std::vector<std::string>& strings, bool multi) {
        std::u16string all;
        for (const std::string& s : strings) {
            all += sim::Widen(s);
            all.push_back(0);
        }
        if (multi) all.push_back(0);
        // Sizes are in bytes and include the terminators: "PCI" takes 4 characters, so 8 bytes,
        // and as a multi-string it would take 10.
        value.resize(all.size() * sizeof(WCHAR));
        std::memcpy(value.data(), all.data(), value.size());
    };
    auto fromBus = [&](hw::DeviceProperty which) -> NTSTATUS {
        std::optional<uint32_t> answer = bus->QueryProperty(id.slot, which);
        // A value the bus does not have is an error, not a zero, so the caller can tell the two
        // apart.
        if (!answer) return STATUS_OBJECT_NAME_NOT_FOUND;
        putUlong(*answer);
        return STATUS_SUCCESS;
    };

    NTSTATUS status = STATUS_SUCCESS;
    std::string deviceId = iomgr::DeviceIdText(id);
    char location[80];
    std::snprintf(location, sizeof location, "PCI bus %u, device %u, function 0", id.busNumber, id.deviceNumber);
    switch (DeviceProperty) {
    case DevicePropertyUINumber:
        status = fromBus(hw::DeviceProperty::UiNumber);
        break;
    case DevicePropertyBusNumber:
        status = fromBus(hw::DeviceProperty::BusNumber);
        break;
    case DevicePropertyAddress:
        status = fromBus(hw::DeviceProperty::Address);
        break;
    case DevicePropertyLegacyBusType:
        putUlong(static_cast<ULONG>(PCIBus));
        break;
    case DevicePropertyBusTypeGuid:
        value.resize(sizeof(GUID));
        std::memcpy(value.data(), &GUID_BUS_TYPE_PCI, sizeof(GUID));
        break;
    case DevicePropertyHardwareID:
        // Lists the full ID first, then the same text cut at its last &, which removes the
        // revision. A driver can thus match one revision or all of them.
        putStrings({deviceId, deviceId.substr(0, deviceId.rfind('&'))}, true);
        break;
    case DevicePropertyCompatibleIDs: {
        char compatible[48];
        // The broadest match, by vendor and device alone, without subsystem or revision.
        std::snprintf(compatible, sizeof compatible, "PCI\\VEN_%04X&DEV_%04X", id.vendorId, id.deviceId);
        putStrings({compatible}, true);
        break;
    }
    case DevicePropertyDeviceDescription:
        putStrings({"PCI device"}, false);
        break;
    case DevicePropertyEnumeratorName:
        putStrings({"PCI"}, false);
        break;
    case DevicePropertyLocationInformation:
        putStrings({location}, false);
        break;
    case DevicePropertyPhysicalDeviceObjectName:
        putStrings({sim::Narrow(ExtOf(DeviceObject)->name)}, false);
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // Failures up to here leave ResultLength untouched. After this the needed size is written even
    // if the buffer is too small, so a caller can ask with length 0, allocate, and ask again.
    if (!NT_SUCCESS(status)) return status;
    *ResultLength = static_cast<ULONG>(value.size());
    if (BufferLength < value.size() || PropertyBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, value.data(), value.size());
    return STATUS_SUCCESS;
}
