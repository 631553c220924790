/* pulse_train: send a finite train of pulses from the pulse generator of
 * 0xB501 and count it on a counter of the ten-counter board 0xB502.
 *
 *   pulse_train [PULSES [HZ]]     default: 10 pulses at 1000 Hz
 *
 * The counting needs a rack in which the generator's output 0 is wired to
 * counter input 0 of the B502, for example
 *
 *   [[board]]
 *   model = 0xB501
 *   [[board]]
 *   model = 0xB502
 *   counter_inputs = { 0 = { pulses = { slot = 0, channel = 0 } } }
 *
 * (docs/rack.md). Without a B502 the program only runs the train.
 *
 * expect: 10 pulses at 1000 Hz
 */
/* nanosleep */
#define _POSIX_C_SOURCE 199309L

#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
    int pulses = argc > 1 ? atoi(argv[1]) : 10;
    double hz = argc > 2 ? atof(argv[2]) : 1000.0;
    struct timespec tick = {0, 10 * 1000 * 1000};
    QEDA_HANDLE generator, counters;
    double actual;
    int waited;

    generator = QEDA_LoadDevice(0xB501, 0);
    if (generator == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No pulse generator (0xB501) in this rack.\n");
        return 1;
    }
    counters = QEDA_LoadDevice(0xB502, 0);
    if (counters != (QEDA_HANDLE)(intptr_t)-1) {
        /* Counter 0: free-running (mode 2) on its input (no internal clock). */
        QEDA_LV502_SetCounter(counters, 0, 2, -1);
        QEDA_LV502_Clear(counters, 0);
    }

    actual = QEDA_PG_Start(generator, 0, hz, (uint16_t)pulses);
    printf("%d pulses at %.0f Hz (asked for %.0f Hz)\n", pulses, actual, hz);

    if (counters == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No counter board (0xB502) in this rack to count them.\n");
        QEDA_PG_Stop(generator, 0);
        QEDA_UnloadDevice(generator);
        return 0;
    }
    /* The generator says when a finite train has ended. */
    for (waited = 0; QEDA_PG_IsActive(generator, 0) && waited < 1000; ++waited) nanosleep(&tick, NULL);
    printf("counted %u pulses\n", (unsigned)QEDA_LV502_ReadNowCount(counters, 0));
    QEDA_UnloadDevice(counters);
    QEDA_UnloadDevice(generator);
    return 0;
}
