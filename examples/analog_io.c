/* analog_io: read an analog input, drive an analog output, and read the
 * output back through an input wired to it.
 *
 *   analog_io [OUT_ID OUT_CHANNEL IN_ID IN_CHANNEL]   default: B301 0 B201 0
 *
 * On a rack that wires the output to the input (analog_inputs of the input
 * board naming the output, as examples/analog_loop.toml does) the input
 * follows the output; elsewhere it reads whatever drives it.
 *
 * expect: output 0 of QEDA-LV301 set to 2.500 V
 */
#include <qedalib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static QEDA_HANDLE Open(unsigned deviceId, QEDA_DevInfo *info) {
    QEDA_HANDLE board = QEDA_LoadDevice((uint16_t)deviceId, 0);
    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("No board 0x%04X.\n", deviceId);
        return board;
    }
    memset(info, 0, sizeof *info);
    QEDA_GetDevInfo(board, info);
    return board;
}

int main(int argc, char **argv) {
    unsigned outId = argc > 4 ? (unsigned)strtoul(argv[1], NULL, 16) : 0xB301;
    int outChannel = argc > 4 ? atoi(argv[2]) : 0;
    unsigned inId = argc > 4 ? (unsigned)strtoul(argv[3], NULL, 16) : 0xB201;
    int inChannel = argc > 4 ? atoi(argv[4]) : 0;
    QEDA_DevInfo outInfo, inInfo;
    QEDA_HANDLE out, in;
    float before, after;
    int status = 0;

    out = Open(outId, &outInfo);
    in = Open(inId, &inInfo);
    if (out == (QEDA_HANDLE)(intptr_t)-1 || in == (QEDA_HANDLE)(intptr_t)-1) return 1;
    if (outChannel < 0 || outChannel >= outInfo.AnalogOutputs || inChannel < 0 || inChannel >= inInfo.AnalogInputs) {
        printf("%.20s has %u analog outputs, %.20s %u analog inputs.\n", outInfo.ModelName,
               (unsigned)outInfo.AnalogOutputs, inInfo.ModelName, (unsigned)inInfo.AnalogInputs);
        status = 1;
    } else {
        /* Both in +-10 V. The input range comes from the whole-volt limits. */
        QEDA_AD_SetRange(in, inChannel, -10.0f, 10.0f);
        before = QEDA_AD_GetVolt(in, inChannel);
        printf("input %d of %.20s reads %.3f V (digit %d)\n", inChannel, inInfo.ModelName, before,
               (int)QEDA_AD_GetDigit(in, inChannel));

        QEDA_DA_Out(out, outChannel, 2.5f);
        printf("output %d of %.20s set to %.3f V\n", outChannel, outInfo.ModelName, 2.5);
        after = QEDA_AD_GetVolt(in, inChannel);
        printf("input %d of %.20s now reads %.3f V\n", inChannel, inInfo.ModelName, after);
    }
    QEDA_UnloadDevice(in);
    QEDA_UnloadDevice(out);
    return status;
}
