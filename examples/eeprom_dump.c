/* eeprom_dump: the words of a board's serial EEPROM, eight to a row.
 *
 *   eeprom_dump [DEVICE_ID [INSTANCE [WORDS]]]     default: C401 0 64
 *
 * Every board's EEPROM holds at least 64 words; boards with the 0x9030 PCI
 * interface hold 256.
 *
 * expect:  48: FFFF FFFF FFFE
 */
#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    unsigned deviceId = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 16) : 0xC401;
    int instance = argc > 2 ? atoi(argv[2]) : 0;
    int words = argc > 3 ? atoi(argv[3]) : 64;
    QEDA_HANDLE board;
    int address;

    if (words < 1 || words > 256) {
        printf("WORDS must be 1 to 256.\n");
        return 2;
    }
    board = QEDA_LoadDevice((uint16_t)deviceId, instance);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0x%04X instance %d.\n", deviceId, instance);
        return 1;
    }
    for (address = 0; address < words; ++address) {
        if (address % 8 == 0) printf("%s%3d:", address == 0 ? "" : "\n", address);
        printf(" %04X", (unsigned)(QEDA_ReadEEPR(board, address) & 0xFFFF));
    }
    printf("\n");
    QEDA_UnloadDevice(board);
    return 0;
}
