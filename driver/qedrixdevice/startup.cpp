// Board start-up, first half: the register windows from the resources the
// PnP manager assigned, the interrupt description and the identification
// from PCI configuration space. InitializeBoard (board_init.cpp) then puts
// the board into its idle state.
#include "qedrixdevice.h"

namespace {

// PCI configuration words read at start-up.
constexpr ULONG kPciSubsystemId = 0x2E;  // the board model code
constexpr ULONG kPciDeviceId = 0x02;     // the board's PCI interface chip
constexpr ULONG kPciRevision = 0x08;     // revision ID (low), programming interface (high)

// Provisional identity until the configuration read: the first digital
// output group is cleared with the layout of this board.
constexpr uint16_t kProvisionalDeviceId = 0xB402;
constexpr uint8_t kProvisionalMinver = 2;

constexpr unsigned kMaxRanges = 5;
constexpr uint32_t kSerialCtlOffset = 0x50;  // window 0: serial EEPROM control
constexpr uint8_t kDefaultAdRange = 4;

}  // namespace

NTSTATUS QedrixDevice::OnStartDevice(KIrp I) {
    I.Information() = 0;
    return StartBoard(I.AllocatedResourcesTranslated());
}

NTSTATUS QedrixDevice::StartBoard(PCM_RESOURCE_LIST resources) {
    g_Trace << "Entering QedrixDevice::OnStartDevice\n";
    m_StartResources = resources;
    const NTSTATUS status = ResourceWalk(resources);
    if (!NT_SUCCESS(status)) {
        m_StartResources = nullptr;
        return status;
    }

    const uint16_t knownId = m_DeviceId;
    m_DeviceId = kProvisionalDeviceId;
    m_Minver = kProvisionalMinver;
    WriteDoGroup(0, 1);

    // A board without an interrupt resource keeps the vector 0xFFFFFFFF and
    // is described all the same: connecting it later fails and reports so.
    if (m_IrqVector != 0) {
        m_Interrupt.Initialize(m_IrqLevel, m_IrqVector, LevelSensitive, TRUE, 1, FALSE);
        g_Trace << "Interrupt initializing succeeds !\n";
    }

    // The model code decides every register layout that follows. A read
    // that fails would answer all ones, an identity no board has: the start
    // fails instead (a restart keeps the identity it had).
    USHORT subsystemId = 0;
    const NTSTATUS idStatus = m_Pci.ReadConfig(&subsystemId, kPciSubsystemId, sizeof subsystemId);
    if (!NT_SUCCESS(idStatus)) {
        g_Trace << "Board identification read fails !\n";
        m_DeviceId = knownId;
        m_StartResources = nullptr;
        return idStatus;
    }
    m_DeviceId = subsystemId;
    m_BridgeId = m_Pci.ReadWord(kPciDeviceId);
    m_Revision = m_Pci.ReadWord(kPciRevision);

    // Start-up begins without a scan. One left from before (a wake while a
    // scan was set up) is released, not forgotten: its ring would leak.
    {
        ScanLockGuard lock(m_ScanLock);
        if (m_Scan != nullptr) {
            m_Interrupt.Disconnect();
            ReleaseScan();
        }
    }
    for (uint8_t& range : m_AdRange) range = kDefaultAdRange;
    m_DoShadow[0] = 0;
    m_DioUsage = 0;

    InitializeBoard();
    // The resource list belongs to the start request, which ends here.
    m_StartResources = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS QedrixDevice::ResourceWalk(PCM_RESOURCE_LIST resources) {
    if (resources == nullptr || resources->Count == 0) {
        g_Trace << "No allocated resources !\n";
        return STATUS_SUCCESS;
    }

    // The new ranges are found and mapped before the old mappings of an
    // earlier start go, and the record takes them only once all of them
    // are mapped: at no point does a window name an unmapped address.
    uint64_t portBase[kMaxRanges] = {};
    uint32_t portLength[kMaxRanges] = {};
    uint64_t memBase[kMaxRanges] = {};
    uint32_t memLength[kMaxRanges] = {};
    const CM_PARTIAL_RESOURCE_LIST& list = resources->List[0].PartialResourceList;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptors = list.PartialDescriptors;
    unsigned ports = 0;
    unsigned memories = 0;
    bool mapped = true;
    for (ULONG i = 0; i < list.Count; ++i) {
        const CM_PARTIAL_RESOURCE_DESCRIPTOR d = descriptors[i];
        switch (d.Type) {
            case CmResourceTypePort:
                if (ports < kMaxRanges) {
                    portBase[ports] = static_cast<uint64_t>(d.u.Port.Start.QuadPart);
                    portLength[ports] = d.u.Port.Length;
                }
                ++ports;
                break;
            case CmResourceTypeInterrupt:
                m_IrqVector = d.u.Interrupt.Vector;
                m_IrqLevel = static_cast<uint8_t>(d.u.Interrupt.Level);
                break;
            case CmResourceTypeMemory:
                if (memories < kMaxRanges) {
                    PVOID va = MmMapIoSpace(d.u.Memory.Start, d.u.Memory.Length, MmNonCached);
                    if (va == nullptr) mapped = false;
                    memBase[memories] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(va));
                    memLength[memories] = va == nullptr ? 0 : d.u.Memory.Length;
                }
                ++memories;
                break;
            default:
                break;
        }
    }

    // The old mappings go in either case: a failed start leaves the board
    // without windows rather than with ones of a start that is over.
    for (unsigned i = 0; i < kMaxRanges; ++i)
        if (m_MemBase[i] != 0) MmUnmapIoSpace(reinterpret_cast<PVOID>(static_cast<uintptr_t>(m_MemBase[i])), m_MemLength[i]);
    // A window that could not be mapped would fault on its first access:
    // refuse the start instead.
    if (!mapped) {
        for (unsigned i = 0; i < kMaxRanges; ++i)
            if (memBase[i] != 0) MmUnmapIoSpace(reinterpret_cast<PVOID>(static_cast<uintptr_t>(memBase[i])), memLength[i]);
        for (unsigned i = 0; i < kMaxRanges; ++i) {
            m_PortBase[i] = 0;
            m_PortLength[i] = 0;
            m_MemBase[i] = 0;
            m_MemLength[i] = 0;
            m_Window[i] = 0;
        }
        m_SerialCtl = 0;
        g_Trace << "Memory range mapping fails !\n";
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (unsigned i = 0; i < kMaxRanges; ++i) {
        m_PortBase[i] = portBase[i];
        m_PortLength[i] = portLength[i];
        m_MemBase[i] = memBase[i];
        m_MemLength[i] = memLength[i];
    }

    m_UseMemory = memories > ports ? 1 : 0;
    const uint64_t* chosen = m_UseMemory ? m_MemBase : m_PortBase;
    for (unsigned i = 0; i < kMaxRanges; ++i) m_Window[i] = chosen[i];
    m_SerialCtl = m_Window[0] + kSerialCtlOffset;
    return STATUS_SUCCESS;
}
