// KPciConfiguration: reads and writes a PCI device's configuration space by
// sending IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG to the top of the lower
// stack, which passes them to the bus driver that owns the slot.
//
// PASSIVE_LEVEL only: every access is a request that may wait.
#pragma once

#include <wdm.h>

class KPnpLowerDevice;

class KPciConfiguration {
public:
    // Standard header fields.
    static constexpr ULONG kVendorId = 0x00;
    static constexpr ULONG kDeviceId = 0x02;
    static constexpr ULONG kRevisionId = 0x08;
    static constexpr ULONG kSubsystemVendorId = 0x2C;
    static constexpr ULONG kSubsystemId = 0x2E;
    static constexpr ULONG kInterruptLine = 0x3C;
    static constexpr ULONG kHeaderLength = 64;

    KPciConfiguration() = default;
    explicit KPciConfiguration(PDEVICE_OBJECT topOfStack) : m_Target(topOfStack) {}

    void Initialize(PDEVICE_OBJECT topOfStack) { m_Target = topOfStack; }
    void Initialize(KPnpLowerDevice* lower);
    bool IsValid() const { return m_Target != nullptr; }
    PDEVICE_OBJECT Target() const { return m_Target; }

    // STATUS_SUCCESS only when the bus transferred the bytes;
    // STATUS_INVALID_DEVICE_STATE when not bound.
    NTSTATUS ReadConfig(PVOID buffer, ULONG offset, ULONG length);
    NTSTATUS WriteConfig(const void* buffer, ULONG offset, ULONG length);
    // The first 64 bytes (the standard header) into `header`.
    NTSTATUS ReadHeader(PVOID header) { return ReadConfig(header, 0, kHeaderLength); }

    // Single fields. A failed read answers all ones, as a bus read that
    // nothing claims does.
    UCHAR ReadByte(ULONG offset);
    USHORT ReadWord(ULONG offset);
    ULONG ReadDword(ULONG offset);

private:
    NTSTATUS Transfer(UCHAR minor, PVOID buffer, ULONG offset, ULONG length);

    PDEVICE_OBJECT m_Target = nullptr;
};
