// Analog input and output exports: ranges, single readings in digits and
// volts, output writes in volts, and digit-to-volt conversions without a
// board. The scaling rules live in analog_units; this file only turns
// exports into commands.
//
// Readers start from 0, so a reading without a request (no board, or a
// board without the channel) is 0 or 0.0.
#include <qeda/protocol.h>
#include <qedalib.h>

#include "analog_units.h"
#include "transport.h"

using qedalib::SendCommand;

extern "C" {

QEDA_EXPORT int32_t QEDA_CALL QEDA_AD_SetRange(QEDA_HANDLE board, int32_t channel, float low, float high) {
    // The driver chooses the gain from whole volts, truncated toward zero.
    SendCommand(board, qeda::kCmdAdSetRange, channel, qedalib::TruncateToInt32(low),
                qedalib::TruncateToInt32(high));
    return 1;
}

QEDA_EXPORT int16_t QEDA_CALL QEDA_AD_GetDigit(QEDA_HANDLE board, int32_t channel) {
    return qedalib::QueryResult<int16_t>(board, qeda::kCmdAdReadSample, channel);
}

QEDA_EXPORT float QEDA_CALL QEDA_AD_GetVolt(QEDA_HANDLE board, int32_t channel) {
    int16_t digit = 0;
    if (!SendCommand(board, qeda::kCmdAdReadSample, channel, &digit)) return 0.0f;
    return qedalib::AdDigitToVolts(digit, qedalib::QueryAdRange(board, channel));
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_AD_LimitedScan(QEDA_HANDLE board) {
    (void)board;
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DA_SetRange(QEDA_HANDLE board, int32_t channel, int32_t low, int32_t high) {
    return SendCommand(board, qeda::kCmdDaSetRange, channel, low, high);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DA_Out(QEDA_HANDLE board, int32_t channel, float volts) {
    const std::optional<int32_t> digit = qedalib::DaVoltsToDigit(volts, qedalib::QueryDaRange(board, channel));
    if (digit) SendCommand(board, qeda::kCmdDaOut, channel, *digit);
    return 1;
}

QEDA_EXPORT float QEDA_CALL QEDA_DigitToVolt(int16_t digit, float low, float high) {
    return qedalib::ScaleDigit12(digit, low, high);
}

QEDA_EXPORT float QEDA_CALL QEDA_Digit14ToVolt(int16_t digit, float low, float high) {
    return qedalib::ScaleDigit14(digit, low, high);
}

QEDA_EXPORT float QEDA_CALL QEDA_Digit16ToVolt(int16_t digit, float low, float high) {
    return qedalib::ScaleDigit16(digit, low, high);
}

}  // extern "C"
