/* scan_save: save a running scan into a binary scan file, then convert the
 * file to text on the library's conversion thread and show its first lines.
 *
 *   scan_save [SCANS [FILE]]     default: 500 scans of channels 0 and 1 of
 *                                the first B101 at 1000 Hz into scan_save.bin
 *
 * The text file is FILE with ".txt" in place of its extension. The program
 * appends what arrived every 20 ms; the file may hold a few more scans than
 * asked for, since every scan that arrived is kept.
 *
 * expect: scans saved to
 * expect: Date : 
 * expect:    CH 0    CH 1 
 */
/* nanosleep */
#define _POSIX_C_SOURCE 199309L

#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Give up after this many polls (20 ms each) if the scans do not come. */
#define MAX_POLLS 1000

static void Pause(long milliseconds) {
    struct timespec tick;
    tick.tv_sec = milliseconds / 1000;
    tick.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&tick, NULL);
}

int main(int argc, char **argv) {
    const uint32_t wanted = argc > 1 ? (uint32_t)strtoul(argv[1], NULL, 10) : 500;
    const char *binary = argc > 2 ? argv[2] : "scan_save.bin";
    const int32_t channels[2] = {0, 1};
    char text[512];
    char *dot;
    char line[256];
    uint32_t saved = 0;
    int polls, rate;
    FILE *file;
    QEDA_HANDLE board;

    board = QEDA_LoadDevice(0xB101, 0);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No 0xB101 in this rack.\n");
        return 1;
    }
    /* A ring of one second: the program polls far more often than that. */
    rate = QEDA_US_Start(board, 2, channels, 1000, 1000, 1);
    if (rate <= 0) {
        printf("The scan did not start (%d).\n", rate);
        QEDA_UnloadDevice(board);
        return 1;
    }
    if (QEDA_US_FileSaveFirst(board, binary, 1) != 1) {
        printf("Cannot create %s.\n", binary);
        QEDA_US_Stop(board, 1);
        QEDA_UnloadDevice(board);
        return 1;
    }
    for (polls = 0; saved < wanted && polls < MAX_POLLS; ++polls) {
        Pause(20);
        saved += QEDA_US_FileSaveNext(board);
    }
    QEDA_US_Stop(board, 1);
    QEDA_US_FileSaveStop();
    QEDA_UnloadDevice(board);
    printf("%u scans saved to %s at %d Hz\n", (unsigned)saved, binary, rate);
    if (saved < wanted) return 1;

    /* The text file: the same name with .txt, the first five scans. */
    snprintf(text, sizeof text, "%s", binary);
    dot = strrchr(text, '.');
    if (dot != NULL && strchr(dot, '/') == NULL) *dot = '\0';
    strncat(text, ".txt", sizeof text - strlen(text) - 1);
    if (QEDA_US_FileConvert(binary, text, 5) == -1) {
        printf("The conversion did not start.\n");
        return 1;
    }
    for (polls = 0; QEDA_US_CheckFileConvert() < 100.0f && polls < MAX_POLLS; ++polls) Pause(20);
    if (QEDA_LastError() != 0) {
        printf("The conversion failed (%d).\n", (int)QEDA_LastError());
        return 1;
    }
    file = fopen(text, "r");
    if (file == NULL) {
        printf("No text file %s.\n", text);
        return 1;
    }
    printf("%s:\n", text);
    while (fgets(line, sizeof line, file) != NULL) fputs(line, stdout);
    fclose(file);
    return 0;
}
