/* An application that links only the library: prints the boards it sees,
 * one "DEVICEID:INSTANCE" per line, as `qeda list` names them. */
#include <qedalib.h>

#include <stdio.h>

int main(void) {
    static QEDA_DevList list;
    unsigned k;

    QEDA_GetAvailDevList(&list);
    for (k = 0; k < list.Count && k < QEDA_MAX_DEVICES; ++k) {
        printf("%04X:%d\n", (unsigned)list.Devices[k].DeviceId, (int)list.Devices[k].Instance);
    }
    return 0;
}
