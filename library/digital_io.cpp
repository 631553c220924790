// Digital I/O: thin wrappers over the driver's digital commands. What a
// line, group or usage means on each board is the driver's business; the
// library only splits an output line into its group and bit for read-back.
// Readers start from 0, so without a request they return 0.
#include <qeda/protocol.h>
#include <qedalib.h>

#include "transport.h"

using qedalib::SendCommand;

namespace {

constexpr int32_t kLinesPerGroup = 32;

}  // namespace

extern "C" {

QEDA_EXPORT int32_t QEDA_CALL QEDA_DIO_SetUsage(QEDA_HANDLE board, uint8_t usage) {
    return SendCommand(board, qeda::kCmdDioSetUsage, usage);
}

QEDA_EXPORT uint8_t QEDA_CALL QEDA_DIO_GetUsage(QEDA_HANDLE board) {
    uint8_t usage = 0;  // the driver stores one byte
    SendCommand(board, qeda::kCmdDioGetUsage, &usage);
    return usage;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DI_GetOne(QEDA_HANDLE board, int32_t channel) {
    int32_t state = 0;
    SendCommand(board, qeda::kCmdDiGetOne, channel, &state);
    return state;
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DI_GetAll(QEDA_HANDLE board) {
    uint32_t word = 0;
    SendCommand(board, qeda::kCmdDiGetAll, &word);
    return word;
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DI_GetAllEx(QEDA_HANDLE board, int32_t group) {
    uint32_t word = 0;
    SendCommand(board, qeda::kCmdDiGetGroup, group, &word);
    return word;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_PutOne(QEDA_HANDLE board, int32_t channel, int32_t state) {
    SendCommand(board, qeda::kCmdDoPutOne, channel, state);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_PutAll(QEDA_HANDLE board, uint32_t value) {
    SendCommand(board, qeda::kCmdDoPutAll, value);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_PutAllEx(QEDA_HANDLE board, int32_t group, uint32_t value) {
    return SendCommand(board, qeda::kCmdDoPutGroup, group, value);
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_GetOne(QEDA_HANDLE board, int32_t channel) {
    const int32_t group = channel >= kLinesPerGroup ? 1 : 0;
    uint32_t word = 0;
    SendCommand(board, qeda::kCmdDoReadBack, group, &word);
    // No board has lines outside 0 to 63; such a channel reads 0 rather
    // than shifting by a count outside the word.
    const int32_t bit = channel - kLinesPerGroup * group;
    if (bit < 0 || bit >= kLinesPerGroup) return 0;
    return static_cast<int32_t>((word >> bit) & 1u);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DO_GetAll(QEDA_HANDLE board) {
    uint32_t word = 0;
    SendCommand(board, qeda::kCmdDoReadBack, 0, &word);
    return word;
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DO_GetAllEx(QEDA_HANDLE board, int32_t group) {
    uint32_t word = 0;
    SendCommand(board, qeda::kCmdDoReadBack, group, &word);
    return word;
}

}  // extern "C"
