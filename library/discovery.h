// Finding boards: the device-interface class every started board registers,
// enumerated through the Setup API, and opening one board by its position in
// that enumeration.
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <cstdint>

namespace qedalib {

// The list of present interfaces of one interface class.
class CDevInfoSet {
public:
    // `error` receives 0, or the Win32 error of the failed enumeration.
    CDevInfoSet(const GUID& classGuid, int32_t* error);
    ~CDevInfoSet();
    CDevInfoSet(const CDevInfoSet&) = delete;
    CDevInfoSet& operator=(const CDevInfoSet&) = delete;

    HDEVINFO Handle() const { return m_Set; }
    const GUID* ClassGuid() const { return &m_Guid; }

private:
    HDEVINFO m_Set;
    GUID m_Guid;
};

// One interface of a set, resolved to the device path that CreateFileA opens.
class CDevInterface {
public:
    // `error` receives 0, ERROR_NO_MORE_ITEMS past the last interface, or the
    // error of the failed step.
    CDevInterface(const CDevInfoSet& set, DWORD index, int32_t* error);
    ~CDevInterface();
    CDevInterface(const CDevInterface&) = delete;
    CDevInterface& operator=(const CDevInterface&) = delete;

    // The device path, or nullptr when the interface was not resolved.
    const char* DevicePath() const;

private:
    const CDevInfoSet* m_Set;
    SP_DEVICE_INTERFACE_DATA m_Data;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_A m_Detail;
};

// Opens the board whose interface has position `index` (from 0) in the
// enumeration. Returns INVALID_HANDLE_VALUE and the reason in `error` when
// there is none or it cannot be opened.
HANDLE OpenDeviceByIndex(DWORD index, int32_t* error);

// The detail buffer comes from here; tests replace it to make the
// allocation fail. Returns nullptr on failure.
using DetailAllocator = void* (*)(size_t bytes);
void SetDetailAllocator(DetailAllocator allocate);

}  // namespace qedalib
