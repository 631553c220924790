/* frequency: measure the frequency on an input of the frequency counter
 * of an LV multifunction or analog board, at the shortest and the longest
 * gate time.
 *
 *   frequency [DEVICE_ID [CHANNEL]]     default: B101 0
 *
 * The counter latches the pulses of each gate window: a reading belongs to
 * the last complete window, so the program waits one gate time after each
 * change. A rack gives the input a signal with frequency_inputs
 * (docs/rack.md); an idle input reads 0 Hz.
 *
 * expect: gate code 0: 5461 us
 * expect: gate code 3: 349525 us
 */
/* nanosleep */
#define _POSIX_C_SOURCE 199309L

#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void WaitUs(unsigned long us) {
    struct timespec pause;
    pause.tv_sec = (time_t)(us / 1000000ul);
    pause.tv_nsec = (long)(us % 1000000ul) * 1000l;
    nanosleep(&pause, NULL);
}

int main(int argc, char **argv) {
    unsigned deviceId = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 16) : 0xB101;
    int channel = argc > 2 ? atoi(argv[2]) : 0;
    const int codes[] = {0, 3};
    QEDA_HANDLE board;
    int k;

    board = QEDA_LoadDevice((uint16_t)deviceId, 0);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0x%04X.\n", deviceId);
        return 1;
    }
    for (k = 0; k < 2; ++k) {
        uint32_t gate;
        QEDA_FC_SelectGate(board, channel, codes[k]);
        gate = QEDA_FC_GateTime(board, channel);
        WaitUs(gate * 2ul);
        /* Resolution: one pulse per gate time, 1e6 / gate Hz. */
        printf("gate code %d: %u us, %u pulses, %u Hz (+- %u Hz)\n", codes[k], (unsigned)gate,
               (unsigned)QEDA_FC_ReadCount(board, channel), (unsigned)QEDA_FC_ReadFreq(board, channel),
               gate ? (unsigned)(1000000u / gate) : 0u);
    }
    QEDA_UnloadDevice(board);
    return 0;
}
