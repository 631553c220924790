// Input interrupts of 0xB434: the channel configuration, the interrupt
// service's start and stop, the filter mode, the module codes, and the
// handler the process's interrupt thread delivers to.
#include <qeda/protocol.h>
#include <qedalib.h>

#include "errors.h"
#include "int_thread.h"
#include "transport.h"

using qedalib::QueryResult;
using qedalib::SendCommand;

extern "C" {

// The handler belongs to the process's one interrupt thread, not to `board`, which only receives
// the clear command. A later call for another board therefore replaces the handler for both.
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_SetHandler(QEDA_HANDLE board, int32_t mode, uintptr_t target,
                                                 uint32_t message, int32_t userValue) {
    SendCommand(board, qeda::kCmdIntClear);
    qedalib::InterruptThread().SetHandler(mode, target, message, userValue);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_SetIntChan(QEDA_HANDLE board, int32_t channel, int32_t enable, int32_t mode) {
    if (QueryResult<uint32_t>(board, qeda::kCmdIntGetState) != 0) SendCommand(board, qeda::kCmdIntStop);
    SendCommand(board, qeda::kCmdIntSetChannel, channel, enable, mode);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_GetIntChan(QEDA_HANDLE board, int32_t channel, int32_t* enable, int32_t* mode) {
    int32_t e = 0;
    int32_t m = 0;
    // Locals take the driver's answer, so the caller may pass null for either output; a value the
    // command does not store reads as 0.
    SendCommand(board, qeda::kCmdIntGetChannel, channel, &e, &m);
    if (enable != nullptr) *enable = e;
    if (mode != nullptr) *mode = m;
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_GetIntState(QEDA_HANDLE board) {
    return static_cast<int32_t>(QueryResult<uint32_t>(board, qeda::kCmdIntGetState));
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_Start(QEDA_HANDLE board) {
    int32_t result = 0;
    SendCommand(board, qeda::kCmdIntPrepare, &result);
    // Both steps share `result`: if prepare stores -5, start is skipped and -5 is recorded and
    // returned; otherwise start's own result decides.
    if (result >= 0) SendCommand(board, qeda::kCmdIntStart, &result);
    if (result < 0) qedalib::RecordError(result);
    return result;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_Stop(QEDA_HANDLE board) {
    // Only the board's service is told to stop; the process's interrupt thread and its handler
    // stay as they are.
    SendCommand(board, qeda::kCmdIntStop);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_Clear(QEDA_HANDLE board) {
    SendCommand(board, qeda::kCmdIntClear);
    return 1;
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_GetTerminal(QEDA_HANDLE board, int32_t slot) {
    return static_cast<int32_t>(QueryResult<uint32_t>(board, qeda::kCmdGetModuleCode, slot));
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_GetFilterMode(QEDA_HANDLE board) {
    return static_cast<int32_t>(QueryResult<uint32_t>(board, qeda::kCmdGetFilterMode));
}

QEDA_EXPORT int32_t QEDA_CALL QEDA_SetFilterMode(QEDA_HANDLE board, int32_t filter) {
    SendCommand(board, qeda::kCmdSetFilterMode, filter);
    // Constant, whatever SendCommand returned; QEDA_GetFilterMode asks the driver for the mode.
    return 1;
}

QEDA_EXPORT uint32_t QEDA_CALL QEDA_INT_ServedCount(QEDA_HANDLE board) {
    return QueryResult<uint32_t>(board, qeda::kCmdIntServedCount);
}

}  // extern "C"
