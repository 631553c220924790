// Digit/volt rules and range-description queries.
#include "analog_units.h"

#include <qeda/protocol.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "transport.h"

namespace qedalib {

namespace {

constexpr float kSteps12 = 4095.0f;
constexpr float kSteps14 = 16383.0f;
constexpr float kSteps16 = 65535.0f;
constexpr int32_t kOffset16 = 32768;

// Only voltHigh picks the unit, and it then applies to both limits: -10 to 10 is read as whole
// volts, while a voltHigh of 50000 means 5.0 V.
bool Fine(const AdRange& range) { return range.voltHigh > kWholeVoltLimit; }

// The integer is rounded to float before the double division; keeping this order of casts keeps
// the results bit for bit the same.
float FineVolts(int32_t units) {
    return static_cast<float>(static_cast<double>(static_cast<float>(units)) / kFineVoltUnits);
}

// |vH - vL| as the float difference, its absolute value taken in double
// precision and rounded back to float.
float Span(float low, float high) {
    // Taking the magnitude means swapped limits still give a positive span, so the ScaleDigit
    // results rise from `low`.
    return static_cast<float>(std::fabs(static_cast<double>(high - low)));
}

}  // namespace

AdRange QueryAdRange(HANDLE board, int32_t channel) {
    AdRange r;
    SendCommand(board, qeda::kCmdAdGetRange, channel, &r.digitLow, &r.digitHigh, &r.voltLow, &r.voltHigh);
    return r;
}

DaRange QueryDaRange(HANDLE board, int32_t channel) {
    DaRange r;
    SendCommand(board, qeda::kCmdDaGetRange, channel, &r.voltLow, &r.voltHigh, &r.digitLow, &r.digitHigh);
    return r;
}

float AdLowVolts(const AdRange& range) {
    return Fine(range) ? FineVolts(range.voltLow) : static_cast<float>(range.voltLow);
}

float AdHighVolts(const AdRange& range) {
    return Fine(range) ? FineVolts(range.voltHigh) : static_cast<float>(range.voltHigh);
}

float AdDigitToVolts(int32_t digit, const AdRange& range) {
    const int32_t digits = range.digitHigh - range.digitLow;
    if (digits == 0) return 0.0f;
    const auto offset = static_cast<float>(digit - range.digitLow);
    const auto steps = static_cast<float>(digits);
    if (Fine(range)) {
        const float low = FineVolts(range.voltLow);
        const float high = FineVolts(range.voltHigh);
        return offset * (high - low) / steps + low;
    }
    // The limits are subtracted as integers, so the span is exact before it becomes a float. With
    // digits 0 to 4095 and -10 to 10 V, digit 2048 gives 2048 * 20 / 4095 - 10, about 0.0024 V.
    const auto span = static_cast<float>(range.voltHigh - range.voltLow);
    return offset * span / steps + static_cast<float>(range.voltLow);
}

std::optional<int32_t> DaVoltsToDigit(float volts, const DaRange& range) {
    if (std::isnan(volts) || range.voltHigh == range.voltLow) return std::nullopt;
    const float fromLow = volts - static_cast<float>(range.voltLow);
    // With -10 to 10 V and digits 0 to 4095, 5 V gives 15 * 4095 / 20 = 3071.25, sent as 3071; 12
    // V gives 4504.5 and is clamped to 4095.
    const double digit = static_cast<double>(fromLow) * static_cast<double>(range.digitHigh - range.digitLow) /
                             static_cast<double>(range.voltHigh - range.voltLow) +
                         static_cast<double>(range.digitLow);
    const int32_t truncated = TruncateToInt32(digit);
    // The digits may run downwards, and std::clamp requires its lower bound not to exceed the
    // upper.
    const int32_t lowest = std::min(range.digitLow, range.digitHigh);
    const int32_t highest = std::max(range.digitLow, range.digitHigh);
    return std::clamp(truncated, lowest, highest);
}

float ScaleDigit12(int16_t digit, float low, float high) {
    return static_cast<float>(digit) * Span(low, high) / kSteps12 + low;
}

float ScaleDigit14(int16_t digit, float low, float high) {
    return static_cast<float>(digit) * Span(low, high) / kSteps14 + low;
}

float ScaleDigit16(int16_t digit, float low, float high) {
    // Widening before the offset maps -32768 to 0 and 32767 to 65535 without overflow.
    return static_cast<float>(int32_t{digit} + kOffset16) * Span(low, high) / kSteps16 + low;
}

int32_t TruncateToInt32(double value) {
    // NaN fails both comparisons below and would otherwise reach the cast.
    if (std::isnan(value)) return 0;
    constexpr double kLowest = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr double kHighest = static_cast<double>(std::numeric_limits<int32_t>::max());
    // Casting an out-of-range double to int32_t is undefined, so the ends, infinities included,
    // are settled first.
    if (value <= kLowest) return std::numeric_limits<int32_t>::min();
    if (value >= kHighest) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

}  // namespace qedalib
