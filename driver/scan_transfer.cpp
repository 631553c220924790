// Continuous scan, transfer side: the interrupt routine that moves samples
// from the board into the ring, the board's acknowledge, and the commands
// that tell the application where the ring is and how far it is filled:
// ring address (70), release (80), scan count (90), scan description (100)
// and the samples the board's FIFO dropped (91).
//
// LV boards interrupt per scan (burst mode) or per block of FIFO samples;
// RK boards once per sample. The routine does the least: check the
// interrupt is this board's, copy, acknowledge, queue the deferred routine
// that sets the registered events. Sample n (counted since set-up, resume
// or reset) goes to element n mod (rows x channels). The FIFO is drained
// with string reads straight into the ring; the count is stored after each
// piece as one whole word, so command 90 never sees a torn value.
//
// The modular digital board 0xB434 shares the routine for its input
// interrupts: it only acknowledges and queues the deferred routine.
//
// The commands hold m_ScanLock while they look at the record, so a release
// on another thread waits until they are done with it; the routine needs no
// lock, as nothing frees the record while it is connected.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

#include <algorithm>

namespace {

// ---- Window 0: PCI interface ----------------------------------------------------
constexpr unsigned kBridgeWindow = 0;
constexpr uint32_t kBridgeIntStatus = 0x4C;
constexpr uint32_t kBridgeIntRequest = 0x04;  // the board requests an interrupt

// ---- Window 1: acknowledge ----------------------------------------------
constexpr unsigned kAcqWindow = 1;
constexpr uint32_t kAck = 0x00;             // LV and RK: write 0
constexpr uint32_t kDiAck = 0x14;           // 0xB434: 1 then 0

// ---- Window 2: LV FIFO ------------------------------------------------------------------
constexpr unsigned kFifoWindow = 2;
constexpr uint32_t kFifoData = 0x00;
constexpr uint32_t kFifoOverflows = 0x10;   // samples dropped because the FIFO was full
// RK: conversions whose result was replaced before it was read.
constexpr uint32_t kRkOverruns = 0x0C;

// ---- Window 3: delay reads between a burst's scans -----------------------------------------
constexpr unsigned kDelayWindow = 3;

// ---- Window 4: LV scan counter ---------------------------------------------------------------
constexpr unsigned kCounterWindow = 4;
constexpr uint32_t kScanCounterRelease = 0x14;
constexpr uint32_t kScanCounter = 0x18;

constexpr uint16_t kDiInterruptBoard = 0xB434;
constexpr uint16_t kFirstBlockShort = 0xB209;
constexpr uint16_t kOffsetFix = 0xB104;  // 14-bit two's complement to offset binary
constexpr uint16_t kFamilyLv = 0xB;
constexpr uint16_t kFamilyRk = 0xC;

uint16_t Family(uint16_t deviceId) { return static_cast<uint16_t>(deviceId >> 12); }
// The multifunction and analog-input groups: the boards with a converter.
bool HasConverter(uint16_t deviceId) {
    const uint16_t group = deviceId & 0x0F00;
    return group == 0x0100 || group == 0x0200;
}

// Command 56 may reset the count from another thread at any time: every
// access is a whole atomic word.
uint32_t SampleCount(const ScanRecord& scan) { return __atomic_load_n(&scan.SampleCount, __ATOMIC_ACQUIRE); }

void StoreSample(ScanRecord& scan, uint32_t ringSize, int16_t value) {
    const uint32_t n = SampleCount(scan);
    scan.Samples[n % ringSize] = value;
    __atomic_store_n(&scan.SampleCount, n + 1, __ATOMIC_RELEASE);
}

}  // namespace

// ---- Interrupt ------------------------------------------------------------------------------

void QedrixDevice::AckBoardInterrupt() {
    if (m_DeviceId == kDiInterruptBoard) {
        WriteReg32(Reg(kAcqWindow, kDiAck), 1);
        WriteReg32(Reg(kAcqWindow, kDiAck), 0);
        return;
    }
    WriteReg32(Reg(kAcqWindow, kAck), 0);
}

BOOLEAN QedrixDevice::ScanIsr() {
    if ((ReadReg32(Reg(kBridgeWindow, kBridgeIntStatus)) & kBridgeIntRequest) == 0) return FALSE;
    ScanRecord* scan = m_Scan;
    if (scan == nullptr || scan->Samples == nullptr) {
        // Nobody takes the data: quiet the board rather than leave a level
        // request asserted.
        AckBoardInterrupt();
        SetAcqInterrupt(false);
        return TRUE;
    }
    KIRQL previous;
    KeRaiseIrql(HIGH_LEVEL, &previous);
    __atomic_store_n(&m_IsrActive, 1, __ATOMIC_RELEASE);
    // Read by the served-count command while interrupts arrive.
    __atomic_add_fetch(&scan->IrqCount, 1, __ATOMIC_RELAXED);
    const uint32_t ringSize = scan->Rows * static_cast<uint32_t>(scan->ChannelCount);
    // Command 46 may set the flag from another thread at any time.
    const bool pauseAtFull = __atomic_load_n(&m_PauseAtFull, __ATOMIC_ACQUIRE) != 0;

    if (Family(m_DeviceId) == kFamilyRk) {
        // One sample an interrupt; reading it selects the channel after it.
        const uint32_t n = SampleCount(*scan);
        const int32_t next = scan->Channels[(n + 1) % static_cast<uint32_t>(scan->ChannelCount)];
        StoreSample(*scan, ringSize,
                    static_cast<int16_t>(ReadAdResult12(static_cast<uint32_t>(next), m_AdRange[next], scan->ClockSource)));
        if (pauseAtFull && SampleCount(*scan) >= ringSize) {
            SetAcqInterrupt(false);
            StopPacer();
        }
    } else if (m_DeviceId == kDiInterruptBoard) {
        // Input interrupts: served by the deferred routine alone.
    } else {
        const auto channels = static_cast<uint32_t>(scan->ChannelCount);
        uint32_t k = 0;
        bool read = true;
        if (scan->Mode == 1) {
            const uint32_t scans = ReadReg8(Reg(kCounterWindow, kScanCounter));
            WriteReg16(Reg(kCounterWindow, kScanCounterRelease), 0);
            k = channels * scans;
            if (scan->IrqCount == 1) {
                read = false;  // the first scan after the start is not complete data
            } else if (scan->IrqCount == 2) {
                for (uint32_t i = 0; i < channels; ++i) (void)ReadReg16(Reg(kFifoWindow, kFifoData));
                for (int i = 0; i < 2; ++i) (void)ReadReg8(Reg(kDelayWindow, 0));
            } else {
                const int delays = channels == 2 || channels == 3 ? 5 : channels >= 4 && channels <= 8 ? 2 : 0;
                for (int i = 0; i < delays; ++i) (void)ReadReg8(Reg(kDelayWindow, 0));
            }
        } else {
            k = static_cast<uint32_t>(scan->PerIrq);
            if (m_DeviceId == kFirstBlockShort && scan->IrqCount == 1) k -= 1;
        }
        if (read) {
            const uint32_t n = SampleCount(*scan);
            if (pauseAtFull && uint64_t{n} + k >= ringSize) {
                SetAcqInterrupt(false);
                StopPacer();
                k = ringSize > n ? ringSize - n : 0;
            }
            DrainFifo(*scan, ringSize, k);
            if (m_DeviceId == kFirstBlockShort && scan->IrqCount == 1 && scan->PerIrq > 1) {
                // The board's first block is one short: the last sample
                // stands in for the missing one, so rows stay aligned.
                const uint32_t last = static_cast<uint32_t>(scan->PerIrq) - 1;
                scan->Samples[last % ringSize] = scan->Samples[(last - 1) % ringSize];
                __atomic_store_n(&scan->SampleCount, SampleCount(*scan) + 1, __ATOMIC_RELEASE);
            }
            RunPidLoops(*scan);  // on the newest scan
        }
    }

    AckBoardInterrupt();
    __atomic_store_n(&m_IsrActive, 0, __ATOMIC_RELEASE);
    KeLowerIrql(previous);
    KeInsertQueueDpc(&m_EventDpc, nullptr, nullptr);
    return TRUE;
}

// Moves k samples from the FIFO straight into the ring: string reads of the
// FIFO's data register, in pieces that end where the ring ends (or where the
// sample count wraps, which restarts the ring at element 0), each piece
// masked in place and then counted.
void QedrixDevice::DrainFifo(ScanRecord& scan, uint32_t ringSize, uint32_t k) {
    const uint16_t mask = m_AdMask;
    const bool offsetFix = m_DeviceId == kOffsetFix;
    while (k > 0) {
        const uint32_t n = SampleCount(scan);
        const uint32_t pos = n % ringSize;
        const uint64_t untilWrap = (uint64_t{1} << 32) - n;
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>({k, ringSize - pos, untilWrap}));
        auto* dest = reinterpret_cast<uint16_t*>(scan.Samples + pos);
        ReadRegBuffer16(Reg(kFifoWindow, kFifoData), dest, piece);
        for (uint32_t i = 0; i < piece; ++i) {
            uint16_t v = dest[i] & mask;
            if (offsetFix) v = (v & 0x2000) != 0 ? (v & 0x1FFF) : (v | 0x2000);
            dest[i] = v;
        }
        // A reset (command 56) that came while the piece was copied stands:
        // the piece counts as stored before it.
        uint32_t expected = n;
        __atomic_compare_exchange_n(&scan.SampleCount, &expected, n + piece, false, __ATOMIC_RELEASE,
                                    __ATOMIC_RELAXED);
        k -= piece;
    }
}

// ---- Commands ------------------------------------------------------------------------------------

namespace {

// 70: the ring's address in the process that set the scan up (8 bytes), 0
// without a scan.
NTSTATUS GetBuffer(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    NTSTATUS status = packet.Store64(1, 0);
    if (NT_SUCCESS(status) && dev.m_Scan != nullptr) status = packet.Store64(1, dev.m_Scan->UserView);
    return status;
}

// 80: release the ring; a running scan is stopped first.
NTSTATUS ReleaseBuffer(QedrixDevice& dev, const CommandPacket&) {
    ScanLockGuard lock(dev.m_ScanLock);
    if (dev.m_Scan == nullptr) return STATUS_SUCCESS;
    dev.StopAcquisition();
    dev.ReleaseScan();
    return STATUS_SUCCESS;
}

// 90: complete scans stored since set-up, resume or reset.
NTSTATUS GetCount(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    const ScanRecord* scan = dev.m_Scan;
    uint32_t count = 0;
    if (scan != nullptr)
        count = __atomic_load_n(&scan->SampleCount, __ATOMIC_ACQUIRE) / static_cast<uint32_t>(scan->ChannelCount);
    return packet.Store32(1, count);
}

// 100: rows (slot 3), channel count (slot 1) and channel list (slot 2),
// each only where the caller gave an address.
NTSTATUS GetConfig(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    const ScanRecord* scan = dev.m_Scan;
    if (scan == nullptr) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (packet.Address(3) != nullptr) status = packet.Store32(3, scan->Rows);
    if (NT_SUCCESS(status) && packet.Address(1) != nullptr)
        status = packet.Store32(1, static_cast<uint32_t>(scan->ChannelCount));
    if (NT_SUCCESS(status) && packet.Address(2) != nullptr)
        status = packet.StoreBytes(2, scan->Channels, sizeof(int32_t) * static_cast<size_t>(scan->ChannelCount));
    return status;
}

// 91: samples the board dropped since the scan started: the LV FIFO's
// overflows, the RK converter's overruns (0 without a scan).
NTSTATUS GetOverruns(QedrixDevice& dev, const CommandPacket& packet) {
    uint32_t dropped = 0;
    if (!HasConverter(dev.m_DeviceId)) return packet.Store32(1, dropped);  // nothing to overflow
    ScanLockGuard lock(dev.m_ScanLock);
    if (dev.m_Scan != nullptr && Family(dev.m_DeviceId) == kFamilyLv)
        dropped = dev.ReadReg32(dev.Reg(kFifoWindow, kFifoOverflows));
    if (dev.m_Scan != nullptr && Family(dev.m_DeviceId) == kFamilyRk)
        dropped = dev.ReadReg32(dev.Reg(kAcqWindow, kRkOverruns));
    return packet.Store32(1, dropped);
}

}  // namespace

const CommandEntry kScanTransferCommands[] = {
    {qeda::kCmdScanGetBuffer, &GetBuffer, {Arg::Out64}},
    {qeda::kCmdScanRelease, &ReleaseBuffer, {}},
    {qeda::kCmdScanGetCount, &GetCount, {Arg::Out32}},
    {qeda::kCmdScanGetOverruns, &GetOverruns, {Arg::Out32}},
    {qeda::kCmdScanGetConfig, &GetConfig, {Arg::Ref, Arg::Ref, Arg::Ref}},
    {0, nullptr, {}},
};
