/* An application that ends while the machine is still up, in one of the
 * ways applications end. Whatever the way, the process must end cleanly:
 * exit status 0, no crash, no bugcheck, no sanitizer report.
 *
 *   exit_client MODE
 *     idle         the library is loaded, nothing is called
 *     listed       the boards are listed, none is held
 *     return       a board is loaded (its interrupt thread runs); main returns
 *     unloaded     a board is loaded and unloaded again; main returns
 *     exit         a board is loaded; main calls exit()
 *     thread-exit  a board is loaded; another thread calls exit() while main
 *                  waits for it
 *     busy-exit    a board is loaded; another thread calls exit() while main
 *                  keeps sending commands to the board
 *     two-boards   boards of both families are loaded; main returns
 */
#include <qedalib.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const QEDA_HANDLE kNoBoard = (QEDA_HANDLE)(intptr_t)-1;

static QEDA_HANDLE Load(uint16_t deviceId) {
    QEDA_HANDLE board = QEDA_LoadDevice(deviceId, 0);
    if (board == kNoBoard) {
        fprintf(stderr, "exit_client: board 0x%04X did not load\n", (unsigned)deviceId);
        exit(2);
    }
    return board;
}

static void* ExitNow(void* unused) {
    (void)unused;
    exit(0);
}

static atomic_int g_Started = 0;

static void* ExitWhileBusy(void* unused) {
    (void)unused;
    while (!atomic_load(&g_Started)) {
    }
    exit(0);
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    static QEDA_DevList list;
    pthread_t thread;

    if (strcmp(mode, "idle") == 0) return 0;
    if (strcmp(mode, "listed") == 0) {
        if (QEDA_GetAvailDevList(&list) != 1 || list.Count == 0) return 2;
        return 0;
    }
    if (strcmp(mode, "return") == 0) {
        Load(0xB101);
        return 0;
    }
    if (strcmp(mode, "unloaded") == 0) {
        QEDA_UnloadDevice(Load(0xB101));
        return 0;
    }
    if (strcmp(mode, "exit") == 0) {
        Load(0xB101);
        exit(0);
    }
    if (strcmp(mode, "thread-exit") == 0) {
        Load(0xB101);
        if (pthread_create(&thread, NULL, ExitNow, NULL) != 0) return 2;
        pthread_join(thread, NULL);  /* never returns: the process ends first */
        return 3;
    }
    if (strcmp(mode, "busy-exit") == 0) {
        QEDA_HANDLE board = Load(0xB101);
        if (pthread_create(&thread, NULL, ExitWhileBusy, NULL) != 0) return 2;
        for (;;) {
            (void)QEDA_DI_GetOne(board, 0);
            atomic_store(&g_Started, 1);
        }
    }
    if (strcmp(mode, "two-boards") == 0) {
        Load(0xB101);
        Load(0xC401);
        return 0;
    }
    fprintf(stderr, "exit_client: unknown mode '%s'\n", mode);
    return 2;
}
