/* A plain C application of the library: lists the boards, then opens the
 * first one listed and describes it. Exits non-zero when the list is empty,
 * out of order or inconsistent with what QEDA_LoadDevice opens. */
#include <qedalib.h>

#include <stdio.h>
#include <string.h>

/* The checks run in one straight line, and the first that fails ends the program: Fail names it on
   stderr and returns the exit status for main to pass on. */
static int Fail(const char* what) {
    fprintf(stderr, "c_client: %s\n", what);
    return 1;
}

int main(void) {
    /* Static storage starts zeroed and keeps the whole list off the stack. */
    static QEDA_DevList list;
    QEDA_DevInfo info;
    QEDA_HANDLE board;
    unsigned k;

    if (QEDA_GetAvailDevList(&list) != 1) return Fail("QEDA_GetAvailDevList did not return 1");
    if (list.Count == 0) return Fail("no boards listed");

    for (k = 0; k < list.Count; ++k) {
        const QEDA_DevInfo* d = &list.Devices[k];
        printf("%-12s 0x%04X instance %d  AI %u AO %u DI %u DO %u CNT %u\n", d->ModelName,
               (unsigned)d->DeviceId, (int)d->Instance, (unsigned)d->AnalogInputs,
               (unsigned)d->AnalogOutputs, (unsigned)d->DigitalInputs,
               (unsigned)d->DigitalOutputs, (unsigned)d->Counters);
        if (k > 0) {
            const QEDA_DevInfo* p = &list.Devices[k - 1];
            if (p->DeviceId > d->DeviceId) return Fail("list not sorted by device ID");
            /* Instances restart at 0 with each new ID: 0xB101, 0xB101, 0xC401 must be numbered 0,
               1, 0. This works only on a sorted list, hence the check before it. */
            if (d->Instance != (p->DeviceId == d->DeviceId ? p->Instance + 1 : 0))
                return Fail("instance numbers do not count boards of one ID");
        } else if (d->Instance != 0) {
            return Fail("first record is not instance 0");
        }
    }

    board = QEDA_LoadDevice(list.Devices[0].DeviceId, 0);
    if (board == (QEDA_HANDLE)(intptr_t)-1) return Fail("QEDA_LoadDevice failed for a listed board");
    /* Cleared first, so a call that fills in nothing cannot pass the comparison by chance. */
    memset(&info, 0, sizeof info);
    QEDA_GetDevInfo(board, &info);
    QEDA_UnloadDevice(board);
    if (info.DeviceId != list.Devices[0].DeviceId ||
        strcmp(info.ModelName, list.Devices[0].ModelName) != 0)
        return Fail("the loaded board is not the one listed first");

    /* Instances count from 0, so even if all the listed boards shared this ID the last would be
       Count - 1. */
    if (QEDA_LoadDevice(list.Devices[0].DeviceId, (int32_t)list.Count) != (QEDA_HANDLE)(intptr_t)-1)
        return Fail("QEDA_LoadDevice opened an instance past the last");
    return 0;
}
