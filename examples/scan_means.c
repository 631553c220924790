/* scan_means: a continuous scan of four channels, reading the ring block by
 * block as it fills and printing the mean of each channel in volts.
 *
 *   scan_means [DEVICE_ID [INSTANCE]]     default: B101 0
 *
 * expect: mean of channel 0:
 */
#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define CHANNELS 4
#define RATE 1000      /* scans per second */
#define RING 1000      /* scans the ring holds: a second's worth */
#define BLOCK 50       /* scans read at a time */
#define SCANS 500      /* scans to average */

static void Pause(void) {
    struct timespec ten = {0, 10 * 1000 * 1000};
    nanosleep(&ten, NULL);
}

int main(int argc, char **argv) {
    unsigned deviceId = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 16) : 0xB101;
    int instance = argc > 2 ? atoi(argv[2]) : 0;
    const int32_t channels[CHANNELS] = {0, 1, 2, 3};
    double sum[CHANNELS] = {0};
    float block[BLOCK * CHANNELS];
    uint32_t next = 1, done = 0, lost = 0;
    int32_t rate;
    int k, waits = 0;
    QEDA_HANDLE board = QEDA_LoadDevice((uint16_t)deviceId, instance);

    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0x%04X instance %d.\n", deviceId, instance);
        return 1;
    }
    rate = QEDA_US_Start(board, CHANNELS, channels, RATE, RING, 1);
    if (rate <= 0) {
        printf("The scan did not start (%d): %s\n", rate, QEDA_ErrorString());
        QEDA_UnloadDevice(board);
        return 1;
    }
    printf("Scanning %d channels at %d Hz.\n", CHANNELS, rate);

    while (done < SCANS && waits < 1000) {
        uint32_t count = QEDA_US_CurCount(board);
        uint32_t oldest = QEDA_US_OldestScan(board);
        uint32_t got, i;
        if (oldest > next) { /* fell behind: the ring overwrote these */
            lost += oldest - next;
            next = oldest;
        }
        if (count < next + BLOCK - 1) {
            Pause();
            ++waits;
            continue;
        }
        got = QEDA_US_RetrvBlock(board, next, BLOCK, block, QEDA_US_VOLTS);
        for (i = 0; i < got; ++i)
            for (k = 0; k < CHANNELS; ++k) sum[k] += block[i * CHANNELS + k];
        next += got;
        done += got;
    }
    QEDA_US_Stop(board, 1);
    QEDA_UnloadDevice(board);

    for (k = 0; k < CHANNELS; ++k)
        printf("mean of channel %d: %.4f V\n", channels[k], done ? sum[k] / done : 0.0);
    printf("%u scans averaged, %u lost\n", done, lost);
    return done == SCANS ? 0 : 1;
}
