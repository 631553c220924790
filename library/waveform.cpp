// Waveform playback: a table of output voltages played by the board at a
// fixed rate on one output channel (0xB301, channels 0 and 1).
#include "analog_units.h"
#include "errors.h"
#include "qedalib.h"
#include "transport.h"

#include <qeda/protocol.h>

#include <cmath>
#include <vector>

namespace {

using namespace qedalib;

constexpr uint32_t kMinPoints = 2;
constexpr uint32_t kMaxPoints = 4096;

// The driver stores a negative status where the rate or position would go.
int32_t Answer(int32_t result) {
    if (result < 0) RecordError(result);
    return result;
}

// (v - uL) in single precision, the rest in double, truncated toward zero;
// voltages outside the range give its end digits (NaN the low end), so a
// table never wraps round to the other end of the converter.
uint32_t PointDigit(float volts, const DaRange& r) {
    const float offset = volts - static_cast<float>(r.voltLow);
    const double digit = static_cast<double>(offset) * static_cast<double>(r.digitHigh - r.digitLow) /
                             static_cast<double>(r.voltHigh - r.voltLow) +
                         r.digitLow;
    const double low = r.digitLow < r.digitHigh ? r.digitLow : r.digitHigh;
    const double high = r.digitLow < r.digitHigh ? r.digitHigh : r.digitLow;
    if (std::isnan(digit) || digit <= low) return static_cast<uint32_t>(low);
    if (digit >= high) return static_cast<uint32_t>(high);
    return static_cast<uint32_t>(digit);
}

}  // namespace

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_Start(QEDA_HANDLE board, int32_t channel, const float* volts,
                                                       uint32_t count, uint32_t rate, int32_t loops) {
    if (count < kMinPoints || count > kMaxPoints || volts == nullptr) {
        RecordError(qeda::kErrTableSize);
        return -1;
    }
    if (rate == 0) {
        RecordError(qeda::kErrZeroRate);
        return -1;
    }
    const DaRange range = QueryDaRange(board, channel);
    // A channel without a range description (or a degenerate one) has
    // nothing to scale the table with: nothing is sent.
    if (range.voltHigh == range.voltLow || range.digitHigh == range.digitLow) {
        return 0;
    }
    std::vector<uint32_t> digits(count);
    for (uint32_t i = 0; i < count; ++i) {
        digits[i] = PointDigit(volts[i], range);
    }
    return Answer(QueryResult<int32_t>(board, qeda::kCmdWfmStart, channel, digits.data(), count, rate, loops));
}

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_Stop(QEDA_HANDLE board, int32_t channel) {
    return SendCommand(board, qeda::kCmdWfmStop, channel);
}

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_RateChange(QEDA_HANDLE board, int32_t channel, uint32_t rate) {
    if (rate == 0) {
        RecordError(qeda::kErrZeroRate);
        return -1;
    }
    return Answer(QueryResult<int32_t>(board, qeda::kCmdWfmRateChange, channel, rate));
}

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_GetCurPos(QEDA_HANDLE board, int32_t channel) {
    return Answer(QueryResult<int32_t>(board, qeda::kCmdWfmGetPosition, channel));
}

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_GetCurLoops(QEDA_HANDLE board, int32_t channel) {
    const int32_t loops = QueryResult<int32_t>(board, qeda::kCmdWfmGetLoops, channel);
    // An endless playback reports 0xFFFF less the board's counter less one,
    // which may be negative without being a status: only the driver's
    // refusals are recorded.
    if (loops == qeda::kErrNotSupported || loops == qeda::kErrInvalidPosition) RecordError(loops);
    return loops;
}
