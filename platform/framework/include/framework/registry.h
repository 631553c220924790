// KRegistryKey: a registry key opened below a path, typically the driver's
// service key ("<registry path>\Parameters"), and its 32-bit values.
//
// Names compare case-insensitively. Opening and reading run at
// PASSIVE_LEVEL. A key that failed to open answers every query with that
// failure, so a caller can read values without checking first.
#pragma once

#include <wdm.h>

class KRegistryKey {
public:
    KRegistryKey() = default;
    // Opens `parentPath` + "\" + `subKey` (subKey may be null: the parent
    // itself). LastError() tells whether it worked.
    KRegistryKey(PCUNICODE_STRING parentPath, PCWSTR subKey, ACCESS_MASK access = KEY_READ);
    ~KRegistryKey() { Close(); }
    KRegistryKey(const KRegistryKey&) = delete;
    KRegistryKey& operator=(const KRegistryKey&) = delete;

    NTSTATUS Initialize(PCUNICODE_STRING parentPath, PCWSTR subKey, ACCESS_MASK access = KEY_READ);
    NTSTATUS LastError() const { return m_Status; }
    bool IsOpen() const { return m_Handle != nullptr; }

    // Reads a REG_DWORD value. When the value is absent, of another type or
    // the key is not open, `value` is set to 0 and the failure returned
    // (STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_TYPE_MISMATCH, ...).
    NTSTATUS QueryValue(PCWSTR name, ULONG& value);

    void Close();
    HANDLE Handle() const { return m_Handle; }

private:
    HANDLE m_Handle = nullptr;
    NTSTATUS m_Status = STATUS_INVALID_HANDLE;
};
