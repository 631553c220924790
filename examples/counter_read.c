/* counter_read: program an 8254-type counter of an RK board, read the
 * count back, and read it again after the counter's clock has run.
 *
 *   counter_read [DEVICE_ID [COUNTER]]     default: C101 0
 *
 * A rack gives the counter a clock with counter_inputs (docs/rack.md); on
 * a board whose input is idle the count stays where it was loaded.
 *
 * expect: loaded 0x1234, read back 0x1234
 */
/* nanosleep */
#define _POSIX_C_SOURCE 199309L

#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
    unsigned deviceId = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 16) : 0xC101;
    int counter = argc > 2 ? atoi(argv[2]) : 0;
    struct timespec pause = {0, 200 * 1000 * 1000};
    QEDA_HANDLE board;
    uint16_t first, later;

    board = QEDA_LoadDevice((uint16_t)deviceId, 0);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0x%04X.\n", deviceId);
        return 1;
    }

    /* Read/write mode 3 (low byte, then high byte), mode 0 (count down
     * once), binary. */
    QEDA_SetCounter(board, counter, 3, 0, 0, 0x1234);
    first = QEDA_ReadCount(board, counter);
    printf("loaded 0x1234, read back 0x%04X\n", (unsigned)first);

    nanosleep(&pause, NULL);
    later = QEDA_ReadCount(board, counter);
    printf("200 ms later: 0x%04X (%u counts down)\n", (unsigned)later, (unsigned)(uint16_t)(first - later));

    QEDA_UnloadDevice(board);
    return first == 0x1234 ? 0 : 1;
}
