/* sim_sine_readback: play a 1000-point sine on 0xB301's output 0 at 1000
 * points per second and read it back through 0xB201's input 0, which the
 * rack wires to it, every 10 ms for one second of board time.
 *
 *   QEDA_RACK=examples/wired.toml sim_sine_readback
 *
 * Without the wire the input reads whatever else drives it.
 *
 * rack: wired.toml
 * expect: playing at 1000 points/s
 * expect: read back: -5.00 V to 5.00 V, one period in 1000 ms
 */
#include <qedalib.h>
#include <qedasim.h>

#include <math.h>
#include <stdio.h>

#define POINTS 1000
#define STEP_MS 10

int main(void) {
    const double pi = 3.14159265358979323846;
    float table[POINTS];
    float low = 100.0f, high = -100.0f;
    int32_t rate, position, lastPosition = -1, wraps = 0;
    QEDA_HANDLE out = QEDA_LoadDevice(0xB301, 0);
    QEDA_HANDLE in = QEDA_LoadDevice(0xB201, 0);
    int i;

    if (out == (QEDA_HANDLE)(intptr_t)-1 || in == (QEDA_HANDLE)(intptr_t)-1) {
        printf("This needs a 0xB301 and a 0xB201.\n");
        return 1;
    }
    for (i = 0; i < POINTS; ++i) table[i] = (float)(5.0 * sin(2.0 * pi * i / POINTS));
    QEDA_AD_SetRange(in, 0, -10.0f, 10.0f);
    rate = QEDA_WFM_Start(out, 0, table, POINTS, 1000, 0);
    if (rate <= 0) {
        printf("The waveform was refused: %d\n", (int)QEDA_LastError());
        return 1;
    }
    printf("playing at %d points/s\n", (int)rate);

    /* Half a point in, then every 10 ms: each read lands mid-point. */
    QedaSim_AdvanceNs(500000);
    for (i = 0; i <= 1000 / STEP_MS; ++i) {
        const float volts = QEDA_AD_GetVolt(in, 0);
        position = QEDA_WFM_GetCurPos(out, 0);
        if (position < lastPosition) ++wraps;
        lastPosition = position;
        if (volts < low) low = volts;
        if (volts > high) high = volts;
        if (i % 25 == 0) printf("%5d ms  point %4d  %7.3f V\n", i * STEP_MS, (int)position, volts);
        QedaSim_AdvanceNs(STEP_MS * 1000000ull);
    }
    QEDA_WFM_Stop(out, 0);
    printf("read back: %.2f V to %.2f V, one period in %d ms\n", low, high, wraps == 1 ? 1000 * POINTS / (int)rate : 0);
    QEDA_UnloadDevice(in);
    QEDA_UnloadDevice(out);
    return 0;
}
