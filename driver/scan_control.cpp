// Continuous-scan pacing and the acquisition interrupt: the routines that
// program and stop the pacers and switch the board's acquisition interrupt
// on and off.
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

// ---- Window 4: LV pacer clocks, RK counter chip ---------------------------------------
constexpr unsigned kClockWindow = 4;
constexpr uint32_t kSampleDivider = 0x00;
constexpr uint32_t kSamplePrescaler = 0x04;
constexpr uint32_t kScanDivider = 0x08;
constexpr uint32_t kScanPrescaler = 0x0C;
constexpr uint32_t kChipCounter2 = 0x08;
constexpr uint32_t kChipControl = 0x0C;
constexpr uint32_t kPacerCounter = 2;

// ---- Clocks ---------------------------------------------------------------------------
constexpr uint32_t kBaseClock = 15'000'000;
constexpr uint32_t kBaseClockFast = 30'000'000;  // 0xB203
constexpr uint32_t kMaxDivider = 0xFFFF;
// 0xB203 needs its trigger pulse held this long (100 ns units, relative).
constexpr LONGLONG kTriggerHold100ns = -1000;

// Models and families.
constexpr uint16_t kFastAi = 0xB203;
constexpr uint16_t kDiInterruptBoard = 0xB434;
constexpr uint16_t kFamilyLv = 0xB;
constexpr uint16_t kFamilyRk = 0xC;

uint16_t Family(uint16_t deviceId) { return static_cast<uint16_t>(deviceId >> 12); }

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
    if (m_DeviceId == kDiInterruptBoard) return;  // it has no pacer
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
