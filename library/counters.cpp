// Counters, frequency counter, encoders, pulse generator and the ten-counter
// board: thin wrappers over the driver's counting commands (what each
// argument means on a board is the driver's business). The library adds the
// pulse generator's conversion between a frequency and a divisor of its base
// clock, and the clock table of 0xB502.
//
// Every reader starts its result variable at 0, so a call that makes no
// request (no board) returns 0.
#include <qeda/protocol.h>
#include <qedalib.h>

#include <cmath>
#include <cstdint>

#include "transport.h"

using qedalib::QueryResult;
using qedalib::SendCommand;

namespace {

// 5 MHz / 2^i, rounded as the board's documentation gives them.
constexpr double kLv502Clocks[] = {5000000, 2500000, 1250000, 625000, 312500, 156250, 78125, 39063,
                                   19531,   9765.6,  4882.8,  2441.4, 1220.7, 610.35, 305.18, 152.59};
constexpr int32_t kLv502LastClock = 15;

constexpr double kMaxDivisor = 4294967295.0;

// The pulse generator's base clock, or 0 when no request could be made.
uint32_t PulseClock(QEDA_HANDLE board) {
    uint32_t clock = 0;
    if (SendCommand(board, qeda::kCmdPgGetClock, &clock) == 0) return 0;
    return clock;
}

// The divisor of `clock` nearest below `hz`, kept within what the command
// carries: at least 1 (a frequency above the clock runs at the clock), at
// most 0xFFFFFFFF (the slowest the generator runs).
uint32_t Divisor(uint32_t clock, double hz) {
    const double quotient = static_cast<double>(clock) / hz;
    if (!(quotient >= 1.0)) return 1;
    if (quotient >= kMaxDivisor) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(quotient);
}

// A frequency the generator can be asked for: positive and a number.
bool UsableFrequency(double hz) { return hz > 0.0; }

}  // namespace

extern "C" {

// ---- 8254-type counters -------------------------------------------------------------

QEDA_EXPORT int32_t QEDA_CALL QEDA_SetCounter(QEDA_HANDLE board, int32_t counter, int32_t rwMode, int32_t mode,
                                              int32_t bcd, uint16_t count) {
    return SendCommand(board, qeda::kCmdCounterConfig, counter, rwMode, mode, bcd, uint32_t{count});
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_LoadCount(QEDA_HANDLE board, int32_t counter, uint16_t count) {
    return SendCommand(board, qeda::kCmdCounterLoad, counter, uint32_t{count});
}

QEDA_EXPORT uint16_t QEDA_CALL QEDA_ReadCount(QEDA_HANDLE board, int32_t counter) {
    return QueryResult<uint16_t>(board, qeda::kCmdCounterRead, counter);
}

// ---- 32-bit counters -------------------------------------------------------------------

QEDA_EXPORT uint32_t QEDA_CALL QEDA_ReadCounter32(QEDA_HANDLE board, int32_t counter) {
    uint32_t value = 0;
    int32_t status = 0;
    SendCommand(board, qeda::kCmdCounter32Read, counter, &value, &status);
    return value;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_ClearCounter32(QEDA_HANDLE board, int32_t counter) {
    int32_t status = 0;
    if (SendCommand(board, qeda::kCmdCounter32Clear, counter, &status) == 0) return 0;
    return status >= 0 ? 1 : 0;
}

// ---- Frequency counter -----------------------------------------------------------------

QEDA_EXPORT int32_t QEDA_CALL QEDA_FC_SelectGate(QEDA_HANDLE board, int32_t channel, int32_t gate) {
    return SendCommand(board, qeda::kCmdFcSelectGate, channel, gate);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_FC_GateTime(QEDA_HANDLE board, int32_t channel) {
    return QueryResult<uint32_t>(board, qeda::kCmdFcGateTime, channel);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_FC_ReadCount(QEDA_HANDLE board, int32_t channel) {
    return QueryResult<uint32_t>(board, qeda::kCmdFcReadCount, channel);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_FC_ReadFreq(QEDA_HANDLE board, int32_t channel) {
    return QueryResult<uint32_t>(board, qeda::kCmdFcReadFreq, channel);
}

// ---- Encoders --------------------------------------------------------------------------

QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Config(QEDA_HANDLE board, int32_t channel, int32_t mode, int32_t option) {
    return SendCommand(board, qeda::kCmdEncConfig, channel, mode, option);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Reset(QEDA_HANDLE board, int32_t channel) {
    return SendCommand(board, qeda::kCmdEncReset, channel);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Read(QEDA_HANDLE board, int32_t channel) {
    return QueryResult<int32_t>(board, qeda::kCmdEncRead, channel);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Load(QEDA_HANDLE board, int32_t channel, int32_t position) {
    return SendCommand(board, qeda::kCmdEncLoad, channel, position);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_ResetZ(QEDA_HANDLE board, int32_t channel) {
    return SendCommand(board, qeda::kCmdEncResetZ, channel);
}

QEDA_EXPORT int16_t QEDA_CALL QEDA_ENC_ReadZ(QEDA_HANDLE board, int32_t channel) {
    return QueryResult<int16_t>(board, qeda::kCmdEncReadZ, channel);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_LoadZ(QEDA_HANDLE board, int32_t channel, int16_t z) {
    return SendCommand(board, qeda::kCmdEncLoadZ, channel, int32_t{z});
}

// ---- Pulse generator -------------------------------------------------------------------

QEDA_EXPORT double QEDA_CALL QEDA_PG_Start(QEDA_HANDLE board, int32_t channel, double hz, uint16_t pulses) {
    if (!UsableFrequency(hz)) return 0.0;
    const uint32_t clock = PulseClock(board);
    if (clock == 0) return 0.0;
    const uint32_t divisor = Divisor(clock, hz);
    SendCommand(board, qeda::kCmdPgStart, channel, divisor, uint32_t{pulses});
    return static_cast<double>(clock) / static_cast<double>(divisor);
}

QEDA_EXPORT double QEDA_CALL QEDA_PG_ChangeFreq(QEDA_HANDLE board, int32_t channel, double hz) {
    if (!UsableFrequency(hz)) return 0.0;
    const uint32_t clock = PulseClock(board);
    if (clock == 0) return 0.0;
    const uint32_t divisor = Divisor(clock, hz);
    SendCommand(board, qeda::kCmdPgChangeFreq, channel, divisor);
    return static_cast<double>(clock) / static_cast<double>(divisor);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_PG_Stop(QEDA_HANDLE board, int32_t channel) {
    return SendCommand(board, qeda::kCmdPgStop, channel);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_PG_IsActive(QEDA_HANDLE board, int32_t channel) {
    // The driver stores one byte of the four; the others stay 0.
    return QueryResult<int32_t>(board, qeda::kCmdPgIsActive, channel);
}

// ---- Ten-counter board -----------------------------------------------------------------

QEDA_EXPORT int32_t QEDA_CALL QEDA_LV502_SetCounter(QEDA_HANDLE board, int32_t counter, int32_t mode,
                                                    int32_t clockCode) {
    return SendCommand(board, qeda::kCmdMcSetCounter, counter, mode, clockCode);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_LV502_ReadNowCount(QEDA_HANDLE board, int32_t counter) {
    return QueryResult<uint32_t>(board, qeda::kCmdMcReadNowCount, counter);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_LV502_ReadOldCount(QEDA_HANDLE board, int32_t counter) {
    return QueryResult<uint32_t>(board, qeda::kCmdMcReadOldCount, counter);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_LV502_GetGateState(QEDA_HANDLE board, int32_t counter) {
    return QueryResult<uint32_t>(board, qeda::kCmdMcGetGateState, counter);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_LV502_Clear(QEDA_HANDLE board, int32_t counter) {
    return SendCommand(board, qeda::kCmdMcClear, counter);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_LV502_ClearMulti(QEDA_HANDLE board, uint32_t mask) {
    return SendCommand(board, qeda::kCmdMcClearMulti, mask);
}

QEDA_EXPORT double QEDA_CALL QEDA_LV502_GetClkFreq(int32_t index) {
    if (index < 0) index = 0;
    if (index > kLv502LastClock) index = kLv502LastClock;
    return kLv502Clocks[index];
}

}  // extern "C"
