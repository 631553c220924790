/* sim_int_count: count the rising edges of an input line with an
 * interrupt callback, and compare the count with the interrupts the board
 * served.
 *
 *   sim_int_count [EDGES]     default: 5
 *
 * Interrupt channel 3 of the modular digital board 0xB434 watches its input
 * line 3, on which the default rack puts a 100 Hz square wave: one rising
 * edge every 10 ms of virtual time. On a paced machine (the default) time
 * moves by itself; on a stepped one the program moves it on 10 ms at a time
 * (QedaSim_AdvanceNs) and waits for each callback before the next step.
 * The callback stops counting at EDGES; the board may have served more by
 * the time the program looks, never fewer.
 *
 * expect: 5 edges counted
 */
/* nanosleep */
#define _POSIX_C_SOURCE 199309L

#include <qedalib.h>
#include <qedasim.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define CHANNEL 3
#define MODE_RISING 1
#define HANDLER_CALL 2
#define PERIOD_NS 10000000ull

static atomic_int g_edges;
static int g_wanted = 5;

/* Runs on the library's interrupt thread, once per delivery; only that
 * thread counts. */
static void CountEdge(int32_t userValue) {
    (void)userValue;
    if (atomic_load(&g_edges) < g_wanted) atomic_fetch_add(&g_edges, 1);
}

/* Waits up to two seconds of wall time for the count to reach `n`. */
static int WaitForCount(int n) {
    struct timespec pause = {0, 1000 * 1000};
    int waited;
    for (waited = 0; waited < 2000 && atomic_load(&g_edges) < n; ++waited) nanosleep(&pause, NULL);
    return atomic_load(&g_edges) >= n;
}

int main(int argc, char **argv) {
    QEDA_HANDLE board;
    uint32_t served;
    int counted, k;

    if (argc > 1) g_wanted = atoi(argv[1]);
    board = QEDA_LoadDevice(0xB434, 0);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0xB434.\n");
        return 1;
    }
    QEDA_INT_SetIntChan(board, CHANNEL, 1, MODE_RISING);
    QEDA_INT_SetHandler(board, HANDLER_CALL, (uintptr_t)&CountEdge, 0, 0);
    if (QEDA_INT_Start(board) < 0) {
        printf("The interrupt service did not start: %d.\n", QEDA_LastError());
        QEDA_UnloadDevice(board);
        return 1;
    }

    for (k = 1; k <= g_wanted; ++k) {
        QedaSim_AdvanceNs(PERIOD_NS); /* -1 on a paced machine: time moves anyway */
        if (!WaitForCount(k)) break;
    }
    counted = atomic_load(&g_edges);
    served = QEDA_INT_ServedCount(board);
    QEDA_INT_Stop(board);
    QEDA_INT_SetHandler(board, -1, 0, 0, 0);
    printf("%d edges counted, %u interrupts served\n", counted, (unsigned)served);

    QEDA_UnloadDevice(board);
    return counted == g_wanted && served >= (uint32_t)counted ? 0 : 1;
}
