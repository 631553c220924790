/* scan_means: a continuous scan of four analog inputs, read block by block
 * as it runs, that prints the mean of each channel in volts.
 *
 *   scan_means [DEVICE_ID [RATE [SECONDS]]]     default: B101 1000 1
 *
 * The reader takes whatever scans have arrived every 100 ms. If it falls
 * more than the ring behind, the oldest scan still held tells it how many
 * it lost. On the default rack the inputs are unconnected and read 0 V.
 *
 * expect: channel 0 mean 0.00 V
 * expect: channel 3 mean 0.00 V
 */
/* nanosleep */
#define _POSIX_C_SOURCE 199309L

#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define CHANNELS 4

int main(int argc, char **argv) {
    unsigned deviceId = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 16) : 0xB101;
    int32_t rate = argc > 2 ? atoi(argv[2]) : 1000;
    int seconds = argc > 3 ? atoi(argv[3]) : 1;
    const int32_t channels[CHANNELS] = {0, 1, 2, 3};
    const struct timespec pause = {0, 100 * 1000 * 1000};
    double sums[CHANNELS] = {0};
    uint32_t ringScans, next = 1, scans = 0, lost = 0;
    float *volts;
    QEDA_HANDLE board;
    int32_t set;
    int poll, k;

    if (rate < 1 || seconds < 1) {
        printf("usage: scan_means [DEVICE_ID [RATE [SECONDS]]]\n");
        return 2;
    }
    board = QEDA_LoadDevice((uint16_t)deviceId, 0);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0x%04X.\n", deviceId);
        return 1;
    }
    /* A ring of two seconds' scans: room for a reader that is late. */
    ringScans = 2u * (uint32_t)rate;
    volts = malloc(sizeof(float) * CHANNELS * ringScans);
    if (volts == NULL) return 1;
    set = QEDA_US_Start(board, CHANNELS, channels, rate, ringScans, 1);
    if (set <= 0) {
        printf("The scan did not start (status %d).\n", (int)set);
        QEDA_UnloadDevice(board);
        free(volts);
        return 1;
    }
    printf("scanning channels 0-3 of 0x%04X at %d Hz\n", deviceId, (int)set);

    for (poll = 0; poll < 10 * seconds; ++poll) {
        uint32_t oldest, got, row;
        nanosleep(&pause, NULL);
        oldest = QEDA_US_OldestScan(board);
        if (oldest > next) {
            lost += oldest - next;
            next = oldest;
        }
        got = QEDA_US_RetrvBlock(board, next, (int32_t)ringScans, volts, QEDA_US_VOLTS);
        for (row = 0; row < got; ++row)
            for (k = 0; k < CHANNELS; ++k) sums[k] += volts[row * CHANNELS + k];
        next += got;
        scans += got;
    }
    QEDA_US_Stop(board, 1);
    QEDA_UnloadDevice(board);
    free(volts);

    if (scans == 0) {
        printf("No scans arrived.\n");
        return 1;
    }
    for (k = 0; k < CHANNELS; ++k) printf("channel %d mean %.2f V over %u scans\n", k, sums[k] / scans, scans);
    if (lost != 0) printf("%u scans were overwritten before they were read\n", lost);
    return 0;
}
