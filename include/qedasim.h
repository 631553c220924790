/* The physical side of the simulated machine: virtual time, the signals on
 * the boards' inputs and what their outputs drive, and the model faults the
 * boards recorded. Exported with C linkage by the machine library
 * (qedamachine), never by qedalib; tests of applications, the tool and the
 * Python package use it, the driver and the library never do.
 *
 * Slots are the boards' 0-based positions in the rack. Channel and line
 * numbers are as applications number them; digital levels are as an
 * application reads them (1 = on), whatever the board's polarity.
 *
 * Every function works on the machine running in the process (the default
 * machine an application boots on its first device access, or a test's
 * rig). Without one: NowNs answers 0, GetAnalogOutput NaN, ModelFaults 0
 * and the others -1.
 */
#ifndef QEDASIM_H
#define QEDASIM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Virtual nanoseconds since the machine booted. */
uint64_t QedaSim_NowNs(void);

/* Stepped clock only: moves virtual time on by ns and returns after every
 * board event, interrupt routine and deferred routine due in the interval
 * has run at its instant; 0. A paced clock (or no machine): -1. */
int32_t QedaSim_AdvanceNs(uint64_t ns);

/* Puts a constant voltage on an analog input; 0, or -1 when the board has
 * no such input. */
int32_t QedaSim_SetAnalogInput(int32_t slot, int32_t channel, double volts);

/* The volts an analog output drives now; NaN when the board has no such
 * output. */
double QedaSim_GetAnalogOutput(int32_t slot, int32_t channel);

/* The changes of an analog output since boot, oldest first: the last
 * `capacity` of them are stored as (seconds since boot, volts) pairs and
 * their number returned. With null arrays or a capacity of 0 the number of
 * changes recorded is returned. -1: the board has no such output. */
int32_t QedaSim_OutputHistory(int32_t slot, int32_t channel, double* seconds, double* volts,
                              int32_t capacity);

/* Holds a digital input line at level 0 or 1; 0, or -1 when the board has
 * no such input line or the level is neither. */
int32_t QedaSim_SetInputLine(int32_t slot, int32_t line, int32_t level);

/* The level the board drives on a digital output line: 0, 1, or -1 when it
 * has no such line. */
int32_t QedaSim_GetOutputLine(int32_t slot, int32_t line);

/* The number of model faults the boards recorded (register accesses their
 * maps do not take); their descriptions, one a line, are copied into text
 * (at most size bytes, always terminated when size > 0). */
int32_t QedaSim_ModelFaults(char* text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QEDASIM_H */
