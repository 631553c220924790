// A small framework driver for the framework's own tests: one TestDevice
// per board, built the way a real driver class uses the framework, with a
// journal of what its handlers saw.
#pragma once

#include <kdriver.h>

#include <string>
#include <vector>

namespace fwtest {

inline constexpr char kService[] = "fwtest";
inline constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fwtest";
inline constexpr char kParametersKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fwtest\\Parameters";
inline constexpr ULONG kTestTag = MakePoolTag('F', 'w', 'T', 's');
inline constexpr GUID kTestInterface = {0x6A0C1E52, 0x3B7D, 0x4F21, {0x9E, 0x44, 0x17, 0x2B, 0x8C, 0x5D, 0x60, 0xA3}};

// Device control codes of the test device. The first ULONG of the input
// names the request in the journal.
inline constexpr ULONG kIoctlQueue = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Completes at once; the output ULONG is the outstanding count the handler saw.
inline constexpr ULONG kIoctlCount = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Everything the test driver's handlers did, in order.
class Journal {
public:
    static void Add(const std::string& entry);
    static std::vector<std::string> Entries();
    static bool Contains(const std::string& entry);
    static void Clear();
};

// What DriverEntry read from the registry.
struct EntryProbe {
    NTSTATUS openStatus = STATUS_PENDING;
    NTSTATUS answerStatus = STATUS_PENDING;
    ULONG answer = 0xDEADBEEF;
    NTSTATUS missingStatus = STATUS_PENDING;
    ULONG missing = 0xDEADBEEF;
};
EntryProbe& Probe();

struct PoolRecord : KPoolObject {
    ULONG value = 0;
};

class TestDevice : public KPnpDevice {
public:
    TestDevice(PDEVICE_OBJECT pdo, ULONG unit);
    ~TestDevice() override;

    NTSTATUS Create(KIrp I) override;
    NTSTATUS Close(KIrp I) override;
    NTSTATUS DeviceControl(KIrp I) override;
    NTSTATUS CleanUp(KIrp I) override;
    void StartIo(KIrp I) override;
    NTSTATUS OnStartDevice(KIrp I) override;
    NTSTATUS OnStopDevice(KIrp I) override;
    NTSTATUS OnRemoveDevice(KIrp I) override;
    NTSTATUS DefaultPnp(KIrp I) override;
    NTSTATUS DefaultPower(KIrp I) override;

    static void CancelQueued(PDEVICE_OBJECT fdo, PIRP irp);

    // Finishes the request start-I/O is holding with STATUS_SUCCESS (and
    // starts the next). False when there is none it could take.
    bool FinishCurrent();

    // Never written by the constructor: what the allocation left in the
    // extension.
    ULONG m_Untouched[16];
    ULONG m_Unit;
    KPnpLowerDevice m_Lower;
    KPciConfiguration m_Pci;
    KInterrupt m_Interrupt;
    KSpinLock m_Lock;
    PoolRecord* m_Record;

    // Seen by OnStartDevice.
    PCM_RESOURCE_LIST m_StartTranslated;
    ULONG m_PortStart;
    ULONG m_InterruptVector;
    KIRQL m_InterruptIrql;
    USHORT m_SubsystemId;
    UCHAR m_Header[KPciConfiguration::kHeaderLength];
};

class TestDriver : public KDriver {
public:
    NTSTATUS DriverEntry(PUNICODE_STRING registryPath) override;
    NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override;
    void Unload() override;

    ULONG m_Unit = 0;
};

// The test device serving a bus slot (null when none).
TestDevice* DeviceAt(size_t slot);

std::string Hex(ULONG value);

}  // namespace fwtest
