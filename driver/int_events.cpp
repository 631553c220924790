// Interrupt events: the Win32 events that applications register with a
// board (command 708) and that the driver sets once for every interrupt its
// interrupt routine serves. Every board has the list; the modular digital
// board 0xB434 is the one whose input interrupts applications wait for.
//
// The list has a spin lock of its own. Only linking and unlinking happen
// under it (and the DPC's walk); event references are taken and dropped
// outside it. Each registration belongs to the handle that made it, and a
// close drops that handle's registrations only (the last close drops all).
#include "qedrixdevice/qedrixdevice.h"

#include <qeda/protocol.h>

namespace {

// ---- 0xB434's input interrupt, window 1 ---------------------------------------------
constexpr uint16_t kIntBoard = 0xB434;
constexpr unsigned kIntWindow = 1;
constexpr uint32_t kModuleCode = 0x10;  // window 1: slot 0's module; window 2: slot 1's
constexpr unsigned kSlot1Window = 2;
constexpr uint32_t kLatchClear = 0x14;
constexpr uint32_t kControl = 0x18;     // bits 0-1 filter, bit 4 enabled, bit 7
constexpr uint32_t kFilterBits = 0x3;
constexpr uint32_t kControlBit7 = 0x80;
constexpr unsigned kEnabledShift = 4;
constexpr uint32_t kEnableMask = 0x1C;
constexpr uint32_t kTypeMask = 0x20;
constexpr uint32_t kCondLow = 0x24;     // channels 0-7
constexpr uint32_t kCondHigh = 0x28;    // channels 8-15
constexpr uint32_t kChannels = 16;
constexpr uint32_t kModes = 5;

// Type bit, high and low condition bits of each mode (0 both edges,
// 1 rising, 2 falling, 3 high level, 4 low level).
struct ModeBits {
    bool level;
    bool high;
    bool low;
};
constexpr ModeBits kModeBits[kModes] = {
    {false, false, false}, {false, true, false}, {false, false, true}, {true, true, true}, {true, false, false},
};

uint32_t CondRegister(uint32_t ch) { return ch < 8 ? kCondLow : kCondHigh; }
unsigned CondShift(uint32_t ch) { return 2 * (ch % 8); }

uint32_t WithBit(uint32_t value, unsigned bit, bool on) {
    return on ? value | (1u << bit) : value & ~(1u << bit);
}

// 700: the module code of slot 0 or 1; other slots store nothing. The
// readers (700, 706, 707, 711) store nothing on other boards either: there
// the offsets are other functions' registers, some of which a read disturbs.
NTSTATUS GetModuleCode(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t slot = packet.Value32(1);
    if (dev.m_DeviceId != kIntBoard || slot > 1) return STATUS_SUCCESS;
    const unsigned window = slot == 0 ? kIntWindow : kSlot1Window;
    return packet.Store8(2, static_cast<uint8_t>(dev.ReadReg32(dev.Reg(window, kModuleCode)) & 0xFF));
}

// 704: clear the interrupt latch. Only 0xB434 has it: elsewhere window
// 1 + 0x14 is another function's register.
NTSTATUS ClearLatch(QedrixDevice& dev, const CommandPacket&) {
    if (dev.m_DeviceId != kIntBoard) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteReg32(dev.Reg(kIntWindow, kLatchClear), 1);
    dev.WriteReg32(dev.Reg(kIntWindow, kLatchClear), 0);
    return STATUS_SUCCESS;
}

// 705: channel, enable, mode. A channel outside 0-15 would shift past the
// masks: nothing is touched. A mode outside 0-4 changes only the enable bit.
NTSTATUS SetChannel(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    const bool enable = packet.Value32(2) != 0;
    const uint32_t mode = packet.Value32(3);
    if (dev.m_DeviceId != kIntBoard || ch >= kChannels) return STATUS_SUCCESS;
    KSpinLockGuard lock(dev.m_RegLock);
    const uint64_t enableReg = dev.Reg(kIntWindow, kEnableMask);
    dev.WriteReg32(enableReg, WithBit(dev.ReadReg32(enableReg), ch, enable));
    if (mode < kModes) {
        const ModeBits bits = kModeBits[mode];
        const uint64_t typeReg = dev.Reg(kIntWindow, kTypeMask);
        dev.WriteReg32(typeReg, WithBit(dev.ReadReg32(typeReg), ch, bits.level));
        const uint64_t condReg = dev.Reg(kIntWindow, CondRegister(ch));
        uint32_t cond = dev.ReadReg32(condReg);
        cond = WithBit(cond, CondShift(ch), bits.low);
        cond = WithBit(cond, CondShift(ch) + 1, bits.high);
        dev.WriteReg32(condReg, cond);
    }
    return STATUS_SUCCESS;
}

// 706: a channel's enable and mode, as 705 wrote them.
NTSTATUS GetChannel(QedrixDevice& dev, const CommandPacket& packet) {
    const uint32_t ch = packet.Value32(1);
    if (dev.m_DeviceId != kIntBoard || ch >= kChannels) return STATUS_SUCCESS;
    const uint32_t enable = (dev.ReadReg32(dev.Reg(kIntWindow, kEnableMask)) >> ch) & 1u;
    const uint32_t cond = dev.ReadReg32(dev.Reg(kIntWindow, CondRegister(ch))) >> CondShift(ch);
    const uint32_t low = cond & 1u;
    const uint32_t high = (cond >> 1) & 1u;
    uint32_t mode;
    if (((dev.ReadReg32(dev.Reg(kIntWindow, kTypeMask)) >> ch) & 1u) == 0) {
        mode = (1 - low) + 2 * (1 - high);
        if (mode == 3) mode = 0;
    } else {
        mode = low == 1 && high == 1 ? 3 : 4;
    }
    packet.Store32(2, enable);
    return packet.Store32(3, mode);
}

// 707: 1 while the interrupt is enabled.
NTSTATUS GetIntState(QedrixDevice& dev, const CommandPacket& packet) {
    if (dev.m_DeviceId != kIntBoard) return STATUS_SUCCESS;
    return packet.Store8(1, static_cast<uint8_t>((dev.ReadReg32(dev.Reg(kIntWindow, kControl)) >> kEnabledShift) & 1u));
}

// 710: the input filter mode (bits 0-1), bit 7 set with it. 0xB434 only.
NTSTATUS SetFilterMode(QedrixDevice& dev, const CommandPacket& packet) {
    if (dev.m_DeviceId != kIntBoard) return STATUS_SUCCESS;
    const uint32_t filter = packet.Value32(1) & kFilterBits;
    KSpinLockGuard lock(dev.m_RegLock);
    const uint64_t reg = dev.Reg(kIntWindow, kControl);
    dev.WriteReg32(reg, (dev.ReadReg32(reg) & ~kFilterBits) | filter | kControlBit7);
    return STATUS_SUCCESS;
}

// 711: the input filter mode.
NTSTATUS GetFilterMode(QedrixDevice& dev, const CommandPacket& packet) {
    if (dev.m_DeviceId != kIntBoard) return STATUS_SUCCESS;
    return packet.Store32(1, dev.ReadReg32(dev.Reg(kIntWindow, kControl)) & kFilterBits);
}

// ---- The interrupt service ------------------------------------------------------------
// The board's one interrupt routine (ScanIsr) works on a scan record; the
// service gives it one of fixed settings, on which 0xB434's routine only
// counts and acknowledges each interrupt before the deferred routine sets
// the registered events.
constexpr int32_t kServiceChannels = 16;
constexpr uint32_t kServiceRows = 10240;
constexpr int32_t kServicePerIrq = 1024;
constexpr int32_t kServiceMode = 1;

BOOLEAN ServiceIsr(PKINTERRUPT, PVOID context) { return static_cast<QedrixDevice*>(context)->ScanIsr(); }

// The boards whose acquisition interrupt the stop switches off.
bool UsesAcqInterrupt(uint16_t deviceId) {
    const uint16_t group = deviceId & 0x0F00;
    return group == 0x0100 || group == 0x0200 || deviceId == kIntBoard;
}

void WaitIsrDone(const QedrixDevice& dev) {
    while (__atomic_load_n(&dev.m_IsrActive, __ATOMIC_ACQUIRE) != 0) {
    }
}

NTSTATUS StoreStatus(const CommandPacket& packet, int32_t status) {
    return packet.Store32(1, static_cast<uint32_t>(status));
}

// 701: connect and enable. Without a scan record the routine could not
// serve the board's interrupt: nothing is connected and -310 is stored.
NTSTATUS StartService(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    if (dev.m_Scan == nullptr) return StoreStatus(packet, qeda::kErrInterrupt);
    // Only the boards that have the acquisition interrupt have its
    // registers; elsewhere window 1 belongs to other functions and the
    // routine is only connected. 0xB434's acknowledge clears its latch.
    const bool acq = UsesAcqInterrupt(dev.m_DeviceId);
    if (acq) dev.AckBoardInterrupt();
    dev.m_Interrupt.Disconnect();
    __atomic_store_n(&dev.m_Scan->IrqCount, 0, __ATOMIC_RELAXED);
    if (!NT_SUCCESS(dev.m_Interrupt.Connect(&ServiceIsr, &dev))) {
        g_Trace << "Interrupt connection failed !\n";
        dev.ReleaseScan();
        dev.SetScanOwner(nullptr);
        return StoreStatus(packet, qeda::kErrInterrupt);
    }
    dev.SetIntServiceOwner(packet.File());
    if (acq) dev.SetAcqInterrupt(true);
    return STATUS_SUCCESS;
}

// 702: the service's scan record. One that exists may belong to a running
// scan: its interrupt is switched off, the routine disconnected and seen
// finished before the record goes. Every field starts zeroed; the routine
// and the interrupt switch of the other boards find one interrupt per scan
// of 1024 samples.
NTSTATUS PrepareService(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    if (dev.m_Scan != nullptr || dev.m_Interrupt.IsConnected()) {
        if (UsesAcqInterrupt(dev.m_DeviceId)) {
            dev.StopAcquisition();
        } else {
            dev.m_Interrupt.Disconnect();
            WaitIsrDone(dev);
        }
        dev.ReleaseScan();
        dev.SetScanOwner(nullptr);
        dev.SetIntServiceOwner(nullptr);
    }
    auto* scan = static_cast<ScanRecord*>(KPool::Allocate(sizeof(ScanRecord)));
    if (scan == nullptr) {
        g_Trace << "Scan structure variable allocation fails !\n";
        return StoreStatus(packet, qeda::kErrMemory);
    }
    RtlZeroMemory(scan, sizeof(ScanRecord));
    scan->ChannelCount = kServiceChannels;
    for (int32_t k = 0; k < kServiceChannels; ++k) scan->Channels[k] = k;
    scan->Rows = kServiceRows;
    scan->PerIrq = kServicePerIrq;
    scan->Mode = kServiceMode;
    const size_t ringBytes = sizeof(int16_t) * kServiceRows * kServiceChannels;
    scan->Samples = static_cast<int16_t*>(KPool::Allocate(ringBytes));
    if (scan->Samples == nullptr) {
        g_Trace << "Scan buffer allocation fails !\n";
        KPool::Free(scan);
        return StoreStatus(packet, qeda::kErrMemory);
    }
    RtlZeroMemory(scan->Samples, ringBytes);
    if (!dev.MapScanBuffer(*scan)) {
        g_Trace << "User's scan buffer allocation fails !\n";
        KPool::Free(scan->Samples);
        KPool::Free(scan);
        return StoreStatus(packet, qeda::kErrMemory);
    }
    __atomic_store_n(&dev.m_IsrActive, 0, __ATOMIC_RELEASE);
    dev.m_Scan = scan;
    dev.SetScanOwner(packet.File());
    return STATUS_SUCCESS;
}

// 703: switch off (on the boards whose acquisition interrupt this is),
// disconnect, see the routine finished, release the record. Every unload
// sends it: a scan or a service another handle set up is not this one's to
// end. A scan's pacer stops with it.
NTSTATUS StopService(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    const PFILE_OBJECT scanOwner = dev.ScanOwner();
    const PFILE_OBJECT serviceOwner = dev.IntServiceOwner();
    if ((scanOwner != nullptr && scanOwner != packet.File()) ||
        (serviceOwner != nullptr && serviceOwner != packet.File()))
        return STATUS_SUCCESS;
    if (UsesAcqInterrupt(dev.m_DeviceId)) {
        dev.StopAcquisition();
    } else {
        dev.m_Interrupt.Disconnect();
        WaitIsrDone(dev);
    }
    dev.SetIntServiceOwner(nullptr);
    dev.ReleaseScan();
    dev.SetScanOwner(nullptr);
    return STATUS_SUCCESS;
}

// 712: the interrupts served since the service started; 0 while it is
// stopped. An application compares it with the deliveries it received to
// tell that some were merged.
NTSTATUS GetServedCount(QedrixDevice& dev, const CommandPacket& packet) {
    uint32_t served = 0;
    ScanLockGuard lock(dev.m_ScanLock);
    const ScanRecord* scan = dev.m_Scan;
    if (dev.IntServiceOwner() != nullptr && scan != nullptr)
        served = static_cast<uint32_t>(__atomic_load_n(&scan->IrqCount, __ATOMIC_RELAXED));
    return packet.Store32(1, served);
}

// 708: register the event behind the handle in slot 1 (the whole slot).
NTSTATUS RegisterEvent(QedrixDevice& dev, const CommandPacket& packet) {
    dev.RegisterIntEvent(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(packet.Slot64(1))), packet.File());
    return STATUS_SUCCESS;
}

}  // namespace

void QedrixDevice::RegisterIntEvent(HANDLE handle, PFILE_OBJECT owner) {
    // The handle is the requesting process's: it must name an event the
    // caller may set. Anything else is quietly not registered.
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                              nullptr)))
        return;
    auto* record = static_cast<IntEventRecord*>(KPool::Allocate(sizeof(IntEventRecord)));
    if (record == nullptr) {
        g_Trace << "Interrupt State Buffer Creation Fail!\n";
        ObDereferenceObject(object);
        return;
    }
    record->next = nullptr;
    record->event = static_cast<PKEVENT>(object);
    record->owner = owner;

    m_IntStateList.lock.Lock();
    if (m_IntStateList.tail != nullptr)
        m_IntStateList.tail->next = record;
    else
        m_IntStateList.head = record;
    m_IntStateList.tail = record;
    m_IntStateList.lock.Unlock();
}

void QedrixDevice::SignalIntEvents() {
    m_IntStateList.lock.LockAtDpcLevel();
    for (IntEventRecord* record = m_IntStateList.head; record != nullptr; record = record->next)
        KeSetEvent(record->event, IO_NO_INCREMENT, FALSE);
    m_IntStateList.lock.UnlockFromDpcLevel();
}

void QedrixDevice::DropIntEvents(PFILE_OBJECT owner) {
    IntEventRecord* dropped = nullptr;
    m_IntStateList.lock.Lock();
    IntEventRecord** link = &m_IntStateList.head;
    IntEventRecord* last = nullptr;
    while (*link != nullptr) {
        IntEventRecord* record = *link;
        if (owner != nullptr && record->owner != owner) {
            last = record;
            link = &record->next;
            continue;
        }
        *link = record->next;
        record->next = dropped;
        dropped = record;
    }
    m_IntStateList.tail = last;
    m_IntStateList.lock.Unlock();
    while (dropped != nullptr) {
        IntEventRecord* next = dropped->next;
        ObDereferenceObject(dropped->event);
        KPool::Free(dropped);
        dropped = next;
    }
}

bool QedrixDevice::HasIntEvents(PFILE_OBJECT owner) const {
    bool found = false;
    m_IntStateList.lock.Lock();
    for (const IntEventRecord* record = m_IntStateList.head; record != nullptr && !found; record = record->next)
        found = record->owner == owner;
    m_IntStateList.lock.Unlock();
    return found;
}

void QedrixDevice::IntEventDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<QedrixDevice*>(context)->SignalIntEvents();
}

const CommandEntry kIntEventCommands[] = {
    {qeda::kCmdGetModuleCode, &GetModuleCode, {Arg::Value, Arg::Out8}},
    {qeda::kCmdIntStart, &StartService, {Arg::Out32}},
    {qeda::kCmdIntPrepare, &PrepareService, {Arg::Out32}},
    {qeda::kCmdIntStop, &StopService, {}},
    {qeda::kCmdIntClear, &ClearLatch, {}},
    {qeda::kCmdIntSetChannel, &SetChannel, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdIntGetChannel, &GetChannel, {Arg::Value, Arg::Out32, Arg::Out32}},
    {qeda::kCmdIntGetState, &GetIntState, {Arg::Out8}},
    {qeda::kCmdIntRegisterEvent, &RegisterEvent, {Arg::Value}},
    {qeda::kCmdSetFilterMode, &SetFilterMode, {Arg::Value}},
    {qeda::kCmdGetFilterMode, &GetFilterMode, {Arg::Out32}},
    {qeda::kCmdIntServedCount, &GetServedCount, {Arg::Out32}},
    {0, nullptr, {}},
};
