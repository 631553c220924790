/* An application that links only the library: prints the boards it sees,
 * one "DEVICEID:INSTANCE" per line, as `qeda list` names them; with a
 * number N, lists them N times (an application that keeps looking). */
#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    static QEDA_DevList list;
    unsigned k;
    int round, rounds = argc > 1 ? atoi(argv[1]) : 1;

    for (round = 0; round < rounds; ++round) {
        QEDA_GetAvailDevList(&list);
        for (k = 0; k < list.Count && k < QEDA_MAX_DEVICES; ++k) {
            printf("%04X:%d\n", (unsigned)list.Devices[k].DeviceId, (int)list.Devices[k].Instance);
        }
    }
    return 0;
}
