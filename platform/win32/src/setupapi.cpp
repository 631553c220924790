// Device-interface enumeration. A set is a snapshot of the kernel's
// interface list taken at creation; enumeration and detail queries read the
// snapshot, so a board that arrives or leaves later does not shift indices
// of a set already made.
#include "internal.h"

#include <setupapi.h>

#include <kernel/services_io.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

// The members add up to 4 (cbSize) + 16 (class GUID) + 4 (Flags) + a pointer-sized Reserved: 32
// bytes in a 64-bit build, 28 in a 32-bit one. Applications pass this size in cbSize, so the
// layout must not drift.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (sizeof(void*) == 8 ? 32 : 28));
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
// The path starts right after cbSize, inside the padded 8-byte structure. Size and copy below
// count from this offset, not from sizeof.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);

namespace {

struct DeviceInfoSet {
    std::vector<NtDeviceInterface> interfaces;
};

// Live sets, so a stale or made-up handle is refused without touching it.
struct SetRegistry {
    std::mutex lock;
    std::set<const void*> live;
};

SetRegistry& Sets() {
    static auto* registry = new SetRegistry;  // never destroyed: exit handlers may still use it
    return *registry;
}

// Compares the address without reading through it. Null and INVALID_HANDLE_VALUE are never
// registered, so they are refused here as well.
DeviceInfoSet* Lookup(HDEVINFO handle) {
    SetRegistry& sets = Sets();
    std::lock_guard guard(sets.lock);
    return sets.live.count(handle) != 0 ? static_cast<DeviceInfoSet*>(handle) : nullptr;
}

bool InterfaceDataSizeOk(DWORD cbSize) {
    return cbSize == kSpDeviceInterfaceDataSize32 || cbSize == sizeof(SP_DEVICE_INTERFACE_DATA);
}

bool DetailSizeOk(DWORD cbSize) {
    return cbSize == kSpDeviceInterfaceDetailDataSize32 || cbSize == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND /*parent*/, DWORD flags) {
    if ((flags & DIGCF_DEVICEINTERFACE) == 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    const bool allClasses = (flags & DIGCF_ALLCLASSES) != 0;
    // A null class is allowed only with DIGCF_ALLCLASSES, which also makes a given class
    // irrelevant. An enumerator filter is refused, not ignored.
    if ((classGuid == nullptr && !allClasses) || enumerator != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* set = new (std::nothrow) DeviceInfoSet;
    if (set == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Without DIGCF_PRESENT the set also holds interfaces whose device is
    // not there (disabled); they enumerate without SPINT_ACTIVE.
    const bool includeAbsent = (flags & DIGCF_PRESENT) == 0;
    const NTSTATUS status = NtQueryDeviceInterfaces(allClasses ? nullptr : classGuid, includeAbsent, &set->interfaces);
    // The set is not registered yet, so deleting it is enough. The last error is set after the
    // delete, so freeing cannot overwrite it.
    if (!NT_SUCCESS(status)) {
        delete set;
        win32::detail::SetLastErrorFromStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    {
        // Registered only once filled, so no handle leads to a half-built list.
        std::lock_guard guard(Sets().lock);
        Sets().live.insert(set);
    }
    SetLastError(ERROR_SUCCESS);
    return set;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA interfaceData) {
    DeviceInfoSet* set = Lookup(handle);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (deviceInfoData != nullptr || interfaceClassGuid == nullptr || interfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!InterfaceDataSizeOk(interfaceData->cbSize)) return Fail(ERROR_INVALID_USER_BUFFER);

    // Counts matches of the wanted class only. With classes A, B, A in the snapshot, index 1 of A
    // skips entry 0, passes over B and returns entry 2, with Reserved = 3.
    DWORD seen = 0;
    for (size_t i = 0; i < set->interfaces.size(); ++i) {
        const NtDeviceInterface& iface = set->interfaces[i];
        if (!(iface.classGuid == *interfaceClassGuid)) continue;
        if (seen++ != memberIndex) continue;
        interfaceData->InterfaceClassGuid = iface.classGuid;
        interfaceData->Flags = iface.enabled ? SPINT_ACTIVE : 0;
        interfaceData->Reserved = i + 1;  // position in the snapshot; 0 is never valid
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData) {
    DeviceInfoSet* set = Lookup(handle);
    if (set == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (interfaceData == nullptr || deviceInfoData != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (!InterfaceDataSizeOk(interfaceData->cbSize)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Reserved comes back from the caller, so it is checked again: first the range, since position
    // - 1 is used as an index, then that the entry has the class the caller holds.
    const ULONG_PTR position = interfaceData->Reserved;
    if (position == 0 || position > set->interfaces.size() ||
        !(set->interfaces[position - 1].classGuid == interfaceData->InterfaceClassGuid))
        return Fail(ERROR_INVALID_PARAMETER);

    // Two forms are valid: no buffer with size 0, to ask for the size, or a buffer with a known
    // cbSize. The size is tested first, so cbSize is not read from a buffer too short for it.
    if (detail == nullptr ? detailSize != 0
                          : detailSize < kSpDeviceInterfaceDetailDataSize32 || !DetailSizeOk(detail->cbSize))
        return Fail(ERROR_INVALID_USER_BUFFER);

    const std::string& path = set->interfaces[position - 1].path;
    // A path of 20 characters needs 4 + 20 + 1 = 25 bytes. The figure is stored before the size
    // test, so the failing first call of the usual two tells the caller what to allocate.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize != nullptr) *requiredSize = needed;
    if (detail == nullptr || detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);

    // DevicePath runs on past its declared length, to the caller's size.
    char* out = reinterpret_cast<char*>(detail) + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    std::memcpy(out, path.c_str(), path.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    {
        SetRegistry& sets = Sets();
        std::lock_guard guard(sets.lock);
        // The erase is both test and claim: of two calls closing the same handle, one gets 1 and
        // goes on to delete, the other gets ERROR_INVALID_HANDLE.
        if (sets.live.erase(handle) == 0) return Fail(ERROR_INVALID_HANDLE);
    }
    delete static_cast<DeviceInfoSet*>(handle);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
