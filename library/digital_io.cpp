// Digital I/O: thin wrappers over the driver's digital commands. What a
// line, group or usage means on each board is the driver's business; the
// library only splits an output line into its group and bit for read-back.
// Readers start from 0, so without a request they return 0.
#include <qeda/protocol.h>
#include <qedalib.h>

#include "transport.h"

using qedalib::QueryResult;
using qedalib::SendCommand;

namespace {

constexpr int32_t kLinesPerGroup = 32;

}  // namespace

extern "C" {

QEDA_EXPORT int32_t QEDA_CALL QEDA_DIO_SetUsage(QEDA_HANDLE board, uint8_t usage) {
    return SendCommand(board, qeda::kCmdDioSetUsage, usage);
}

QEDA_EXPORT uint8_t QEDA_CALL QEDA_DIO_GetUsage(QEDA_HANDLE board) {
    return QueryResult<uint8_t>(board, qeda::kCmdDioGetUsage);  // the driver stores one byte
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_DI_GetOne(QEDA_HANDLE board, int32_t channel) {
    return QueryResult<int32_t>(board, qeda::kCmdDiGetOne, channel);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DI_GetAll(QEDA_HANDLE board) {
    return QueryResult<uint32_t>(board, qeda::kCmdDiGetAll);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DI_GetAllEx(QEDA_HANDLE board, int32_t group) {
    return QueryResult<uint32_t>(board, qeda::kCmdDiGetGroup, group);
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
    const uint32_t word = QueryResult<uint32_t>(board, qeda::kCmdDoReadBack, group);
    // No board has lines outside 0 to 63; such a channel reads 0 rather
    // than shifting by a count outside the word.
    const int32_t bit = channel - kLinesPerGroup * group;
    if (bit < 0 || bit >= kLinesPerGroup) return 0;
    return static_cast<int32_t>((word >> bit) & 1u);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DO_GetAll(QEDA_HANDLE board) {
    return QueryResult<uint32_t>(board, qeda::kCmdDoReadBack, 0);
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_DO_GetAllEx(QEDA_HANDLE board, int32_t group) {
    return QueryResult<uint32_t>(board, qeda::kCmdDoReadBack, group);
}

}  // extern "C"
