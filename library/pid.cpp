// PID loops: the application's loop settings turned into the integer
// record the driver runs the loops from (0xB101-0xB104), and switching the
// loops on and off.
//
// The driver's record, 32 bytes a loop: setpoint, upper and lower limit as
// 12-bit digits of the +-10 V scale at 0, 2 and 4 (2 bytes not written at
// 6), Kp, Td and Ti x 1000 at 8, 12 and 16, then the setpoint, feedback and
// output channels. Td and Ti arrive in milliseconds, so the driver gets
// microseconds.
#include "analog_units.h"
#include "errors.h"
#include "qedalib.h"
#include "transport.h"

#include <qeda/protocol.h>

#include <cmath>
#include <cstring>

namespace {

using namespace qedalib;

constexpr int32_t kMaxLoops = 2;
constexpr size_t kRecordBytes = 32;
constexpr float kScaleDigits = 4095.0f;
constexpr float kScaleVolts = 20.0f;
constexpr double kScaleMid = 2047.5;
constexpr int32_t kDigitMax = 4095;
constexpr float kParamUnit = 1000.0f;

// trunc(x * 4095 / 20 + 2047.5): the product and quotient in single
// precision, the sum in double. Volts beyond +-10 V give the end digits.
int16_t VoltsToDigit(float volts) {
    const float scaled = volts * kScaleDigits / kScaleVolts;
    const int32_t digit = TruncateToInt32(static_cast<double>(scaled) + kScaleMid);
    return static_cast<int16_t>(digit < 0 ? 0 : digit > kDigitMax ? kDigitMax : digit);
}

// trunc(p * 1000) in single precision, saturated to 32 bits.
int32_t Param(float p) { return TruncateToInt32(static_cast<double>(p * kParamUnit)); }

void Put16(uint8_t* at, int16_t v) { std::memcpy(at, &v, sizeof v); }
void Put32(uint8_t* at, int32_t v) { std::memcpy(at, &v, sizeof v); }

bool Finite(const QEDA_PidLoopSettings& s) {
    for (float v : {s.Setpoint, s.OutMax, s.OutMin, s.Kp, s.Td, s.Ti})
        if (std::isnan(v)) return false;
    return true;
}

// 1 for a status of 0 or more (the driver writes it only on failure).
int32_t Outcome(int32_t status) {
    if (status < 0) {
        RecordError(status);
        return 0;
    }
    return 1;
}

}  // namespace

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_PID_SetParams(QEDA_HANDLE board, int32_t loops,
                                                          const QEDA_PidLoopSettings* settings) {
    const int32_t count = loops < 0 ? 0 : loops > kMaxLoops ? kMaxLoops : loops;
    if (count > 0 && settings == nullptr) return 0;
    // The record array has room for both loops; what is not filled is sent
    // as zeros and not read by the driver.
    alignas(4) uint8_t records[kMaxLoops * kRecordBytes] = {};
    for (int32_t i = 0; i < count; ++i) {
        const QEDA_PidLoopSettings& s = settings[i];
        // A NaN has no digit and no gain: nothing is sent.
        if (!Finite(s)) return 0;
        uint8_t* r = records + kRecordBytes * static_cast<size_t>(i);
        Put16(r + 0, VoltsToDigit(s.Setpoint));
        Put16(r + 2, VoltsToDigit(s.OutMax));
        Put16(r + 4, VoltsToDigit(s.OutMin));
        Put32(r + 8, Param(s.Kp));
        Put32(r + 12, Param(s.Td));
        Put32(r + 16, Param(s.Ti));
        Put32(r + 20, s.SetpointChannel);
        Put32(r + 24, s.FeedbackChannel);
        Put32(r + 28, s.OutChannel);
    }
    int32_t status = 0;
    if (SendCommand(board, qeda::kCmdPidSetParams, count, records, &status) == 0) return 0;
    return Outcome(status);
}

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_PID_Enable(QEDA_HANDLE board) {
    int32_t status = 0;
    if (SendCommand(board, qeda::kCmdPidEnable, &status) == 0) return 0;
    return Outcome(status);
}

extern "C" QEDA_EXPORT int32_t QEDA_CALL QEDA_PID_Disable(QEDA_HANDLE board) {
    int32_t status = 0;
    if (SendCommand(board, qeda::kCmdPidDisable, &status) == 0) return 0;
    return Outcome(status);
}
