// Continuous-scan pacing and the acquisition interrupt: starting (50),
// resuming (47), stopping (60) and re-rating (53) a scan that command 49
// set up, and the routines that load the channel queue, program and stop
// the pacers and switch the board's acquisition interrupt on and off.
//
// Two pacers exist. The LV family's analog-input boards have a scan clock
// and a sample clock in window 4, each a divider and a prescaler on the
// board's base clock (15 MHz, 30 MHz on 0xB203), written as one's
// complements, and a pacer control register in window 1. The RK family
// paces from counter 2 of its first counter chip (counter_chip.cpp).
//
// Users: start-up leaves a 10 kHz default on the LV analog-input boards,
// the device close path and the scan interrupt routine stop the pacer and
// disable the interrupt, and the input-interrupt commands of 0xB434 switch
// that board's interrupt. None of these routines takes m_RegLock: the scan
// interrupt routine calls them itself.
#include <qedrixdevice/qedrixdevice.h>

#include <qeda/protocol.h>

namespace {

// ---- Window 0: PCI interface ----------------------------------------------------
constexpr unsigned kBridgeWindow = 0;
constexpr uint32_t kBridgeIntControl = 0x4C;
constexpr uint32_t kBridgeIntEnable = 0x41;  // the board's interrupt passed on to the host
constexpr uint32_t kBridgeIntDisable = 0;

// ---- Window 1: LV acquisition control ----------------------------------------------
constexpr unsigned kAcqWindow = 1;
constexpr uint32_t kIntSource = 0x14;       // write: the acquisition mode, or kIntSourceIdle
constexpr uint8_t kIntSourceSingle = 0;     // mode 1 with one channel
constexpr uint8_t kIntSourceIdle = 3;
constexpr uint32_t kPacerControl = 0x18;
constexpr uint16_t kPacerReset = 2;         // 2, then 0
constexpr uint16_t kPacerOff = 0;
constexpr uint8_t kPacerTrigger = 4;        // 0xB203: 0, 4, 0 loads the new divisors
constexpr uint16_t kPacerBurst = 8;
constexpr uint16_t kPacerPlain = 9;
constexpr uint32_t kStartSource = 0x1C;     // 0 none, 2 internal pacer, 4 external clock
constexpr uint8_t kStartNone = 0;
// The same register on 0xB434: control and status of the input interrupt.
constexpr uint32_t kDiIntControl = 0x18;
constexpr uint32_t kDiIntEnabled = 0x90;

// Channel queue (LV).
constexpr uint32_t kQueueMode = 0x04;      // 0 idle, 2 load, 3 run
constexpr uint16_t kQueueIdle = 0;
constexpr uint16_t kQueueLoad = 2;
constexpr uint16_t kQueueRun = 3;
constexpr uint32_t kQueueStep = 0x08;      // read: steps the queue pointer
constexpr uint32_t kQueueEntry = 0x0C;     // channel | range << 4 (<< 6 on 0xB203)
constexpr uint32_t kQueueConfig = 0x10;    // configuration, then the last index (8 bits)
constexpr uint16_t kQueueConfigWide = 0x1F;  // 0xB203
constexpr uint16_t kQueueConfigNarrow = 0x0F;
constexpr unsigned kRangeShiftWide = 6;
constexpr unsigned kRangeShift = 4;
constexpr uint8_t kStartExternal = 4;

// ---- Window 4: LV pacer clocks, RK counter chip ---------------------------------------
constexpr unsigned kClockWindow = 4;
constexpr uint32_t kSampleDivider = 0x00;
constexpr uint32_t kSamplePrescaler = 0x04;
constexpr uint32_t kScanDivider = 0x08;
constexpr uint32_t kScanPrescaler = 0x0C;
constexpr uint32_t kChipCounter1 = 0x04;
constexpr uint32_t kChipCounter2 = 0x08;
constexpr uint32_t kChipControl = 0x0C;
constexpr uint32_t kPacerCounter = 2;
constexpr uint32_t kScanCounterClear = 0x14;  // LV: 1 then 0 clears the completed-scan count
constexpr uint32_t kScanCounter = 0x18;
// RK pacer: counter 1 divides the chip clock, counter 2 divides counter 1's
// output; both square waves (mode 3), binary, low byte then high byte.
constexpr uint32_t kChipClock = 5'000'000;
constexpr uint32_t kCascadeFirstMin = 4;
constexpr uint32_t kSquareWaveCounts = 2;      // the least count a square wave takes
constexpr uint32_t kAccessLowHigh = 3;
constexpr uint32_t kModeSquare = 3;

// ---- Clocks ---------------------------------------------------------------------------
constexpr uint32_t kBaseClock = 15'000'000;
constexpr uint32_t kBaseClockFast = 30'000'000;  // 0xB203
constexpr uint32_t kMaxDivider = 0xFFFF;
// 0xB203 needs its trigger pulse held this long (100 ns units, relative).
constexpr LONGLONG kTriggerHold100ns = -1000;

// Models and families.
constexpr uint16_t kFirstBlockShort = 0xB209;
constexpr uint16_t kFastAi = 0xB203;
constexpr uint16_t kDiInterruptBoard = 0xB434;
constexpr uint16_t kFamilyLv = 0xB;
constexpr uint16_t kFamilyRk = 0xC;

uint16_t Family(uint16_t deviceId) { return static_cast<uint16_t>(deviceId >> 12); }

// The boards with a converter, its channel queue and a pacer: the
// multifunction and analog-input groups of both families. On every other
// board those offsets belong to other functions (or to nothing), so a scan
// record there, or a stop, programs no pacer and no queue.
bool HasConverter(uint16_t deviceId) {
    const uint16_t group = deviceId & 0x0F00;
    return group == 0x0100 || group == 0x0200;
}

// Pacer clock ticks for a rate: the clock runs at a tenth of the base, so
// the period in ticks is base / rate rounded up to tenths, less one. A rate
// of 0 would divide by zero: it is taken as 1 Hz. A rate at or above the
// base clock gives the fastest setting, 0, where the arithmetic would wrap.
uint32_t PacerTicks(uint32_t base, uint32_t rate) {
    const uint32_t perSample = base / (rate == 0 ? 1 : rate);
    const uint32_t tenths = (perSample + 9) / 10;
    return tenths == 0 ? 0 : tenths - 1;
}

// A tick count split over a divider (at most 16 bits) and a prescaler: the
// divider shrinks by 1/j while the prescaler grows by 2 per step.
struct ClockSplit {
    uint32_t divider;
    uint32_t prescaler;
};
ClockSplit SplitTicks(uint32_t ticks) {
    uint32_t j = 1;
    uint32_t k = 1;
    while (ticks / j > kMaxDivider) {
        ++j;
        k += 2;
    }
    return {ticks / j, k};
}

void WriteClock(const QedrixDevice& dev, uint32_t dividerReg, uint32_t prescalerReg, uint32_t ticks) {
    const ClockSplit split = SplitTicks(ticks);
    dev.WriteReg32(dev.Reg(kClockWindow, dividerReg), ~split.divider);
    dev.WriteReg32(dev.Reg(kClockWindow, prescalerReg), ~split.prescaler);
}

// Rates arrive as 32-bit values; products with the channel count are made
// in 64 bits and clamped, so a huge rate means "as fast as the clock goes"
// rather than a wrapped small one.
uint32_t Product(uint32_t rate, uint32_t channels) {
    const uint64_t p = uint64_t{rate} * channels;
    return p > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(p);
}

// The actual rate per scan for a pacer that runs per sample.
int32_t PerScan(uint32_t actual, int32_t channels) {
    return channels <= 0 ? static_cast<int32_t>(actual) : static_cast<int32_t>(actual) / channels;
}

BOOLEAN ScanIsrEntry(PKINTERRUPT, PVOID context) { return static_cast<QedrixDevice*>(context)->ScanIsr(); }

}  // namespace

// Programs the scan clock for `rate` scans (or samples, unbursted) per
// second and the sample clock for m_MaxSampleRate, and starts pacing: in
// burst mode each scan clock tick converts all channels at the sample rate.
// Returns the rate the scan clock really runs at.
uint32_t QedrixDevice::ProgramBurstPacer(uint32_t channels, uint32_t rate, bool burst) {
    WriteReg16(Reg(kAcqWindow, kPacerControl), kPacerReset);
    WriteReg16(Reg(kAcqWindow, kPacerControl), kPacerOff);

    const uint32_t base = m_DeviceId == kFastAi ? kBaseClockFast : kBaseClock;
    const uint32_t ticks = PacerTicks(base, rate);
    const uint32_t actual = (base / 10) / (ticks + 1);
    WriteClock(*this, kScanDivider, kScanPrescaler, ticks);
    WriteClock(*this, kSampleDivider, kSamplePrescaler, PacerTicks(base, m_MaxSampleRate));

    if (m_DeviceId == kFastAi) {
        WriteReg8(Reg(kAcqWindow, kPacerControl), 0);
        WriteReg8(Reg(kAcqWindow, kPacerControl), kPacerTrigger);
        LARGE_INTEGER hold;
        hold.QuadPart = kTriggerHold100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &hold);
        WriteReg8(Reg(kAcqWindow, kPacerControl), 0);
    }
    if (m_Scan != nullptr) WriteReg8(Reg(kAcqWindow, kStartSource), m_Scan->ClockSource);
    WriteReg16(Reg(kAcqWindow, kPacerControl), channels != 1 && burst ? kPacerBurst : kPacerPlain);
    return actual;
}

// Ends the pacer's output: no more conversions start.
void QedrixDevice::StopPacer() {
    if (!HasConverter(m_DeviceId)) return;  // no pacer (0xB434's interrupt included)
    switch (Family(m_DeviceId)) {
        case kFamilyLv:
            WriteReg8(Reg(kAcqWindow, kStartSource), kStartNone);
            WriteReg8(Reg(kAcqWindow, kPacerControl), static_cast<uint8_t>(kPacerOff));
            return;
        case kFamilyRk:
            ParkCounter(Reg(kClockWindow, kChipControl), Reg(kClockWindow, kChipCounter2), kPacerCounter);
            return;
        default:
            return;
    }
}

// The PCI interface passes the board's interrupt to the host or holds it;
// on the LV boards the board's own interrupt source follows: the set-up
// scan's mode when switching on, idle otherwise. 0xB434's register is the
// input interrupt's control, whose enable bits follow the scan record.
void QedrixDevice::SetAcqInterrupt(bool on) {
    WriteReg32(Reg(kBridgeWindow, kBridgeIntControl), on ? kBridgeIntEnable : kBridgeIntDisable);
    if (Family(m_DeviceId) != kFamilyLv) return;
    // The other LV boards have neither the control register nor an
    // interrupt source there.
    if (m_DeviceId != kDiInterruptBoard && !HasConverter(m_DeviceId)) return;

    const uint32_t control = ReadReg32(Reg(kAcqWindow, kDiIntControl));
    if (m_DeviceId == kDiInterruptBoard) {
        if (!on) {
            WriteReg32(Reg(kAcqWindow, kDiIntControl), control & ~kDiIntEnabled);
        } else if (m_Scan != nullptr) {
            WriteReg32(Reg(kAcqWindow, kDiIntControl), control | kDiIntEnabled);
        }
        return;
    }

    uint8_t source = kIntSourceIdle;
    if (on && m_Scan != nullptr) {
        const bool single = m_Scan->Mode == 1 && m_Scan->ChannelCount == 1;
        source = single ? kIntSourceSingle : static_cast<uint8_t>(m_Scan->Mode);
    }
    WriteReg8(Reg(kAcqWindow, kIntSource), source);
}

// Loads the scan's channel list into the LV converter's queue and leaves
// the queue running: each entry carries the channel and its range code.
void QedrixDevice::LoadChannelQueue() {
    const ScanRecord& scan = *m_Scan;
    const bool wide = m_DeviceId == kFastAi;
    WriteReg16(Reg(kAcqWindow, kStartSource), kStartNone);
    WriteReg16(Reg(kAcqWindow, kQueueConfig), wide ? kQueueConfigWide : kQueueConfigNarrow);
    WriteReg16(Reg(kAcqWindow, kQueueMode), kQueueIdle);
    (void)ReadReg16(Reg(kAcqWindow, kQueueStep));
    WriteReg16(Reg(kAcqWindow, kQueueMode), kQueueLoad);
    for (int32_t k = 0; k < scan.ChannelCount; ++k) {
        const uint32_t channel = static_cast<uint32_t>(scan.Channels[k]);
        const uint32_t entry = channel | (uint32_t{m_AdRange[channel]} << (wide ? kRangeShiftWide : kRangeShift));
        WriteReg8(Reg(kAcqWindow, kQueueEntry), static_cast<uint8_t>(entry));
        (void)ReadReg16(Reg(kAcqWindow, kQueueStep));
    }
    WriteReg8(Reg(kAcqWindow, kQueueConfig), static_cast<uint8_t>(scan.ChannelCount - 1));
    WriteReg16(Reg(kAcqWindow, kQueueMode), kQueueIdle);
    (void)ReadReg16(Reg(kAcqWindow, kQueueStep));
    WriteReg16(Reg(kAcqWindow, kQueueMode), kQueueRun);
}

// The RK pacer: counter 1 and counter 2 of the first chip in cascade on the
// 5 MHz chip clock. Returns the rate the driver reports, the chip clock
// over the wanted divisor; the board runs at what the two counts make. A
// rate of 0 counts as 1 Hz, and the divisor never falls below what two
// square-wave counters can divide by.
uint32_t QedrixDevice::ProgramCounterPacer(uint32_t rate) {
    uint32_t divisor = kChipClock / (rate == 0 ? 1 : rate);
    if (divisor < kCascadeFirstMin * kSquareWaveCounts) divisor = kCascadeFirstMin * kSquareWaveCounts;
    uint32_t first = kCascadeFirstMin;
    while (divisor / first > kMaxDivider) ++first;
    const uint32_t second = divisor / first;
    ProgramCounter(Reg(kClockWindow, kChipControl), Reg(kClockWindow, kChipCounter1), 1, kAccessLowHigh, kModeSquare, 0,
                   static_cast<uint16_t>(first));
    ProgramCounter(Reg(kClockWindow, kChipControl), Reg(kClockWindow, kChipCounter2), 2, kAccessLowHigh, kModeSquare, 0,
                   static_cast<uint16_t>(second));
    return kChipClock / divisor;
}

// Ends acquisition so that nothing touches the scan record any more:
// acquisition interrupts off, the routine disconnected and seen finished,
// the pacer stopped.
void QedrixDevice::StopAcquisition() {
    SetAcqInterrupt(false);
    m_Interrupt.Disconnect();
    while (__atomic_load_n(&m_IsrActive, __ATOMIC_ACQUIRE) != 0) {
    }
    if (m_DeviceId != kDiInterruptBoard) StopPacer();
}

// Programs the pacer of the set-up scan for `rate` scans per second by the
// mode-2 rule and returns the rate per scan it runs at (rate 0 programs the
// external clock and returns 0). `first` also selects the first channel on
// the RK family.
int32_t QedrixDevice::ProgramScanPacer(uint32_t rate) {
    if (!HasConverter(m_DeviceId)) return 0;
    ScanRecord& scan = *m_Scan;
    const auto channels = static_cast<uint32_t>(scan.ChannelCount);
    switch (Family(m_DeviceId)) {
        case kFamilyRk: {
            const int32_t first = scan.Channels[0];
            SelectAdChannel(static_cast<uint32_t>(first), m_AdRange[first], scan.ClockSource);
            if (rate == 0) return 0;
            return PerScan(ProgramCounterPacer(Product(rate, channels)), scan.ChannelCount);
        }
        case kFamilyLv: {
            WriteReg16(Reg(kAcqWindow, kStartSource), kStartNone);
            WriteReg16(Reg(kClockWindow, kScanCounterClear), 1);
            WriteReg16(Reg(kClockWindow, kScanCounterClear), 0);
            (void)ReadReg8(Reg(kClockWindow, kScanCounter));
            LoadChannelQueue();
            if (rate == 0) {
                WriteReg8(Reg(kAcqWindow, kStartSource), kStartExternal);
                return 0;
            }
            return ProgramLvRate(rate);
        }
        default:
            return 0;
    }
}

// The mode-2 rule: burst pacing while a burst of all channels at the sample
// rate takes at most half a scan period, else a pacer per sample (and the
// scan is in mode 2 from then on).
int32_t QedrixDevice::ProgramLvRate(uint32_t rate) {
    ScanRecord& scan = *m_Scan;
    const auto channels = static_cast<uint32_t>(scan.ChannelCount);
    if (2ull * channels * rate > m_MaxSampleRate) {
        scan.Mode = 2;
        return PerScan(ProgramBurstPacer(channels, Product(rate, channels), false), scan.ChannelCount);
    }
    return static_cast<int32_t>(ProgramBurstPacer(channels, rate, true));
}

// ---- Commands ---------------------------------------------------------------------------

namespace {

// 50: start. Slots: scan rate (0: external clock), status address.
NTSTATUS StartScan(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    ScanRecord* scan = dev.m_Scan;
    if (scan == nullptr) return STATUS_SUCCESS;
    const uint32_t rate = packet.Value32(1);
    scan->ScanRate = rate;

    dev.SetAcqInterrupt(false);
    dev.AckBoardInterrupt();
    dev.StopPacer();
    if (!NT_SUCCESS(dev.m_Interrupt.Connect(&ScanIsrEntry, &dev))) {
        g_Trace << "Interrupt connection failed !\n";
        dev.ReleaseScan();
        return packet.Store32(2, static_cast<uint32_t>(qeda::kErrInterrupt));
    }
    const int32_t actual = dev.ProgramScanPacer(rate);
    dev.StartPidLoops(*scan);  // loop state reset, gains scaled to the rate
    if (dev.m_DeviceId == kFirstBlockShort) dev.AckBoardInterrupt();
    dev.SetAcqInterrupt(true);
    return rate != 0 ? packet.Store32(2, static_cast<uint32_t>(actual)) : STATUS_SUCCESS;
}

// 47: resume a scan the interrupt routine stopped, counters cleared. In
// mode 3 the board's FIFO level stays at the block size command 45 set, so
// the samples per interrupt stay with it.
NTSTATUS ResumeScan(QedrixDevice& dev, const CommandPacket&) {
    ScanLockGuard lock(dev.m_ScanLock);
    ScanRecord* scan = dev.m_Scan;
    if (scan == nullptr) return STATUS_SUCCESS;
    __atomic_store_n(&scan->SampleCount, 0u, __ATOMIC_RELEASE);
    scan->IrqCount = 0;
    if (scan->Mode != 3) scan->PerIrq = 1024;
    __atomic_store_n(&dev.m_IsrActive, 0, __ATOMIC_RELEASE);
    (void)dev.ProgramScanPacer(scan->ScanRate);
    dev.SetAcqInterrupt(true);
    return STATUS_SUCCESS;
}

// 60: stop; a nonzero flag also releases the ring and the record.
NTSTATUS StopScan(QedrixDevice& dev, const CommandPacket& packet) {
    const bool release = packet.Value8(1) != 0;
    ScanLockGuard lock(dev.m_ScanLock);
    dev.SetAcqInterrupt(false);
    dev.m_Interrupt.Disconnect();
    while (__atomic_load_n(&dev.m_IsrActive, __ATOMIC_ACQUIRE) != 0) {
    }
    if (release) dev.ReleaseScan();
    if (dev.m_DeviceId != kDiInterruptBoard) dev.StopPacer();
    return STATUS_SUCCESS;
}

// 53: a new scan rate for the running scan. When the mode-2 rule moves the
// scan from burst to per-sample pacing, the board's interrupt source moves
// with it (if acquisition interrupts are on).
NTSTATUS ChangeScanRate(QedrixDevice& dev, const CommandPacket& packet) {
    ScanLockGuard lock(dev.m_ScanLock);
    ScanRecord* scan = dev.m_Scan;
    if (scan == nullptr) return packet.Store32(2, static_cast<uint32_t>(qeda::kErrNoScan));
    const uint32_t rate = packet.Value32(1);
    dev.StopPacer();
    int32_t actual = 0;
    if (!HasConverter(dev.m_DeviceId)) {
        // Nothing paces a scan here.
    } else if (Family(dev.m_DeviceId) == kFamilyRk) {
        actual = PerScan(dev.ProgramCounterPacer(Product(rate, static_cast<uint32_t>(scan->ChannelCount))),
                         scan->ChannelCount);
    } else if (Family(dev.m_DeviceId) == kFamilyLv) {
        const int32_t before = scan->Mode;
        actual = dev.ProgramLvRate(rate);
        const bool on = (dev.ReadReg32(dev.Reg(kBridgeWindow, kBridgeIntControl)) & kBridgeIntEnable) == kBridgeIntEnable;
        if (scan->Mode != before && on) dev.SetAcqInterrupt(true);
    }
    return packet.Store32(2, static_cast<uint32_t>(actual));
}

}  // namespace

const CommandEntry kScanControlCommands[] = {
    {qeda::kCmdScanResume, &ResumeScan, {}},
    {qeda::kCmdScanStart, &StartScan, {Arg::Value, Arg::Out32}},
    {qeda::kCmdScanChangeRate, &ChangeScanRate, {Arg::Value, Arg::Out32}},
    {qeda::kCmdScanStop, &StopScan, {Arg::Value}},
    {0, nullptr, {}},
};
