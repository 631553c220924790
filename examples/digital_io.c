/* digital_io: write a pattern to the digital outputs of a board, read it
 * back, then read the inputs line by line.
 *
 *   digital_io [DEVICE_ID [INSTANCE]]     default: B101 0
 *
 * expect: outputs set to 0x000000A5, read back 0x000000A5
 */
#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    unsigned deviceId = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 16) : 0xB101;
    int instance = argc > 2 ? atoi(argv[2]) : 0;
    QEDA_DevInfo info;
    QEDA_HANDLE board;
    uint32_t mask, pattern, readBack;
    int line, lines;

    /* QEDA_LoadDevice answers -1 when there is no such board. */
    board = QEDA_LoadDevice((uint16_t)deviceId, instance);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0x%04X instance %d.\n", deviceId, instance);
        return 1;
    }

    /* The record is filled field by field: start from zeros. */
    memset(&info, 0, sizeof info);
    QEDA_GetDevInfo(board, &info);
    printf("%.20s: %u digital inputs, %u digital outputs\n", info.ModelName,
           (unsigned)info.DigitalInputs, (unsigned)info.DigitalOutputs);
    if (info.DigitalOutputs == 0 || info.DigitalInputs == 0) {
        printf("This example needs a board with digital inputs and outputs.\n");
        QEDA_UnloadDevice(board);
        return 1;
    }

    /* Group 0 holds lines 0-31; bit k is line k. */
    mask = info.DigitalOutputs >= 32 ? 0xFFFFFFFFu : (1u << info.DigitalOutputs) - 1u;
    pattern = 0xA5A5A5A5u & mask;
    QEDA_DO_PutAllEx(board, 0, pattern);
    readBack = QEDA_DO_GetAll(board) & mask;
    printf("outputs set to 0x%08X, read back 0x%08X\n", (unsigned)pattern, (unsigned)readBack);

    QEDA_DO_PutOne(board, 0, 0);
    printf("output line 0 cleared, reads %d\n", (int)QEDA_DO_GetOne(board, 0));

    lines = info.DigitalInputs < 32 ? info.DigitalInputs : 32;
    printf("inputs:");
    for (line = 0; line < lines; ++line) {
        printf(" %d", (int)QEDA_DI_GetOne(board, line));
    }
    printf("\n");

    QEDA_UnloadDevice(board);
    return readBack == pattern ? 0 : 1;
}
