// Registry keys over the kernel's Zw calls.
#include <framework/registry.h>

#include <framework/memory.h>

namespace {

SIZE_T WideLength(PCWSTR text) {
    SIZE_T n = 0;
    if (text != nullptr)
        while (text[n] != 0) ++n;
    return n;
}

// A counted string can hold at most 32767 UTF-16 units.
constexpr SIZE_T kMaxNameUnits = 0x7FFF;
constexpr SIZE_T kLocalPathUnits = 260;

}  // namespace

KRegistryKey::KRegistryKey(PCUNICODE_STRING parentPath, PCWSTR subKey, ACCESS_MASK access) {
    Initialize(parentPath, subKey, access);
}

NTSTATUS KRegistryKey::Initialize(PCUNICODE_STRING parentPath, PCWSTR subKey, ACCESS_MASK access) {
    Close();
    if (parentPath == nullptr || parentPath->Buffer == nullptr) return m_Status = STATUS_INVALID_PARAMETER;

    const SIZE_T parentUnits = parentPath->Length / sizeof(WCHAR);
    const SIZE_T subUnits = WideLength(subKey);
    const SIZE_T units = parentUnits + (subUnits != 0 ? 1 + subUnits : 0);
    if (units > kMaxNameUnits) return m_Status = STATUS_OBJECT_NAME_INVALID;

    // The joined path only lives until the key is open. Service paths fit
    // on the stack; only an unusually long one costs a pool block (which
    // would also count against pool fault injection).
    WCHAR local[kLocalPathUnits];
    PWCHAR path = local;
    if (units + 1 > kLocalPathUnits) {
        path = static_cast<PWCHAR>(KPool::Allocate((units + 1) * sizeof(WCHAR)));
        if (path == nullptr) return m_Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    SIZE_T at = 0;
    for (SIZE_T i = 0; i < parentUnits; ++i) path[at++] = parentPath->Buffer[i];
    if (subUnits != 0) {
        path[at++] = u'\\';
        for (SIZE_T i = 0; i < subUnits; ++i) path[at++] = subKey[i];
    }
    path[at] = 0;

    UNICODE_STRING name;
    name.Buffer = path;
    name.Length = static_cast<USHORT>(units * sizeof(WCHAR));
    name.MaximumLength = static_cast<USHORT>((units + 1) * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);

    HANDLE handle = nullptr;
    m_Status = ZwOpenKey(&handle, access, &attributes);
    if (path != local) KPool::Free(path);
    if (NT_SUCCESS(m_Status)) m_Handle = handle;
    return m_Status;
}

NTSTATUS KRegistryKey::QueryValue(PCWSTR name, ULONG& value) {
    value = 0;
    if (m_Handle == nullptr) return NT_SUCCESS(m_Status) ? STATUS_INVALID_HANDLE : m_Status;

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // The fixed part of the partial record plus four data bytes.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } buffer;
    ULONG resultLength = 0;
    NTSTATUS status = ZwQueryValueKey(m_Handle, &valueName, KeyValuePartialInformation, &buffer,
                                      sizeof(buffer), &resultLength);
    if (status == STATUS_BUFFER_OVERFLOW) return STATUS_OBJECT_TYPE_MISMATCH;  // longer than a DWORD
    if (!NT_SUCCESS(status)) return status;
    if (buffer.info.Type != REG_DWORD || buffer.info.DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
    RtlCopyMemory(&value, buffer.info.Data, sizeof(ULONG));
    return STATUS_SUCCESS;
}

void KRegistryKey::Close() {
    if (m_Handle != nullptr) {
        ZwClose(m_Handle);
        m_Handle = nullptr;
    }
    m_Status = STATUS_INVALID_HANDLE;
}
