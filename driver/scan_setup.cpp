// Continuous scan, set-up side: the scan record and its sample ring, the
// ring's view in the application that set the scan up, and the commands
// that set a scan up (49) or change its settings without touching the
// pacer: samples per interrupt (45), pause at full (46), reset of the
// sample count (56) and the maximum sampling rate (65). The release
// routines here are the ones every scan path and the close path use.
//
// Command 49 checks everything it is given before it changes anything:
// a channel count of 1..32, channel numbers 0..31 and a ring whose byte
// size fits 32 bits. The record's arrays hold 32 channels, the ring's size
// is computed in 32 bits, and the retrieval side divides by the channel
// count; a refused set-up leaves the running scan as it was.
//
// A scan belongs to the handle that set it up: a close of any other handle
// (a device listing, a look at another board on the way) leaves it running.
//
// The ring is allocated in whole pages: its view maps whole pages into the
// application, and a ring that shared its last page with other pool blocks
// would hand the application those blocks to write.
//
// A view of the ring exists in exactly one process and can be removed only
// there. A release from anywhere else (a close by another process, a
// start-up after a wake) parks the record with its ring and view intact;
// the owner's next close frees it.
#include "qedrixdevice/qedrixdevice.h"

#include <qeda/protocol.h>

namespace {

// ---- Window 2: LV FIFO ----------------------------------------------------------
constexpr unsigned kFifoWindow = 2;
constexpr uint32_t kFifoLevel = 0x08;    // samples per interrupt - 1, loaded by kFifoLoadLevel
constexpr uint32_t kFifoControl = 0x0C;
constexpr uint16_t kFifoLevelMax = 0xFFFF;
constexpr uint16_t kFifoClearSteps[] = {1, 3, 0};
constexpr uint16_t kFifoLoadLevel = 4;
constexpr uint16_t kFifoIdle = 0;

constexpr uint16_t kFirstBlockShort = 0xB209;  // its FIFO is set idle at set-up
constexpr int32_t kDefaultPerIrq = 1024;
constexpr int32_t kMaxChannels = 32;

// FIFO depth in samples: the most that one interrupt can take. 0xB104's
// level register is its potentiometer port: its FIFO interrupts at a fixed
// 1024 samples and the level is never written there.
constexpr uint16_t kFixedLevelBoard = 0xB104;
// Only the multifunction and analog-input groups have the converter's FIFO.
bool HasFifo(uint16_t deviceId) {
    const uint16_t group = deviceId & 0x0F00;
    return group == 0x0100 || group == 0x0200;
}
uint32_t FifoDepth(uint16_t deviceId) {
    if (deviceId == kFixedLevelBoard) return kDefaultPerIrq;
    return (deviceId & 0xFF00) == 0xB200 ? 8192 : 2048;
}

void UnmapView(ScanRecord& scan) {
    if (scan.UserView == 0 || scan.Mapping == nullptr) return;
    MmUnmapLockedPages(PAGE_ALIGN(reinterpret_cast<PVOID>(static_cast<uintptr_t>(scan.UserView))), scan.Mapping);
    IoFreeMdl(scan.Mapping);
    scan.Mapping = nullptr;
    scan.UserView = 0;
    if (scan.Owner != nullptr) ObDereferenceObject(scan.Owner);
    scan.Owner = nullptr;
}

bool MappedElsewhere(const ScanRecord& scan) {
    return scan.UserView != 0 && scan.Mapping != nullptr && scan.Owner != PsGetCurrentProcess();
}

void FreeScan(ScanRecord* scan) {
    if (scan->Samples != nullptr) {
        UnmapView(*scan);
        KPool::Free(scan->Samples);
    }
    KPool::Free(scan);
}

}  // namespace

void QedrixDevice::UnmapScanBuffer() {
    if (m_Scan == nullptr || MappedElsewhere(*m_Scan)) return;
    UnmapView(*m_Scan);
}

bool QedrixDevice::MapScanBuffer(ScanRecord& scan) {
    if (scan.Samples == nullptr || scan.Mapping != nullptr) return false;
    const ULONG bytes = scan.Rows * 2u * static_cast<ULONG>(scan.ChannelCount);
    PMDL mdl = IoAllocateMdl(scan.Samples, bytes, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return false;
    MmBuildMdlForNonPagedPool(mdl);
    PVOID view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (view == nullptr) {
        IoFreeMdl(mdl);
        return false;
    }
    scan.Mapping = mdl;
    scan.UserView = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(view)) | MmGetMdlByteOffset(mdl);
    scan.Owner = PsGetCurrentProcess();
    ObReferenceObject(scan.Owner);
    return true;
}

void QedrixDevice::ReleaseScan() {
    ScanRecord* scan = m_Scan;
    m_Scan = nullptr;
    SetScanOwner(nullptr);
    if (scan == nullptr) return;
    if (MappedElsewhere(*scan)) {
        m_RegLock.Lock();
        scan->ParkedNext = m_ParkedScans;
        m_ParkedScans = scan;
        m_RegLock.Unlock();
        return;
    }
    FreeScan(scan);
}

void QedrixDevice::ReleaseParkedScans() {
    // Take this process's records off the list under the lock; unmap and
    // free them after it.
    ScanRecord* mine = nullptr;
    m_RegLock.Lock();
    ScanRecord** link = &m_ParkedScans;
    while (*link != nullptr) {
        ScanRecord* scan = *link;
        if (MappedElsewhere(*scan)) {
            link = &scan->ParkedNext;
            continue;
        }
        *link = scan->ParkedNext;
        scan->ParkedNext = mine;
        mine = scan;
    }
    m_RegLock.Unlock();
    while (mine != nullptr) {
        ScanRecord* next = mine->ParkedNext;
        FreeScan(mine);
        mine = next;
    }
}

// ---- Commands ---------------------------------------------------------------------------

namespace {

// 49: set up a scan. Slots: C, channel list address, scan rate (0: external
// clock), R, mode, status address.
NTSTATUS SetupScan(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t channels = packet.Signed32(1);
    const uint32_t rate = packet.Value32(3);
    const uint32_t rows = packet.Value32(4);
    const int32_t mode = packet.Signed32(5);

    // Everything is checked before anything changes.
    if (channels < 1 || channels > kMaxChannels) return packet.Store32(6, static_cast<uint32_t>(qeda::kErrTableSize));
    const uint64_t ringBytes = 2ull * rows * static_cast<uint64_t>(channels);
    if (rows == 0 || ringBytes > 0xFFFFFFFFull) return packet.Store32(6, static_cast<uint32_t>(qeda::kErrTableSize));
    int32_t list[kMaxChannels] = {};
    const NTSTATUS loaded = packet.LoadBytes(2, list, sizeof(int32_t) * static_cast<size_t>(channels));
    if (!NT_SUCCESS(loaded)) return loaded;
    for (int32_t k = 0; k < channels; ++k)
        if (list[k] < 0 || list[k] >= kMaxChannels)
            return packet.Store32(6, static_cast<uint32_t>(qeda::kErrInvalidPosition));

    ScanLockGuard lock(dev.m_ScanLock);
    if (dev.m_DeviceId == kFirstBlockShort) dev.WriteReg16(dev.Reg(kFifoWindow, kFifoControl), kFifoIdle);
    // The old scan may still be running: the interrupt routine must be done
    // with it before it goes. A set-up that fails after this leaves no scan.
    if (dev.m_Scan != nullptr) {
        dev.StopAcquisition();
        dev.ReleaseScan();
    }

    // The new record is built whole, ring mapped, before m_Scan names it:
    // a failure frees only what nobody else can see.
    auto* scan = static_cast<ScanRecord*>(KPool::Allocate(sizeof(ScanRecord)));
    if (scan == nullptr) {
        g_Trace << "Scan structure variable allocation fails !\n";
        return packet.Store32(6, static_cast<uint32_t>(qeda::kErrMemory));
    }
    RtlZeroMemory(scan, sizeof(ScanRecord));
    scan->ChannelCount = channels;
    scan->ClockSource = rate != 0 ? kScanClockInternal : kScanClockExternal;
    scan->Rows = rows;
    scan->Mode = mode;
    scan->PerIrq = kDefaultPerIrq;
    for (int32_t k = 0; k < channels; ++k) scan->Channels[k] = list[k];

    const uint64_t pageBytes = (ringBytes + PAGE_SIZE - 1) & ~uint64_t{PAGE_SIZE - 1};
    // (Whole pages of a ring just under 4 GiB do not fit a 32-bit size.)
    const auto allocBytes = static_cast<size_t>(pageBytes);
    scan->Samples = allocBytes == pageBytes ? static_cast<int16_t*>(KPool::Allocate(allocBytes)) : nullptr;
    if (scan->Samples == nullptr) {
        g_Trace << "Scan buffer allocation fails !\n";
        KPool::Free(scan);
        return packet.Store32(6, static_cast<uint32_t>(qeda::kErrMemory));
    }
    RtlZeroMemory(scan->Samples, allocBytes);
    if (!dev.MapScanBuffer(*scan)) {
        g_Trace << "User's scan buffer allocation fails !\n";
        KPool::Free(scan->Samples);
        KPool::Free(scan);
        return packet.Store32(6, static_cast<uint32_t>(qeda::kErrMemory));
    }
    __atomic_store_n(&dev.m_IsrActive, 0, __ATOMIC_RELEASE);
    dev.m_Scan = scan;
    // The scan is this handle's: only its close (or the board's last) ends it.
    dev.SetScanOwner(packet.File());
    return STATUS_SUCCESS;
}

// 45: samples per interrupt, and the FIFO level that makes the board
// interrupt after that many. A count the FIFO cannot hold changes nothing.
NTSTATUS SetPerIrq(QedrixDevice& dev, const CommandPacket& packet) {
    const int32_t count = packet.Signed32(1);
    ScanLockGuard lock(dev.m_ScanLock);
    ScanRecord* scan = dev.m_Scan;
    if (scan == nullptr) return STATUS_SUCCESS;
    if (count < 1 || static_cast<uint32_t>(count) > FifoDepth(dev.m_DeviceId)) return STATUS_SUCCESS;
    scan->PerIrq = count;
    if ((dev.m_DeviceId & 0xF000) != 0xB000 || dev.m_DeviceId == kFixedLevelBoard || !HasFifo(dev.m_DeviceId))
        return STATUS_SUCCESS;
    dev.m_RegLock.Lock();
    dev.WriteReg16(dev.Reg(kFifoWindow, kFifoLevel), kFifoLevelMax);
    for (uint16_t step : kFifoClearSteps) dev.WriteReg16(dev.Reg(kFifoWindow, kFifoControl), step);
    dev.WriteReg16(dev.Reg(kFifoWindow, kFifoLevel), static_cast<uint16_t>(count - 1));
    dev.WriteReg16(dev.Reg(kFifoWindow, kFifoControl), kFifoLoadLevel);
    dev.m_RegLock.Unlock();
    return STATUS_SUCCESS;
}

// 46: pause at full. With the flag set the interrupt routine ends
// acquisition once the ring holds rows x channels samples since the last
// set-up, resume or reset, instead of overwriting the oldest; command 47
// starts again from an empty ring. Without it the ring is overwritten
// cyclically and the application learns of it through the oldest scan
// still held. The flag is the board's until its last close.
NTSTATUS SetPauseAtFull(QedrixDevice& dev, const CommandPacket& packet) {
    const uint8_t flag = packet.Value8(1) != 0 ? 1 : 0;
    __atomic_store_n(&dev.m_PauseAtFull, flag, __ATOMIC_RELEASE);
    return STATUS_SUCCESS;
}

// 56: the sample count restarts at 0; the board is not touched.
NTSTATUS ResetCount(QedrixDevice& dev, const CommandPacket&) {
    ScanLockGuard lock(dev.m_ScanLock);
    if (dev.m_Scan != nullptr) __atomic_store_n(&dev.m_Scan->SampleCount, 0u, __ATOMIC_RELEASE);
    return STATUS_SUCCESS;
}

// 65: the sample clock rate of burst pacing and the limit of the mode-2
// rule, in effect the next time a pacer is programmed.
NTSTATUS SetMaxSampleRate(QedrixDevice& dev, const CommandPacket& packet) {
    dev.m_MaxSampleRate = packet.Value32(1);
    return STATUS_SUCCESS;
}

}  // namespace

const CommandEntry kScanSetupCommands[] = {
    {qeda::kCmdScanSetPerIrq, &SetPerIrq, {Arg::Value}},
    {qeda::kCmdScanSetPauseAtFull, &SetPauseAtFull, {Arg::Value}},
    {qeda::kCmdScanSetup, &SetupScan, {Arg::Value, Arg::Ref, Arg::Value, Arg::Value, Arg::Value, Arg::Out32}},
    {qeda::kCmdScanResetCount, &ResetCount, {}},
    {qeda::kCmdScanSetMaxRate, &SetMaxSampleRate, {Arg::Value}},
    {0, nullptr, {}},
};
