// The 8254-type counter chips of the RK family: three 16-bit counters and a
// control register per chip, reached through two byte-wide registers (the
// chip's control register and one counter's data register).
//
// These routines are the one place that talks to a chip; the counter
// commands and the scan pacer both use them. They take no lock: their
// callers hold m_RegLock around a whole control-word-and-count sequence
// where another request could interleave, and the pacer routines run where
// nothing else programs the chip.
#include <qedrixdevice/qedrixdevice.h>

namespace {

// Control word fields.
constexpr unsigned kSelectShift = 6;  // bits 7-6: counter 0-2
constexpr uint32_t kSelectMask = 0x3;
constexpr unsigned kAccessShift = 4;  // bits 5-4: read/write mode
constexpr uint32_t kAccessMask = 0x3;
constexpr unsigned kModeShift = 1;    // bits 3-1: counting mode 0-5
constexpr uint32_t kModeMask = 0x7;
constexpr uint32_t kBcdMask = 0x1;    // bit 0: BCD counting

// A parked counter: low byte then high byte, mode 4 (one strobe at the end
// of the count), binary, count 1. Its output stays high: whatever it was
// clocking stops.
constexpr uint32_t kAccessLowHigh = 3;
constexpr uint32_t kModeStrobe = 4;
constexpr uint32_t kBinary = 0;
constexpr uint16_t kParkCount = 1;

}  // namespace

void QedrixDevice::LoadCount16(uint64_t counter, uint16_t count) const {
    WriteReg8(counter, static_cast<uint8_t>(count & 0xFF));
    WriteReg8(counter, static_cast<uint8_t>(count >> 8));
}

void QedrixDevice::ProgramCounter(uint64_t control, uint64_t counter, uint32_t select, uint32_t rwMode, uint32_t mode,
                                  uint32_t bcd, uint16_t count) const {
    const uint32_t word = ((select & kSelectMask) << kSelectShift) | ((rwMode & kAccessMask) << kAccessShift) |
                          ((mode & kModeMask) << kModeShift) | (bcd & kBcdMask);
    WriteReg8(control, static_cast<uint8_t>(word));
    LoadCount16(counter, count);
}

void QedrixDevice::ParkCounter(uint64_t control, uint64_t counter, uint32_t select) const {
    ProgramCounter(control, counter, select, kAccessLowHigh, kModeStrobe, kBinary, kParkCount);
}
