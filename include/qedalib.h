/* qedalib: the application interface to the QEDA data-acquisition boards.
 *
 * A board is opened by its 16-bit device ID and an instance number (0 for
 * the first board of that ID in enumeration order) and is then named by the
 * handle QEDA_LoadDevice returns. Every function that touches a board sends
 * one command to the qedrix driver and returns either a value the driver
 * stored, the transport's success flag (1 or 0), or 1.
 *
 * A handle of 0 or -1 means "no board": no request is made, writers return 0
 * and readers return 0.
 *
 * This header is plain C so that any language with a C foreign-function
 * interface can use the library; the two records below have fixed layouts
 * that such callers declare byte for byte.
 */
#ifndef QEDALIB_H
#define QEDALIB_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Exports use the caller-cleans convention where the processor has more
 * than one; on x86-64 there is only one. */
#if defined(__i386__)
#define QEDA_CALL __attribute__((cdecl))
#else
#define QEDA_CALL
#endif

#define QEDA_EXPORT __attribute__((visibility("default")))

/* A board handle: the file handle of an opened board. */
typedef void* QEDA_HANDLE;

/* ------------------------------------------------------------------------
 * Library error codes (QEDA_LastError). The driver stores some of them in
 * result variables as well.
 * ------------------------------------------------------------------------ */
#define QEDA_ERR_NONE 0
#define QEDA_ERR_NO_SCAN (-1)              /* rate change without a scan */
#define QEDA_ERR_INVALID_POSITION (-150)   /* channel or counter position */
#define QEDA_ERR_NOT_SUPPORTED (-200)      /* function not on this board */
#define QEDA_ERR_MEMORY (-290)             /* memory or mapping failure */
#define QEDA_ERR_FILE (-300)               /* file cannot be opened or created */
#define QEDA_ERR_INTERRUPT (-310)          /* interrupt connection failure */
#define QEDA_ERR_PID_NOT_ENABLED (-320)
#define QEDA_ERR_ZERO_RATE (-400)          /* a rate of 0 */
#define QEDA_ERR_TABLE_SIZE (-500)         /* a table size out of range */

/* ------------------------------------------------------------------------
 * Device-information record (36 bytes) and device list.
 * ------------------------------------------------------------------------ */

/* Bits of QEDA_DevInfo.FunctionMask. */
#define QEDA_FN_ANALOG_IN 0x01
#define QEDA_FN_ANALOG_OUT 0x02
#define QEDA_FN_DIGITAL_IO 0x04
#define QEDA_FN_COUNTER 0x08
#define QEDA_FN_COUNTER_BOARD 0x10 /* the counter boards 0xB501 and 0xB502 */

typedef struct QEDA_DevInfo {
    uint16_t DeviceId;       /* PCI subsystem ID, e.g. 0xB101 */
    uint8_t Reserved0[2];    /* never written */
    int32_t Instance;        /* among boards of this ID; set by QEDA_GetAvailDevList */
    char ModelName[20];      /* NUL-terminated, e.g. "QEDA-LV101" */
    uint8_t FunctionMask;    /* QEDA_FN_* bits */
    uint8_t AnalogInputs;
    uint8_t AnalogOutputs;
    uint8_t DigitalInputs;
    uint8_t DigitalOutputs;
    uint8_t Counters;
    uint8_t Reserved1[2];    /* never written */
} QEDA_DevInfo;

/* The list has room for QEDA_MAX_DEVICES boards; QEDA_GetAvailDevList stops
 * filling it there. */
#define QEDA_MAX_DEVICES 32

typedef struct QEDA_DevList {
    uint16_t Count;
    uint8_t Reserved[2];
    QEDA_DevInfo Devices[QEDA_MAX_DEVICES]; /* record k at offset 4 + 36 * k */
} QEDA_DevList;

#ifdef __cplusplus
#define QEDA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QEDA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
QEDA_STATIC_ASSERT(sizeof(QEDA_DevInfo) == 36, "device-information record is 36 bytes");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, DeviceId) == 0, "DeviceId at 0");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, Instance) == 4, "Instance at 4");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, ModelName) == 8, "ModelName at 8");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, FunctionMask) == 28, "FunctionMask at 28");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, AnalogInputs) == 29, "AnalogInputs at 29");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, AnalogOutputs) == 30, "AnalogOutputs at 30");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, DigitalInputs) == 31, "DigitalInputs at 31");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, DigitalOutputs) == 32, "DigitalOutputs at 32");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevInfo, Counters) == 33, "Counters at 33");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevList, Count) == 0, "Count at 0");
QEDA_STATIC_ASSERT(offsetof(QEDA_DevList, Devices) == 4, "records start at 4");
QEDA_STATIC_ASSERT(sizeof(QEDA_DevList) == 4 + 36 * QEDA_MAX_DEVICES, "list has no tail padding");
#undef QEDA_STATIC_ASSERT

/* ------------------------------------------------------------------------
 * Boards: open, close, describe, list.
 * ------------------------------------------------------------------------ */

/* Opens instance `instance` of the boards with device ID `deviceId`
 * (instances count in enumeration order). Returns the board handle, or -1
 * when there is no such board. */
QEDA_EXPORT QEDA_HANDLE QEDA_CALL QEDA_LoadDevice(uint16_t deviceId, int32_t instance);

/* Stops the interrupt service of the board and closes the handle. */
QEDA_EXPORT void QEDA_CALL QEDA_UnloadDevice(QEDA_HANDLE board);

/* Fills the device ID, model name, function mask and channel counts of
 * `info`; the instance number is left alone. Always returns 1. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_GetDevInfo(QEDA_HANDLE board, QEDA_DevInfo* info);

/* Describes every board present, sorted by device ID (boards of one ID in
 * enumeration order) with their instance numbers. Always returns 1. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_GetAvailDevList(QEDA_DevList* list);

/* ------------------------------------------------------------------------
 * Errors.
 * ------------------------------------------------------------------------ */

/* The code of the most recent error a library function recorded; 0 until
 * one does. Nothing resets it. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_LastError(void);

/* A text for QEDA_LastError(). For a code without a text the previous text
 * is returned unchanged. The buffer is shared by the whole process. */
QEDA_EXPORT const char* QEDA_CALL QEDA_ErrorString(void);

/* ------------------------------------------------------------------------
 * Raw registers, serial EEPROM and potentiometers.
 * The register functions reach the 32-bit register at base + 4 * index;
 * the base must be one QEDA_GetResources reports and the register must lie
 * inside its range, else nothing is accessed and the transport returns 0.
 * ------------------------------------------------------------------------ */

/* Stores the interrupt vector and up to 5 port and 5 memory bases. Returns
 * the transport result. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_GetResources(QEDA_HANDLE board, uint32_t* irqVector,
                                               uint32_t* portBases, int32_t portCount,
                                               uint32_t* memBases, int32_t memCount);
/* In the board's access mode (ports or memory). */
QEDA_EXPORT int32_t QEDA_CALL QEDA_WriteIoPortDW(QEDA_HANDLE board, uint32_t base, int32_t index,
                                                uint32_t value);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_ReadIoPortDW(QEDA_HANDLE board, uint32_t base, int32_t index);
/* Memory-mapped ranges only. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_WriteMemPortDW(QEDA_HANDLE board, uint32_t base, int32_t index,
                                                 uint32_t value);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_ReadMemPortDW(QEDA_HANDLE board, uint32_t base, int32_t index);

/* One serial-EEPROM word, 0 to 0xFFFF. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_ReadEEPR(QEDA_HANDLE board, int32_t address);
QEDA_EXPORT int32_t QEDA_CALL QEDA_WriteEEPR(QEDA_HANDLE board, int32_t address, int32_t data);
/* One wiper of a calibration potentiometer: group 0-3, wiper 0 or 1, value 0-255. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_Write8402(QEDA_HANDLE board, int32_t group, int32_t wiper,
                                            int32_t value);

/* ------------------------------------------------------------------------
 * Digital I/O. A group is a block of 32 lines: group g holds lines 32g to
 * 32g + 31, bit k of a group value is line 32g + k.
 * ------------------------------------------------------------------------ */

QEDA_EXPORT int32_t QEDA_CALL QEDA_DIO_SetUsage(QEDA_HANDLE board, uint8_t usage);
QEDA_EXPORT uint8_t QEDA_CALL QEDA_DIO_GetUsage(QEDA_HANDLE board);

QEDA_EXPORT int32_t QEDA_CALL QEDA_DI_GetOne(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_DI_GetAll(QEDA_HANDLE board);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_DI_GetAllEx(QEDA_HANDLE board, int32_t group);

/* QEDA_DO_PutOne and QEDA_DO_PutAll always return 1; QEDA_DO_PutAllEx
 * returns the transport result. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_PutOne(QEDA_HANDLE board, int32_t channel, int32_t state);
QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_PutAll(QEDA_HANDLE board, uint32_t value);
QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_PutAllEx(QEDA_HANDLE board, int32_t group, uint32_t value);

/* Read back what the outputs were last set to. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_DO_GetOne(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_DO_GetAll(QEDA_HANDLE board);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_DO_GetAllEx(QEDA_HANDLE board, int32_t group);

/* ------------------------------------------------------------------------
 * Counters, frequency counter, encoders and pulse generator.
 * 8254-type counters: counter n (0-9) of the RK boards that carry counter
 * chips. 32-bit counters and the frequency counter (channels 0 and 1): the
 * LV multifunction and analog boards. Encoders (channels 0-3; channel 4's
 * position is readable) and the pulse generator (channels 0-3): 0xB501.
 * Readers return 0 when no request could be made.
 * ------------------------------------------------------------------------ */

QEDA_EXPORT int32_t QEDA_CALL QEDA_SetCounter(QEDA_HANDLE board, int32_t counter, int32_t rwMode, int32_t mode,
                                              int32_t bcd, uint16_t count);
QEDA_EXPORT int32_t QEDA_CALL QEDA_LoadCount(QEDA_HANDLE board, int32_t counter, uint16_t count);
QEDA_EXPORT uint16_t QEDA_CALL QEDA_ReadCount(QEDA_HANDLE board, int32_t counter);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_ReadCounter32(QEDA_HANDLE board, int32_t counter);
/* 1 when the counter was cleared, 0 otherwise. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_ClearCounter32(QEDA_HANDLE board, int32_t counter);

/* Gate codes 0-3: 5461, 21845, 87381 and 349525 microseconds. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_FC_SelectGate(QEDA_HANDLE board, int32_t channel, int32_t gate);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_FC_GateTime(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_FC_ReadCount(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_FC_ReadFreq(QEDA_HANDLE board, int32_t channel);

QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Config(QEDA_HANDLE board, int32_t channel, int32_t mode, int32_t option);
QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Reset(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Read(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_Load(QEDA_HANDLE board, int32_t channel, int32_t position);
QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_ResetZ(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT int16_t QEDA_CALL QEDA_ENC_ReadZ(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT int32_t QEDA_CALL QEDA_ENC_LoadZ(QEDA_HANDLE board, int32_t channel, int16_t z);

/* Pulse trains from the 10 MHz base clock: `pulses` 0 runs continuously,
 * else that many pulses (at most 65533). The result is the frequency really
 * set; a frequency that is not above 0 makes no request and gives 0.0. */
QEDA_EXPORT double QEDA_CALL QEDA_PG_Start(QEDA_HANDLE board, int32_t channel, double hz, uint16_t pulses);
QEDA_EXPORT double QEDA_CALL QEDA_PG_ChangeFreq(QEDA_HANDLE board, int32_t channel, double hz);
QEDA_EXPORT int32_t QEDA_CALL QEDA_PG_Stop(QEDA_HANDLE board, int32_t channel);
QEDA_EXPORT int32_t QEDA_CALL QEDA_PG_IsActive(QEDA_HANDLE board, int32_t channel);

/* The ten-counter board 0xB502: counters 0-9, mode 0 gated, 1 restarted and
 * 2 free-running (docs/behaviour.md), clock code 0-15 for an internal clock
 * of QEDA_LV502_GetClkFreq(code) Hz or negative for the counter input. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_LV502_SetCounter(QEDA_HANDLE board, int32_t counter, int32_t mode,
                                                    int32_t clockCode);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_LV502_ReadNowCount(QEDA_HANDLE board, int32_t counter);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_LV502_ReadOldCount(QEDA_HANDLE board, int32_t counter);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_LV502_GetGateState(QEDA_HANDLE board, int32_t counter);
QEDA_EXPORT int32_t QEDA_CALL QEDA_LV502_Clear(QEDA_HANDLE board, int32_t counter);
QEDA_EXPORT int32_t QEDA_CALL QEDA_LV502_ClearMulti(QEDA_HANDLE board, uint32_t mask);
QEDA_EXPORT double QEDA_CALL QEDA_LV502_GetClkFreq(int32_t index);

/* ------------------------------------------------------------------------
 * Help pages. Opens a document or web address in the user's default
 * handler: the shell's result (above 32) when it opened it; otherwise the
 * program registered for HTML files is started with the address appended
 * and its start result is returned (above 31 on success), or the registry's
 * error code when the HTML class or its open command is missing (2 when the
 * command names no program). Touches no board and sets no error code.
 * ------------------------------------------------------------------------ */
QEDA_EXPORT int QEDA_CALL QEDA_GotoURL(const char* address, int32_t maximize);

/* ------------------------------------------------------------------------
 * Analog input and output.
 * An input range is chosen from two limits in volts, truncated to whole
 * volts: a high limit of 10, 5 or 2 selects that full scale (2.5 V on the
 * 32-channel 0xB203), any other the smallest (1 V; 1.25 V on 0xB203); a
 * negative low limit makes the range bipolar (RK boards and 0xB203 are
 * always bipolar). Readings of a channel the board does not have, or
 * without a board, are 0 and 0.0.
 * ------------------------------------------------------------------------ */

/* Always returns 1. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_AD_SetRange(QEDA_HANDLE board, int32_t channel, float low, float high);
/* One conversion: the converter's digit (12-bit boards 0..4095, 0xB104
 * 0..16383, 16-bit boards -32768..32767). */
QEDA_EXPORT int16_t QEDA_CALL QEDA_AD_GetDigit(QEDA_HANDLE board, int32_t channel);
/* One conversion in volts, scaled with the channel's range. */
QEDA_EXPORT float QEDA_CALL QEDA_AD_GetVolt(QEDA_HANDLE board, int32_t channel);
/* Does nothing and returns 1, whatever it is passed. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_AD_LimitedScan(QEDA_HANDLE board);

/* Output range in whole volts: a high limit of 10 selects +-10 V, any other
 * +-5 V (0xB301 only). Returns the transport result. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_DA_SetRange(QEDA_HANDLE board, int32_t channel, int32_t low, int32_t high);
/* Drives an output to `volts`, clamped to the channel's range (NaN sends
 * nothing). Always returns 1. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_DA_Out(QEDA_HANDLE board, int32_t channel, float volts);

/* A digit in volts between two limits, without a board: 12-bit and 14-bit
 * digits count up from the low limit, 16-bit digits are two's complement
 * (-32768 is the low limit). */
QEDA_EXPORT float QEDA_CALL QEDA_DigitToVolt(int16_t digit, float low, float high);
QEDA_EXPORT float QEDA_CALL QEDA_Digit14ToVolt(int16_t digit, float low, float high);
QEDA_EXPORT float QEDA_CALL QEDA_Digit16ToVolt(int16_t digit, float low, float high);

/* ------------------------------------------------------------------------
 * Continuous scan. A scan samples a list of up to 32 channels over and
 * over into a ring of `bufferScans` scans that the library reads in place.
 * Scans are numbered from 1; the ring is overwritten cyclically, so a
 * reader that falls more than bufferScans scans behind loses the oldest
 * (QEDA_US_OldestScan says which scan is the oldest still held).
 * Retrieval forms: QEDA_US_DIGITS (int16_t), QEDA_US_VOLTS (float),
 * QEDA_US_VOLTS_DOUBLE (double). A start scan of 0 means scan 1; a
 * negative count asks for the scans before the start. */
#define QEDA_US_DIGITS 0
#define QEDA_US_VOLTS 1
#define QEDA_US_VOLTS_DOUBLE 2

/* Scan rate 0 takes the external clock; mode 1 bursts, 2 paces each
 * sample. Returns the scan rate actually set (0 for the external clock) or
 * a negative error, also recorded (-500 channel count or ring size, -150 a
 * channel outside 0-31, -290 memory, -310 interrupt). */
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_Start(QEDA_HANDLE board, int32_t channels, const int32_t* channelList,
                                            int32_t scanRate, uint32_t bufferScans, int32_t mode);
/* Channel 0 in blocks of scansPerBlock samples, a ring of `blocks` blocks. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_StartEx(QEDA_HANDLE board, int32_t scanRate, int32_t scansPerBlock,
                                              int32_t blocks);
/* Stops; a nonzero `release` also frees the ring. Returns 1. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_Stop(QEDA_HANDLE board, uint8_t release);
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_Resume(QEDA_HANDLE board);
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_SetPauseAtFull(QEDA_HANDLE board, uint8_t flag);
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ResetCount(QEDA_HANDLE board);
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ReleaseBuf(QEDA_HANDLE board);
/* The scan rate actually set, -1 without a scan, -400 for rate 0. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ChangeScanFreq(QEDA_HANDLE board, int32_t scanRate);
QEDA_EXPORT int32_t QEDA_CALL QEDA_US_ChangeSampleFreq(QEDA_HANDLE board, uint32_t sampleRate);
/* Complete scans acquired since the start, a resume or a reset. */
QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_CurCount(QEDA_HANDLE board);
/* The ring in this process (bufferScans x channels samples), or null. */
QEDA_EXPORT int16_t* QEDA_CALL QEDA_US_GetBufPtr(QEDA_HANDLE board);
/* The oldest scan still in the ring: 1 until it wraps, then count - rows +
 * 1; 0 without a scan. */
QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_OldestScan(QEDA_HANDLE board);
/* Samples the board had to drop since the scan started (its FIFO was full). */
QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_Overruns(QEDA_HANDLE board);
/* Scans from `start` into dest (scans x channels); returns the scans delivered. */
QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_RetrvBlock(QEDA_HANDLE board, uint32_t start, int32_t count, void* dest,
                                                  uint32_t form);
/* One channel position of scans from `start`; returns the samples delivered. */
QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_RetrvChannel(QEDA_HANDLE board, int32_t position, uint32_t start,
                                                    int32_t count, void* dest, uint32_t form);
QEDA_EXPORT float QEDA_CALL QEDA_US_RetrvOne(QEDA_HANDLE board, int32_t position, uint32_t scan);
/* The element index of a channel position of a scan in the ring. */
QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_SBPos(QEDA_HANDLE board, int32_t position, uint32_t scan);

/* ------------------------------------------------------------------------
 * Scan files. A running scan is saved into a binary file (an 808-byte
 * header, then the raw samples scan by scan in channel-list order): open it
 * with QEDA_US_FileSaveFirst, append what arrived with QEDA_US_FileSaveNext
 * as often as you like, and close it with QEDA_US_FileSaveStop, which writes
 * the header. One file is saved at a time per process, from one thread.
 *
 * QEDA_US_FileConvert turns such a file into text on a thread of its own
 * (at most scanLimit scans, 0 for all) and returns the thread's handle, or
 * -1; QEDA_US_CheckFileConvert tells its progress in percent (100.0 once it
 * has ended, also after a failure); QEDA_US_CancelFileConvert stops it and
 * returns when it has stopped. One conversion runs at a time.
 * docs/scan-files.md describes both formats.
 * ------------------------------------------------------------------------ */
QEDA_EXPORT int QEDA_CALL QEDA_US_FileSaveFirst(QEDA_HANDLE board, const char* fileName,
                                               int32_t fromFirstScan);
QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_FileSaveNext(QEDA_HANDLE board);
QEDA_EXPORT int QEDA_CALL QEDA_US_FileSaveStop(void);
QEDA_EXPORT intptr_t QEDA_CALL QEDA_US_FileConvert(const char* binaryFile, const char* textFile,
                                                  uint32_t scanLimit);
QEDA_EXPORT float QEDA_CALL QEDA_US_CheckFileConvert(void);
QEDA_EXPORT void QEDA_CALL QEDA_US_CancelFileConvert(void);

/* ------------------------------------------------------------------------
 * Waveforms (0xB301, output channels 0 and 1). QEDA_WFM_Start plays a table
 * of 2 to 4096 voltages at `rate` points per second, `loops` times (0 or
 * less: endless), and returns the rate the board's divisors make (10 MHz /
 * divisor), or -1 with QEDA_LastError -500 (table size) or -400 (rate 0).
 * Voltages outside the channel's range play as its end. The driver's
 * refusals come back as the result and as QEDA_LastError: -200 on another
 * board, -150 on another channel, -400 for a rate above 10 MHz. After the
 * last loop the channel holds the last point.
 * ------------------------------------------------------------------------ */
QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_Start(QEDA_HANDLE board, int32_t channel, const float* volts,
                                            uint32_t count, uint32_t rate, int32_t loops);
QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_Stop(QEDA_HANDLE board, int32_t channel);
/* Restarts the channel at point 0 at the new rate; returns the rate set. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_RateChange(QEDA_HANDLE board, int32_t channel, uint32_t rate);
/* The point playing now (0..4095). */
QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_GetCurPos(QEDA_HANDLE board, int32_t channel);
/* Loops completed (finite playback); endless playback counts the board's
 * 16-bit loop counter down and reports 0xFFFF - counter - 1. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_WFM_GetCurLoops(QEDA_HANDLE board, int32_t channel);

/* ------------------------------------------------------------------------
 * Input interrupts (0xB434). Channel k (0-15) watches base input line k;
 * modes: 0 both edges, 1 rising, 2 falling, 3 high level, 4 low level.
 * QEDA_INT_SetIntChan stops a running service before it changes a channel
 * (start it again with QEDA_INT_Start). The handler is delivered on the
 * process's interrupt thread: mode 0 posts `message` to the window `target`
 * with wParam 0 and lParam the user value, mode 1 sets the event `target`,
 * mode 2 calls the QEDA_INT_HANDLER `target` with the user value; target 0
 * delivers nothing. One event serves every board of the process, and
 * interrupts that come before the thread has delivered the last one merge
 * into one delivery. QEDA_INT_Start returns a negative code on failure
 * (also recorded for QEDA_LastError). QEDA_GetTerminal returns the module
 * code of slot 0 or 1.
 * ------------------------------------------------------------------------ */
typedef void (*QEDA_INT_HANDLER)(int32_t userValue);
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_SetHandler(QEDA_HANDLE board, int32_t mode, uintptr_t target,
                                                 uint32_t message, int32_t userValue);
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_SetIntChan(QEDA_HANDLE board, int32_t channel, int32_t enable,
                                                 int32_t mode);
/* Null result pointers are allowed: that value is not stored. */
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_GetIntChan(QEDA_HANDLE board, int32_t channel, int32_t* enable,
                                                 int32_t* mode);
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_GetIntState(QEDA_HANDLE board);
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_Start(QEDA_HANDLE board);
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_Stop(QEDA_HANDLE board);
QEDA_EXPORT int32_t QEDA_CALL QEDA_INT_Clear(QEDA_HANDLE board);
QEDA_EXPORT int32_t QEDA_CALL QEDA_GetTerminal(QEDA_HANDLE board, int32_t slot);
QEDA_EXPORT int32_t QEDA_CALL QEDA_GetFilterMode(QEDA_HANDLE board);
QEDA_EXPORT int32_t QEDA_CALL QEDA_SetFilterMode(QEDA_HANDLE board, int32_t filter);
/* The interrupts the board has served since QEDA_INT_Start (0 while the
 * service is stopped). More than the deliveries received means some were
 * merged. */
QEDA_EXPORT uint32_t QEDA_CALL QEDA_INT_ServedCount(QEDA_HANDLE board);

#ifdef __cplusplus
}
#endif

#endif /* QEDALIB_H */
