/* sim_pid_loop: a PI loop in the driver holds a plant at 5 V. 0xB101's
 * output 0 drives its input 0 through a 10 ms lag (the rack's wiring); a
 * 1 kHz scan of input 0 runs the loop on every interrupt.
 *
 *   QEDA_RACK=examples/wired.toml sim_pid_loop
 *
 * Units: setpoint and limits in volts, Kp in volts per volt, Td and Ti in
 * milliseconds.
 *
 * rack: wired.toml
 * expect: input 0 held at 5.00 V
 */
#include <qedalib.h>
#include <qedasim.h>

#include <stdio.h>

int main(void) {
    QEDA_PidLoopSettings loop = {0};
    const int32_t channels[1] = {0};
    QEDA_HANDLE board = QEDA_LoadDevice(0xB101, 0);
    float measured = 0.0f;
    int step;

    if (board == (QEDA_HANDLE)(intptr_t)-1) {
        printf("This needs a 0xB101.\n");
        return 1;
    }
    loop.Setpoint = 5.0f;
    loop.OutMax = 10.0f;
    loop.OutMin = -10.0f;
    loop.Kp = 1.0f;
    loop.Td = 0.0f;
    loop.Ti = 20.0f; /* ms */
    loop.SetpointChannel = -1;
    loop.FeedbackChannel = 0;
    loop.OutChannel = 0;
    QEDA_AD_SetRange(board, 0, -10.0f, 10.0f);
    if (!QEDA_PID_Enable(board) || !QEDA_PID_SetParams(board, 1, &loop)) {
        printf("The PID loop was refused: %d\n", (int)QEDA_LastError());
        return 1;
    }
    if (QEDA_US_Start(board, 1, channels, 1000, 1000, 1) != 1000) {
        printf("The scan did not start: %d\n", (int)QEDA_LastError());
        return 1;
    }
    for (step = 1; step <= 10; ++step) {
        QedaSim_AdvanceNs(50000000ull);
        measured = QEDA_US_RetrvOne(board, 0, QEDA_US_CurCount(board));
        printf("%4d ms  input %6.3f V  output %6.3f V\n", step * 50, measured, QedaSim_GetAnalogOutput(0, 0));
    }
    QEDA_US_Stop(board, 1);
    QEDA_PID_Disable(board);
    if (measured > 4.98f && measured < 5.02f)
        printf("input 0 held at %.2f V\n", measured);
    else
        printf("input 0 at %.2f V: is it wired to output 0 (examples/wired.toml)?\n", measured);
    QEDA_UnloadDevice(board);
    return 0;
}
