// A tiny WDM driver for the I/O-manager tests, written against <wdm.h> the
// way a real one is: DriverEntry, AddDevice, dispatch routines, a start-I/O
// routine and cancel routines. What it sees is recorded in TestDriver(), and
// switches there make it misbehave in the ways the verifier must catch.
#pragma once

#include <wdm.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace iotest {

inline constexpr GUID kTestInterface = {0x5A1DE9C3, 0x1F2B, 0x4C3D, {0x9E, 0x8F, 0x70, 0x61, 0x52, 0x43, 0x34, 0x25}};
inline constexpr ULONG kTestTag = MakePoolTag('T', 'e', 's', 't');
inline constexpr const char* kServiceName = "IoTest";

// Output: byte i = 0xA0 + i for the whole output buffer; Information = the
// first input byte (so a test can ask for more than fits).
inline constexpr ULONG kIoctlFill = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Pends; completed by TestDriverState::CompletePending or cancelled.
inline constexpr ULONG kIoctlPend = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Goes through IoStartPacket; the first input ULONG is recorded by StartIo.
inline constexpr ULONG kIoctlQueue = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kIoctlWrite = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr ULONG kIoctlNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_NEITHER, FILE_ANY_ACCESS);
// Input ULONG: a DEVICE_REGISTRY_PROPERTY; output ULONG: its value.
inline constexpr ULONG kIoctlProperty = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input: ULONG offset, ULONG length; output: configuration bytes read
// through IRP_MN_READ_CONFIG sent to the lower device.
inline constexpr ULONG kIoctlReadConfig = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Input ULONG: a Misdeed, committed on this request.
inline constexpr ULONG kIoctlMisbehave = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);

enum class Misdeed : ULONG {
    CompleteTwice,
    CompletePending,
    CompleteWithCancelRoutine,
    ReturnWithoutCompleting,
    ReturnAtDispatchLevel,
    OwnIrpToTheTop,        // an IoAllocateIrp request sent down without a completion routine
    OutOfStackLocations,   // an IoAllocateIrp request one location short
    KeepSystemBuffer,      // completes, keeping the request's system buffer in keptBuffer
    FreeSystemBuffer,      // frees the request's system buffer, then completes
};

// Switches read at the point named.
struct Faults {
    bool keepInitializing = false;     // AddDevice: leave DO_DEVICE_INITIALIZING set
    bool leakPool = false;             // AddDevice: allocate a block that is never freed
    bool keepDeviceAtRemove = false;   // REMOVE: do not detach or delete the device
    bool leakInterfaceName = false;    // REMOVE: do not free the interface name
    bool extraControlDevice = false;   // DriverEntry: create a device nobody deletes
    bool ignoreCleanup = false;        // CLEANUP: leave the file's pending requests alone
    bool referenceFileAtCreate = false;// CREATE: take a file reference that is never dropped
    bool connectAtStart = false;       // START: connect the interrupt and never disconnect
    bool failStart = false;            // START: fail after the lower drivers started
    bool failQueryStop = false;
    bool failQueryRemove = false;
};

struct Event {
    UCHAR major;
    UCHAR minor;
    size_t slot;
    ULONG systemContext = 0;
    POWER_STATE_TYPE powerType = SystemPowerState;
    LONG powerState = 0;
};

struct TestDevice;

struct TestDriverState {
    std::mutex lock;
    std::condition_variable changed;

    // Set before the driver loads.
    Faults faults;
    bool holdStartIo = false;  // StartIo keeps the request current until FinishCurrent

    // Recorded.
    std::vector<std::string> registryPaths;  // one per DriverEntry
    std::vector<size_t> addedSlots;          // AddDevice, by the PDO's UI number
    std::vector<Event> events;               // PnP and power requests, in order
    std::vector<UCHAR> fileRequests;         // CREATE / CLEANUP / CLOSE in order
    std::vector<ULONG> started;              // StartIo: the first input ULONG of each request
    std::vector<std::vector<UCHAR>> inputs;  // kIoctlFill: the input as the driver saw it
    bool sawNullSystemBuffer = false;
    KPROCESSOR_MODE lastRequestorMode = KernelMode;
    PVOID neitherInput = nullptr;
    PVOID neitherOutput = nullptr;
    int unloads = 0;
    std::vector<ULONG> rawResources;         // START: the raw list, as 32-bit words
    std::vector<ULONG> translatedResources;  // START: the translated list

    // Left behind by faults, for the test to clean up.
    PVOID leakedPool = nullptr;
    PDEVICE_OBJECT controlDevice = nullptr;
    PDEVICE_OBJECT keptDevice = nullptr;
    UNICODE_STRING leakedName{};
    PFILE_OBJECT referencedFile = nullptr;
    PKINTERRUPT interrupt = nullptr;
    PIRP ownIrp = nullptr;
    PVOID keptBuffer = nullptr;

    // Requests waiting in the driver (kIoctlPend).
    size_t PendingCount();
    bool WaitPending(size_t count);  // up to 5 s
    // Completes the oldest pending request (not while the test holds locks).
    bool CompletePending(NTSTATUS status, ULONG_PTR information);
    // The oldest pending request (for IoCancelIrp).
    PIRP OldestPending();
    // StartIo with holdStartIo: the current request, and finishing it.
    PIRP CurrentQueued(size_t slot);
    void FinishCurrent(size_t slot, NTSTATUS status);
    bool WaitStarted(size_t count);

    std::vector<Event> EventsOf(UCHAR major);
    void Reset();
};

TestDriverState& TestDriver();

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

}  // namespace iotest
