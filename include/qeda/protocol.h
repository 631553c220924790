// The command protocol between qedalib and qedrix.
//
// Every operation on a board travels as one command packet on one device
// I/O control code. Slot 0 holds the command code, slot k argument k.
// Results never come back in the output buffer: some arguments are addresses
// in the caller's process, and the driver stores its results through them.
// This header is shared by the driver and the library; it holds only
// constants and the packet geometry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qeda {

// Device type 0x22 (unknown), function 0x800, buffered, any access.
inline constexpr uint32_t kIoctlCommand = 0x222000;

// Packet geometry. The library always sends kPacketBytes; the 64-bit driver
// reads 8-byte slots, a driver for a 32-bit system reads 4-byte slots.
inline constexpr size_t kPacketBytes = 100;
inline constexpr size_t kWideSlotBytes = 8;
inline constexpr size_t kNarrowSlotBytes = 4;
// The driver never reads an argument beyond slot 6.
inline constexpr size_t kMaxArgumentSlot = 6;

// Status values the driver stores through a caller's status address (and the
// library records). Requests themselves complete with an NTSTATUS.
inline constexpr int32_t kErrNoScan = -1;            // rate change without a scan
inline constexpr int32_t kErrInvalidPosition = -150; // counter or channel position
inline constexpr int32_t kErrNotSupported = -200;    // function not on this board
inline constexpr int32_t kErrMemory = -290;          // memory or mapping failure
inline constexpr int32_t kErrFile = -300;            // file open/create (library)
inline constexpr int32_t kErrInterrupt = -310;       // interrupt connection failure
inline constexpr int32_t kErrPidNotEnabled = -320;
inline constexpr int32_t kErrZeroRate = -400;
inline constexpr int32_t kErrTableSize = -500;

// The device interface class every board's interface is registered under:
// {2F1255C4-7EB8-11D4-8322-00E04CDDCCE1}.
struct InterfaceGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
inline constexpr InterfaceGuid kInterfaceClass = {
    0x2F1255C4, 0x7EB8, 0x11D4, {0x83, 0x22, 0x00, 0xE0, 0x4C, 0xDD, 0xCC, 0xE1}};

// Command codes, by decimal code. Codes absent here are unknown commands.
enum Command : int32_t {
    kCmdGetDeviceId = 0,
    kCmdNop = 1,
    kCmdWriteEeprom = 3,
    kCmdWritePot = 4,
    kCmdReadEeprom = 5,
    kCmdAdSetRange = 10,
    kCmdAdGetRange = 15,
    kCmdAdReadSample = 20,
    kCmdNop30 = 30,
    kCmdScanSetPerIrq = 45,
    kCmdScanSetPauseAtFull = 46,
    kCmdScanResume = 47,
    kCmdScanSetup = 49,
    kCmdScanStart = 50,
    kCmdScanChangeRate = 53,
    kCmdScanResetCount = 56,
    kCmdScanStop = 60,
    kCmdScanSetMaxRate = 65,
    kCmdScanGetBuffer = 70,
    kCmdScanRelease = 80,
    kCmdScanGetCount = 90,
    kCmdScanGetOverruns = 91,  // samples the board's FIFO dropped since the scan started
    kCmdScanGetConfig = 100,
    kCmdPidSetParams = 102,
    kCmdPidEnable = 104,
    kCmdPidDisable = 106,
    kCmdDioSetUsage = 190,
    kCmdDioGetUsage = 191,
    kCmdDiGetOne = 200,
    kCmdDiGetAll = 201,
    kCmdDiGetGroup = 202,
    kCmdDoPutOne = 210,
    kCmdDoPutAll = 211,
    kCmdDoPutGroup = 212,
    kCmdDoReadBack = 215,
    kCmdDaOut = 220,
    kCmdDaSetRange = 223,
    kCmdDaGetRange = 225,
    kCmdWfmStart = 230,
    kCmdWfmNop = 232,
    kCmdWfmRateChange = 234,
    kCmdWfmGetPosition = 236,
    kCmdWfmGetLoops = 238,
    kCmdWfmStop = 240,
    kCmdWfmArm = 250,
    kCmdWfmStartArmed = 260,
    kCmdCounterConfig = 340,
    kCmdCounterLoad = 350,
    kCmdCounterRead = 360,
    kCmdCounter32Read = 370,
    kCmdCounter32Clear = 380,
    kCmdFcSelectGate = 390,
    kCmdFcGateTime = 391,
    kCmdFcReadCount = 400,
    kCmdFcReadFreq = 401,
    kCmdEncConfig = 430,
    kCmdEncReset = 440,
    kCmdEncRead = 450,
    kCmdEncLoad = 460,
    kCmdEncResetZ = 470,
    kCmdEncReadZ = 480,
    kCmdEncLoadZ = 490,
    kCmdGetResources = 501,
    kCmdWritePortDw = 502,
    kCmdReadPortDw = 503,
    kCmdWriteMemDw = 504,
    kCmdReadMemDw = 507,
    kCmdPgGetClock = 530,
    kCmdPgStart = 540,
    kCmdPgChangeFreq = 550,
    kCmdPgStop = 560,
    kCmdPgIsActive = 570,
    kCmdMcSetCounter = 610,
    kCmdMcReadNowCount = 620,
    kCmdMcReadOldCount = 630,
    kCmdMcGetGateState = 640,
    kCmdMcClear = 650,
    kCmdMcClearMulti = 660,
    kCmdGetModuleCode = 700,
    kCmdIntStart = 701,
    kCmdIntPrepare = 702,
    kCmdIntStop = 703,
    kCmdIntClear = 704,
    kCmdIntSetChannel = 705,
    kCmdIntGetChannel = 706,
    kCmdIntGetState = 707,
    kCmdIntRegisterEvent = 708,
    kCmdSetFilterMode = 710,
    kCmdGetFilterMode = 711,
    kCmdIntServedCount = 712,  // interrupts served since the service started
    kCmdDioLocations = 1500,
    kCmdLocationNumber = 5010,
    kCmdCountDioModules = 5011,
};

inline constexpr int32_t kAllCommands[] = {
    kCmdGetDeviceId, kCmdNop, kCmdWriteEeprom, kCmdWritePot, kCmdReadEeprom,
    kCmdAdSetRange, kCmdAdGetRange, kCmdAdReadSample, kCmdNop30,
    kCmdScanSetPerIrq, kCmdScanSetPauseAtFull, kCmdScanResume, kCmdScanSetup,
    kCmdScanStart, kCmdScanChangeRate, kCmdScanResetCount, kCmdScanStop,
    kCmdScanSetMaxRate, kCmdScanGetBuffer, kCmdScanRelease, kCmdScanGetCount, kCmdScanGetOverruns,
    kCmdScanGetConfig, kCmdPidSetParams, kCmdPidEnable, kCmdPidDisable,
    kCmdDioSetUsage, kCmdDioGetUsage, kCmdDiGetOne, kCmdDiGetAll, kCmdDiGetGroup,
    kCmdDoPutOne, kCmdDoPutAll, kCmdDoPutGroup, kCmdDoReadBack, kCmdDaOut,
    kCmdDaSetRange, kCmdDaGetRange, kCmdWfmStart, kCmdWfmNop, kCmdWfmRateChange,
    kCmdWfmGetPosition, kCmdWfmGetLoops, kCmdWfmStop, kCmdWfmArm,
    kCmdWfmStartArmed, kCmdCounterConfig, kCmdCounterLoad, kCmdCounterRead,
    kCmdCounter32Read, kCmdCounter32Clear, kCmdFcSelectGate, kCmdFcGateTime,
    kCmdFcReadCount, kCmdFcReadFreq, kCmdEncConfig, kCmdEncReset, kCmdEncRead,
    kCmdEncLoad, kCmdEncResetZ, kCmdEncReadZ, kCmdEncLoadZ, kCmdGetResources,
    kCmdWritePortDw, kCmdReadPortDw, kCmdWriteMemDw, kCmdReadMemDw,
    kCmdPgGetClock, kCmdPgStart, kCmdPgChangeFreq, kCmdPgStop, kCmdPgIsActive,
    kCmdMcSetCounter, kCmdMcReadNowCount, kCmdMcReadOldCount,
    kCmdMcGetGateState, kCmdMcClear, kCmdMcClearMulti, kCmdGetModuleCode,
    kCmdIntStart, kCmdIntPrepare, kCmdIntStop, kCmdIntClear, kCmdIntSetChannel,
    kCmdIntGetChannel, kCmdIntGetState, kCmdIntRegisterEvent, kCmdSetFilterMode,
    kCmdGetFilterMode, kCmdDioLocations, kCmdLocationNumber, kCmdCountDioModules,
    kCmdIntServedCount,
};
static_assert(sizeof(kAllCommands) / sizeof(kAllCommands[0]) == 93, "the protocol has 93 commands");

}  // namespace qeda
