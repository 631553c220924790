// Device discovery and open over the Setup API. Both classes live for one
// OpenDeviceByIndex call: the interface list is built anew each time, so a
// board that arrived or left since the last call is seen as it is now.
#include "discovery.h"

#include <qeda/protocol.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qedalib {

namespace {

void* HeapAllocate(size_t bytes) { return std::malloc(bytes); }

std::atomic<DetailAllocator> g_AllocateDetail{&HeapAllocate};

GUID InterfaceClass() {
    GUID g{};
    g.Data1 = qeda::kInterfaceClass.data1;
    g.Data2 = qeda::kInterfaceClass.data2;
    g.Data3 = qeda::kInterfaceClass.data3;
    std::memcpy(g.Data4, qeda::kInterfaceClass.data4, sizeof g.Data4);
    return g;
}

}  // namespace

void SetDetailAllocator(DetailAllocator allocate) {
    g_AllocateDetail.store(allocate != nullptr ? allocate : &HeapAllocate);
}

CDevInfoSet::CDevInfoSet(const GUID& classGuid, int32_t* error) : m_Set(INVALID_HANDLE_VALUE), m_Guid{} {
    *error = ERROR_INVALID_PARAMETER;
    m_Guid = classGuid;
    HDEVINFO set = SetupDiGetClassDevsA(&m_Guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set != INVALID_HANDLE_VALUE) {
        m_Set = set;
        *error = 0;
    } else {
        *error = static_cast<int32_t>(GetLastError());
    }
}

CDevInfoSet::~CDevInfoSet() {
    if (m_Set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_Set);
    m_Set = INVALID_HANDLE_VALUE;
}

CDevInterface::CDevInterface(const CDevInfoSet& set, DWORD index, int32_t* error)
    : m_Set(&set), m_Data{}, m_Detail(nullptr) {
    m_Data.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
    *error = ERROR_INVALID_PARAMETER;

    if (!SetupDiEnumDeviceInterfaces(m_Set->Handle(), nullptr, m_Set->ClassGuid(), index, &m_Data)) {
        *error = static_cast<int32_t>(GetLastError());
        return;
    }

    // The first detail query only learns the size; anything but "buffer too
    // small" means the interface went away or the set is unusable.
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailA(m_Set->Handle(), &m_Data, nullptr, 0, &required, nullptr);
    *error = static_cast<int32_t>(GetLastError());
    if (*error != ERROR_INSUFFICIENT_BUFFER) return;

    auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(g_AllocateDetail.load()(required));
    if (detail == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return;
    }
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(m_Set->Handle(), &m_Data, detail, required, nullptr, nullptr)) {
        m_Detail = detail;
        *error = 0;
    } else {
        *error = static_cast<int32_t>(GetLastError());
        std::free(detail);
    }
}

CDevInterface::~CDevInterface() {
    std::free(m_Detail);
    m_Detail = nullptr;
}

const char* CDevInterface::DevicePath() const {
    return m_Detail != nullptr ? m_Detail->DevicePath : nullptr;
}

HANDLE OpenDeviceByIndex(DWORD index, int32_t* error) {
    const CDevInfoSet set(InterfaceClass(), error);
    if (*error != 0) return INVALID_HANDLE_VALUE;

    const CDevInterface iface(set, index, error);
    if (*error != 0) return INVALID_HANDLE_VALUE;

    // Both share modes: another process may hold the board open too.
    HANDLE board = CreateFileA(iface.DevicePath(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (board == INVALID_HANDLE_VALUE) *error = static_cast<int32_t>(GetLastError());
    return board;
}

}  // namespace qedalib
