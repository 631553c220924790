// The digit/volt rules of the library, in one place: the input and output
// range descriptions the driver reports (commands 15 and 225), turning an
// input digit into volts with a description, turning volts into an output
// digit, and the fixed-scale conversions of QEDA_DigitToVolt and its 14- and
// 16-bit siblings. The analog exports, scan retrieval, scan files and the
// waveform and PID functions all scale through here, so a digit means the
// same volts wherever it is read.
//
// The arithmetic is single precision where the exports promise it, step by
// step, so results match bit for bit; only degenerate descriptions and
// out-of-range values take the safe paths noted below.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace qedalib {

// An input range description, in the order the driver stores it.
struct AdRange {
    int32_t digitLow = 0;
    int32_t digitHigh = 0;
    int32_t voltLow = 0;   // whole volts, or 1/10000 V when voltHigh > 10
    int32_t voltHigh = 0;
};

// An output range description, in the order the driver stores it (volts
// first: it differs from the input description).
struct DaRange {
    int32_t voltLow = 0;   // whole volts
    int32_t voltHigh = 0;
    int32_t digitLow = 0;
    int32_t digitHigh = 0;
};

// Above this high voltage a description is in 1/10000 V.
inline constexpr int32_t kWholeVoltLimit = 10;
inline constexpr double kFineVoltUnits = 10000.0;

// Command 15 / 225 for a channel. All zero when no request was made or the
// board has no such channel.
AdRange QueryAdRange(HANDLE board, int32_t channel);
DaRange QueryDaRange(HANDLE board, int32_t channel);

// The description's limits in volts (the 1/10000 V form divided out).
float AdLowVolts(const AdRange& range);
float AdHighVolts(const AdRange& range);

// An input digit in volts; 0.0 for a degenerate description (both digits
// equal), which would otherwise divide by zero.
float AdDigitToVolts(int32_t digit, const AdRange& range);

// The output digit for `volts`: truncated toward zero and clamped to the
// description's digits, so a voltage beyond the range gives the end code
// rather than wrapping round to the other end. Nothing (no digit to send)
// for NaN or a degenerate description (both voltages equal).
std::optional<int32_t> DaVoltsToDigit(float volts, const DaRange& range);

// d * |vH - vL| / steps + vL, d taken as it comes (16-bit: d + 32768).
float ScaleDigit12(int16_t digit, float low, float high);
float ScaleDigit14(int16_t digit, float low, float high);
float ScaleDigit16(int16_t digit, float low, float high);

// Float to int32 by truncation toward zero, saturating at the type's ends
// (NaN gives 0). Used wherever a volt value enters a packet.
int32_t TruncateToInt32(double value);

}  // namespace qedalib
