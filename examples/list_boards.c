/* list_boards: every board the library finds, with its channel counts.
 *
 *   list_boards
 *
 * expect: QEDA-LV101
 */
#include <qedalib.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    /* About 1 KiB: static rather than on the stack. Zeroed, as the library
     * writes only the fields it knows. */
    static QEDA_DevList list;
    unsigned k;

    memset(&list, 0, sizeof list);
    QEDA_GetAvailDevList(&list);
    if (list.Count == 0) {
        printf("No boards found.\n");
        return 1;
    }

    printf("%-12s %-9s %-8s %3s %3s %3s %3s %3s\n", "MODEL", "DEVICE ID", "INSTANCE", "AI", "AO", "DI",
           "DO", "CNT");
    for (k = 0; k < list.Count && k < QEDA_MAX_DEVICES; ++k) {
        const QEDA_DevInfo *d = &list.Devices[k];
        printf("%-12.20s 0x%04X    %-8d %3u %3u %3u %3u %3u\n", d->ModelName, (unsigned)d->DeviceId,
               (int)d->Instance, (unsigned)d->AnalogInputs, (unsigned)d->AnalogOutputs,
               (unsigned)d->DigitalInputs, (unsigned)d->DigitalOutputs, (unsigned)d->Counters);
    }
    return 0;
}
