/* sim_int_count: count the rising edges of an input line with an
 * interrupt callback, and compare the count with the interrupts the board
 * served.
 *
 *   sim_int_count [EDGES]     default: 5
 *
 * Interrupt channel 3 of the modular digital board 0xB434 watches its input
 * line 3, on which the default rack puts a 100 Hz square wave: one rising
 * edge every 10 ms of virtual time. The program moves virtual time on 10 ms
 * at a time (QedaSim_AdvanceNs; on a paced rack time moves by itself) and
 * waits for each callback before the next step, so no two edges merge.
 *
 * expect: 5 edges counted, 5 interrupts served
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

/* Runs on the library's interrupt thread, once per delivery. */
static void CountEdge(int32_t userValue) {
    (void)userValue;
    atomic_fetch_add(&g_edges, 1);
}

/* Waits up to two seconds of wall time for the count to reach `n`. */
static int WaitForCount(int n) {
    struct timespec pause = {0, 1000 * 1000};
    int waited;
    for (waited = 0; waited < 2000 && atomic_load(&g_edges) < n; ++waited) nanosleep(&pause, NULL);
    return atomic_load(&g_edges) >= n;
}

int main(int argc, char **argv) {
    int edges = argc > 1 ? atoi(argv[1]) : 5;
    QEDA_HANDLE board;
    uint32_t served;
    int k;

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

    for (k = 1; k <= edges; ++k) {
        QedaSim_AdvanceNs(PERIOD_NS);
        if (!WaitForCount(k)) break;
    }
    served = QEDA_INT_ServedCount(board);
    QEDA_INT_Stop(board);
    printf("%d edges counted, %u interrupts served\n", atomic_load(&g_edges), (unsigned)served);

    QEDA_UnloadDevice(board);
    return atomic_load(&g_edges) == edges && served == (uint32_t)edges ? 0 : 1;
}
