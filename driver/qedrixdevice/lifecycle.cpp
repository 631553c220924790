// The life of a board's device object: construction in AddDevice, the
// open, close and clean-up requests of application handles, the PnP and
// power requests the framework leaves to the device, and destruction at
// removal.
#include "qedrixdevice.h"

#include <qeda/protocol.h>

#include <atomic>

const GUID kQedrixInterfaceClass = {
    qeda::kInterfaceClass.data1,
    qeda::kInterfaceClass.data2,
    qeda::kInterfaceClass.data3,
    {qeda::kInterfaceClass.data4[0], qeda::kInterfaceClass.data4[1], qeda::kInterfaceClass.data4[2],
     qeda::kInterfaceClass.data4[3], qeda::kInterfaceClass.data4[4], qeda::kInterfaceClass.data4[5],
     qeda::kInterfaceClass.data4[6], qeda::kInterfaceClass.data4[7]},
};

namespace {

constexpr uint32_t kIrqVectorNone = 0xFFFFFFFF;
constexpr uint32_t kDefaultMaxSampleRate = 110000;
constexpr uint8_t kDefaultAdRange = 4;

// Names of the PnP minor codes up to IRP_MN_SURPRISE_REMOVAL, for traces.
const char* PnpMinorName(UCHAR minor) {
    static const char* const kNames[] = {
        "IRP_MN_START_DEVICE",
        "IRP_MN_QUERY_REMOVE_DEVICE",
        "IRP_MN_REMOVE_DEVICE",
        "IRP_MN_CANCEL_REMOVE_DEVICE",
        "IRP_MN_STOP_DEVICE",
        "IRP_MN_QUERY_STOP_DEVICE",
        "IRP_MN_CANCEL_STOP_DEVICE",
        "IRP_MN_QUERY_DEVICE_RELATIONS",
        "IRP_MN_QUERY_INTERFACE",
        "IRP_MN_QUERY_CAPABILITIES",
        "IRP_MN_QUERY_RESOURCES",
        "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
        "IRP_MN_QUERY_DEVICE_TEXT",
        "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
        nullptr,  // 0x0E has no name
        "IRP_MN_READ_CONFIG",
        "IRP_MN_WRITE_CONFIG",
        "IRP_MN_EJECT",
        "IRP_MN_SET_LOCK",
        "IRP_MN_QUERY_ID",
        "IRP_MN_QUERY_PNP_DEVICE_STATE",
        "IRP_MN_QUERY_BUS_INFORMATION",
        "IRP_MN_DEVICE_USAGE_NOTIFICATION",
        "IRP_MN_SURPRISE_REMOVAL",
    };
    if (minor >= sizeof kNames / sizeof kNames[0] || kNames[minor] == nullptr) return "<unknown minor function>";
    return kNames[minor];
}

// Boards whose acquisition interrupt a close must switch off: the
// multifunction and analog-input groups, and the modular digital board.
bool UsesAcqInterrupt(uint16_t deviceId) {
    const uint16_t group = deviceId & 0x0F00;
    return group == 0x0100 || group == 0x0200 || deviceId == 0xB434;
}

}  // namespace

QedrixDevice::QedrixDevice(PDEVICE_OBJECT pdo, ULONG unit) : KPnpDevice(pdo, &kQedrixInterfaceClass) {
    g_Trace << "Entering QedrixDevice::QedrixDevice (constructor)\n";
    if (NT_SUCCESS(m_ConstructorStatus)) m_ConstructorStatus = m_Lower.Initialize(this, pdo);
    // A failed device is destroyed at once; its other fields stay as the
    // zero-filled extension left them.
    if (!NT_SUCCESS(m_ConstructorStatus)) return;

    m_Unit = unit;
    m_Pci.Initialize(&m_Lower);
    SetLowerDevice(&m_Lower);
    SetPnpPolicy();

    m_IrqVector = kIrqVectorNone;
    for (uint8_t& range : m_AdRange) range = kDefaultAdRange;
    m_MaxSampleRate = kDefaultMaxSampleRate;
    // Counter i starts in mode 0 with both bytes selected, addressed to its
    // position on its 8254 (0x30, 0x70, 0xB0, 0x30, ...).
    for (unsigned i = 0; i < 10; ++i) m_CounterCtrl[i] = static_cast<uint16_t>(0x30 + 64 * (i % 3));
    KeInitializeDpc(&m_EventDpc, &QedrixDevice::IntEventDpc, this);
}

QedrixDevice::~QedrixDevice() {
    g_Trace << "Entering QedrixDevice::~QedrixDevice() (destructor)\n";
    DropIntEvents();
    // Nothing may call into the device once it is gone: no interrupt routine
    // and no deferred call of the interrupt-event service.
    m_Interrupt.Disconnect();
    if (m_EventDpc.DeferredRoutine != nullptr) {
        KeRemoveQueueDpc(&m_EventDpc);
        KeFlushQueuedDpcs();
    }
    if (m_Scan != nullptr || m_ParkedScans != nullptr)
        g_Trace << "Scan buffers still mapped at removal\n";
    for (unsigned i = 0; i < 5; ++i) {
        if (m_MemBase[i] != 0) MmUnmapIoSpace(reinterpret_cast<PVOID>(static_cast<uintptr_t>(m_MemBase[i])), m_MemLength[i]);
        m_MemBase[i] = 0;
    }
}

NTSTATUS QedrixDevice::Create(KIrp I) {
    I.Information() = 0;
    PFILE_OBJECT file = I.FileObject();
    std::atomic_ref<LONG>(m_OpenHandles).fetch_add(1);
    const NTSTATUS status = PnpComplete(I, STATUS_SUCCESS);
    // An open starts with the PID loops off, unless another handle runs
    // them: a second look at the board must not stop its control loops.
    if (!PidHeldByOther(file)) std::atomic_ref<uint8_t>(m_PidEnabled).store(0, std::memory_order_relaxed);
    return status;
}

NTSTATUS QedrixDevice::Close(KIrp I) {
    // A close ends what its own handle set up; the last close of the board
    // ends everything.
    const bool last = std::atomic_ref<LONG>(m_OpenHandles).fetch_sub(1) <= 1;
    ReleaseAcquisition(last ? nullptr : I.FileObject());
    I.Information() = 0;
    const NTSTATUS status = PnpComplete(I, STATUS_SUCCESS);
    g_Trace << "QedrixDevice::Close Status " << status << "\n";
    return status;
}

NTSTATUS QedrixDevice::CleanUp(KIrp I) {
    g_Trace << "Entering CleanUp, " << I << "\n";
    // Only requests with unknown command codes ever wait in the queue.
    DeviceQueue().CleanUp(I.FileObject());
    I.Information() = 0;
    return PnpComplete(I, STATUS_SUCCESS);
}

NTSTATUS QedrixDevice::SystemControl(KIrp I) { return m_Lower.PnpCall(this, I); }

NTSTATUS QedrixDevice::DefaultPnp(KIrp I) {
    g_Trace << "Entering QedrixDevice::DefaultPnp with IRP minor function=" << PnpMinorName(I.MinorFunction()) << "\n";
    g_Trace << "##Entering QedrixDevice::run success \n";
    const NTSTATUS status = m_Lower.PnpCall(this, I);
    g_Trace << "##Entering QedrixDevice::PnpCall \n";
    return status;
}

NTSTATUS QedrixDevice::DefaultPower(KIrp I) {
    g_Trace << "Entering QedrixDevice::DefaultPower\n";
    if (I.MinorFunction() == IRP_MN_SET_POWER && I.PowerStateType() == SystemPowerState &&
        I.PowerStateSetting().SystemState == PowerSystemWorking) {
        // From S2 and deeper the board lost its register state: start it
        // again on the windows it already has. S1 keeps the board powered.
        const ULONG leaving = (I.PowerSystemContext() >> kPowerContextCurrentShift) & kPowerContextStateMask;
        if (leaving == PowerSystemSleeping2 || leaving == PowerSystemSleeping3 || leaving == PowerSystemHibernate)
            StartBoard(nullptr);
    }
    return PassPowerDown(I);
}

// A stop (a resource rebalance) is not the end of the handles: they stay
// open, their requests wait for the start, and so do their event
// registrations. Dropping them here would leave an application that loaded
// the board before the stop waiting for events that never come. They go
// with the close of their handle, or with the device.
NTSTATUS QedrixDevice::OnStopDevice(KIrp) {
    g_Trace << "Entering QedrixDevice::OnStopDevice\n";
    return STATUS_SUCCESS;
}

NTSTATUS QedrixDevice::OnRemoveDevice(KIrp) {
    g_Trace << "Entering QedrixDevice::OnRemoveDevice\n";
    return STATUS_SUCCESS;
}

// ---- Acquisition ownership.

namespace {

PFILE_OBJECT LoadOwner(const PFILE_OBJECT& field) {
    return std::atomic_ref<PFILE_OBJECT>(const_cast<PFILE_OBJECT&>(field)).load(std::memory_order_acquire);
}
void StoreOwner(PFILE_OBJECT& field, PFILE_OBJECT file) {
    std::atomic_ref<PFILE_OBJECT>(field).store(file, std::memory_order_release);
}

}  // namespace

void QedrixDevice::SetScanOwner(PFILE_OBJECT file) { StoreOwner(m_ScanOwner, file); }
void QedrixDevice::SetPidOwner(PFILE_OBJECT file) { StoreOwner(m_PidOwner, file); }
void QedrixDevice::SetIntServiceOwner(PFILE_OBJECT file) { StoreOwner(m_IntServiceOwner, file); }
PFILE_OBJECT QedrixDevice::ScanOwner() const { return LoadOwner(m_ScanOwner); }
PFILE_OBJECT QedrixDevice::PidOwner() const { return LoadOwner(m_PidOwner); }
PFILE_OBJECT QedrixDevice::IntServiceOwner() const { return LoadOwner(m_IntServiceOwner); }

bool QedrixDevice::OwnsAcquisition(PFILE_OBJECT file) const {
    if (file == nullptr) return false;
    return ScanOwner() == file || PidOwner() == file || IntServiceOwner() == file || HasIntEvents(file);
}

bool QedrixDevice::PidHeldByOther(PFILE_OBJECT file) const {
    const PFILE_OBJECT owner = PidOwner();
    return owner != nullptr && owner != file;
}

void QedrixDevice::ReleaseAcquisition(PFILE_OBJECT file) {
    const bool all = file == nullptr;
    const bool pid = all || PidOwner() == file;
    {
        // Scan commands of other handles may be looking at the record.
        ScanLockGuard lock(m_ScanLock);
        const bool scan = all || ScanOwner() == file;
        const bool service = all || IntServiceOwner() == file;
        // The acquisition interrupt serves both the scan and the interrupt
        // service: it goes with either.
        if ((scan || service) && UsesAcqInterrupt(m_DeviceId)) SetAcqInterrupt(false);
        if (service) {
            m_Interrupt.Disconnect();
            SetIntServiceOwner(nullptr);
        }
        if (scan) {
            // A running scan is stopped the way command 60 stops it: the
            // pacer converts no more and the interrupt routine is done with
            // the ring before the ring goes.
            if (m_Scan != nullptr) {
                StopAcquisition();
                ReleaseScan();
            }
            SetScanOwner(nullptr);
        }
        // Records parked for this process are freed by any close in it.
        ReleaseParkedScans();
    }
    if (pid) ReleasePid();
    DropIntEvents(file);
    // The next application finds the ring overwritten cyclically again.
    if (all) __atomic_store_n(&m_PauseAtFull, 0, __ATOMIC_RELEASE);
}
