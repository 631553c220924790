// qedrix, the driver of every board of both families.
//
// The driver class Qedrix loads once per system: DriverEntry reads the
// driver's one setting, AddDevice creates a QedrixDevice (driver/qedrixdevice)
// for each board the PCI bus driver reports. Whoever installs the driver
// (the PnP manager's service configuration; the simulated machine) needs
// only what this header exports: the entry point, the service name, the
// board families the driver serves and its pool tag.
#pragma once

#include <kdriver.h>

#include <cstdint>

#include "qedrixdevice/qedrixdevice.h"

class Qedrix : public KDriver {
public:
    Qedrix() = default;

    NTSTATUS DriverEntry(PUNICODE_STRING registryPath) override;
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override;

    // Devices created so far: the next device's unit number.
    ULONG m_Unit = 0;
    // "BreakOnEntry" of the Parameters key as loaded at entry.
    ULONG m_bBreakOnEntry = 0;
};

// The driver's DRIVER_INITIALIZE routine.
extern "C" NTSTATUS QedrixDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Service key name the driver is installed under.
inline constexpr char kQedrixServiceName[] = "qedrix";
// Boards are ours when the high nibble of their subsystem ID is one of these
// (0xB: LV family, 0xC: RK family).
inline constexpr uint8_t kQedrixFamilies[] = {0xB, 0xC};
