// Raw access to a board's register windows, serial EEPROM and calibration
// potentiometers. Each export is one command; bounds and effects are the
// driver's. Readers start from 0, so without a request they return 0.
#include <qeda/protocol.h>
#include <qedalib.h>

#include "transport.h"

using qedalib::QueryResult;
using qedalib::SendCommand;

namespace {

// A double word of a port or memory window; 0 when the command fails.
uint32_t ReadWindowDw(QEDA_HANDLE board, qeda::Command command, uint32_t base, int32_t index) {
    return QueryResult<uint32_t>(board, command, base, index);
}

}  // namespace

extern "C" {

QEDA_EXPORT int32_t QEDA_CALL QEDA_GetResources(QEDA_HANDLE board, uint32_t* irqVector,
                                               uint32_t* portBases, int32_t portCount,
                                               uint32_t* memBases, int32_t memCount) {
    return SendCommand(board, qeda::kCmdGetResources, irqVector, portBases, portCount, memBases, memCount);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_WriteIoPortDW(QEDA_HANDLE board, uint32_t base, int32_t index,
                                                uint32_t value) {
    return SendCommand(board, qeda::kCmdWritePortDw, base, index, value);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_ReadIoPortDW(QEDA_HANDLE board, uint32_t base, int32_t index) {
    return ReadWindowDw(board, qeda::kCmdReadPortDw, base, index);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_WriteMemPortDW(QEDA_HANDLE board, uint32_t base, int32_t index,
                                                 uint32_t value) {
    return SendCommand(board, qeda::kCmdWriteMemDw, base, index, value);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_ReadMemPortDW(QEDA_HANDLE board, uint32_t base, int32_t index) {
    return ReadWindowDw(board, qeda::kCmdReadMemDw, base, index);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_ReadEEPR(QEDA_HANDLE board, int32_t address) {
    // The driver stores the word zero-extended to 32 bits.
    return static_cast<int32_t>(QueryResult<uint32_t>(board, qeda::kCmdReadEeprom, address));
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_WriteEEPR(QEDA_HANDLE board, int32_t address, int32_t data) {
    return SendCommand(board, qeda::kCmdWriteEeprom, address, data);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_Write8402(QEDA_HANDLE board, int32_t group, int32_t wiper,
                                            int32_t value) {
    return SendCommand(board, qeda::kCmdWritePot, group, wiper, value);
}

}  // extern "C"
