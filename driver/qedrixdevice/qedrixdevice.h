// QedrixDevice: the driver's one device class, one instance per board,
// living in the extension of the board's functional device object from
// AddDevice until removal. It holds the board's identification, its register
// windows, the locks that serialise register sequences and the shadows and
// state blocks of the board functions.
//
// The class is split by role across driver/qedrixdevice/ (record and
// lifecycle, start-up, dispatcher, registers, serial EEPROM and
// potentiometers) and the board-function sources in driver/ (one per
// function). Fields are public: every board-function source works on the
// record directly, the way the handlers are described.
#pragma once

#include <kdriver.h>

#include <cstdint>

#include "command_packet.h"

// Pool tag of every block the driver allocates: "New " in memory order.
inline constexpr ULONG kQedrixPoolTag = 0x2077654E;

// The device interface class of every board.
extern const GUID kQedrixInterfaceClass;

// The driver's one trace channel, "Qedrix" (qedrix.cpp).
extern KTrace g_Trace;

struct PidBlock;  // PID loop state (pid.cpp)

// Continuous-scan state, one per device while a scan is set up (m_Scan).
// Allocated from non-paged pool by the scan set-up commands; freed only by
// ReleaseScan (scan_setup.cpp).
struct ScanRecord {
    int16_t* Samples;       // the ring: Rows x ChannelCount samples, non-paged
    uint64_t UserView;      // the ring's address in the process that set it up; 0 when not mapped
    PMDL Mapping;           // describes the ring for the user view; null when not mapped
    int32_t ChannelCount;   // C
    int32_t Channels[32];   // scan order, entries 0 .. C-1
    uint32_t SampleCount;   // samples stored since set-up, resume or reset
    int32_t IrqCount;       // interrupts taken since set-up or resume
    uint32_t Rows;          // R, scans the ring holds
    int32_t PerIrq;         // samples per interrupt in modes 2 and 3 (LV family)
    int32_t Mode;           // acquisition mode 1, 2 or 3
    uint8_t ClockSource;    // 2 internal pacer, 4 external clock
    uint32_t ScanRate;      // Hz, of the last start
    // The process that holds UserView (referenced while mapped). A view can
    // only be removed in its own process; a release from any other process
    // parks the record on m_ParkedScans until the owner comes by.
    PEPROCESS Owner;
    ScanRecord* ParkedNext;
};

// The scan lock: keeps the commands and closes that read the scan record
// (m_Scan) out of the way of those that replace or free it. Requests of any
// thread of any handle reach the handlers at once, so without it a thread
// could read a record that another thread's release had just freed. A
// synchronization event that one thread takes at a time: PASSIVE_LEVEL
// only, and never taken by the interrupt routine or a deferred routine. The
// routine keeps to the interrupt's own lock; a record is freed only with
// the routine disconnected and seen finished. Taken before m_PidLock and
// m_RegLock, never under them.
class ScanLock {
public:
    ScanLock() : m_Free(SynchronizationEvent, TRUE) {}
    void Lock() { m_Free.Wait(); }
    void Unlock() { m_Free.Set(); }
    // The event a waiting thread waits on.
    const void* WaitObject() { return m_Free.Get(); }

private:
    KEvent m_Free;
};

using ScanLockGuard = KLockGuard<ScanLock>;

// Scan clock sources (ScanRecord::ClockSource).
inline constexpr uint8_t kScanClockInternal = 2;
inline constexpr uint8_t kScanClockExternal = 4;

// One registered interrupt event: a counted reference to the event object
// behind a handle that a process passed with command 708.
struct IntEventRecord {
    IntEventRecord* next;
    PKEVENT event;
    PFILE_OBJECT owner;  // the handle that registered it
};

// The registered events of a board: a singly linked list with its own lock,
// appended at its tail (a registration never walks the list).
struct IntStateList {
    IntEventRecord* head = nullptr;
    IntEventRecord* tail = nullptr;  // the last record; null when the list is empty
    mutable KSpinLock lock;
};

class QedrixDevice : public KPnpDevice {
public:
    QedrixDevice(PDEVICE_OBJECT pdo, ULONG unit);
    ~QedrixDevice() override;

    // Request handlers (overrides of the framework's virtual slots).
    NTSTATUS Create(KIrp I) override;
    NTSTATUS Close(KIrp I) override;
    NTSTATUS DeviceControl(KIrp I) override;
    NTSTATUS CleanUp(KIrp I) override;
    NTSTATUS SystemControl(KIrp I) override;
    void StartIo(KIrp I) override;
    NTSTATUS OnStartDevice(KIrp I) override;
    NTSTATUS OnStopDevice(KIrp I) override;
    NTSTATUS OnRemoveDevice(KIrp I) override;
    NTSTATUS DefaultPnp(KIrp I) override;
    NTSTATUS DefaultPower(KIrp I) override;

    // ---- Register access (registers.cpp). No primitive takes a lock.
    uint8_t ReadReg8(uint64_t address) const;
    uint16_t ReadReg16(uint64_t address) const;
    uint32_t ReadReg32(uint64_t address) const;
    void WriteReg8(uint64_t address, uint8_t value) const;
    void WriteReg16(uint64_t address, uint16_t value) const;
    void WriteReg32(uint64_t address, uint32_t value) const;
    // `count` ReadReg16 cycles at one register (a FIFO drained), stored in order.
    void ReadRegBuffer16(uint64_t address, uint16_t* buffer, uint32_t count) const;
    // Register window k + offset.
    uint64_t Reg(unsigned window, uint32_t offset) const { return m_Window[window] + offset; }

    // ---- Start-up (startup.cpp). StartBoard is the whole start-up on a
    // resource list (null on a wake: the old windows stay).
    NTSTATUS StartBoard(PCM_RESOURCE_LIST resources);
    NTSTATUS ResourceWalk(PCM_RESOURCE_LIST resources);
    void InitializeBoard();  // board_init.cpp: register clears, masks, per-model set-up

    // ---- Serial EEPROM and potentiometers (serial.cpp). Each transfer takes
    // m_RegLock itself: never call these with it held.
    uint16_t ReadEepromWord(uint8_t address);
    void WriteEepromWord(uint8_t address, uint16_t data);
    void WritePot(uint32_t group, uint32_t wiper, uint32_t value);
    void WriteDaCalPot(uint32_t channel, uint32_t wiper, uint32_t value);
    void LoadPotPairA(uint32_t which);
    void LoadPotPairB(uint32_t pair);
    void LoadDaCalibration(uint32_t channel, uint32_t set);

    // ---- Routines of the board functions that other parts call.
    void WriteDoGroup(uint32_t group, uint32_t value);                     // digital_io.cpp
    void WriteDaChannel(uint32_t channel, uint32_t value);                 // analog_output.cpp
    void WriteDaRangeBits();                                               // analog_output.cpp
    uint32_t ProgramBurstPacer(uint32_t channels, uint32_t rate, bool burst);  // scan_control.cpp: the actual rate
    void SetAcqInterrupt(bool on);                                         // scan_control.cpp

    // ---- Scan buffer (scan_setup.cpp). PASSIVE_LEVEL, m_ScanLock held.
    // Unmaps the user view (when this is its process), frees the ring and
    // the record, m_Scan <- null.
    void ReleaseScan();
    // Maps the ring of a record not yet in m_Scan into the current process;
    // false on failure (nothing mapped).
    bool MapScanBuffer(ScanRecord& scan);
    void UnmapScanBuffer();
    // Frees the parked records whose view belongs to the current process.
    void ReleaseParkedScans();

    // ---- Acquisition ownership (lifecycle.cpp).
    //
    // Acquisition state belongs to the handle whose request set it up. A
    // close tears down only what its own handle set up; the last close of
    // the board tears down everything; an open turns the PID loops off only
    // when no other handle holds them. Handles are told apart by their
    // FILE_OBJECT: a handler finds the one of its request in packet.File().
    //
    // A handler that sets state up records its owner, under whatever lock
    // guards the state, for instance in the scan set-up:
    //
    //     dev.m_Scan = scan;
    //     dev.SetScanOwner(packet.File());
    //
    // and one that tears it down on request clears it the same way
    // (SetScanOwner(nullptr)). Interrupt-event registrations carry their
    // owner in the record (RegisterIntEvent). State with no owner recorded
    // lasts until the last close. The owner fields are read by closes of
    // other handles at any time, so they are only touched through these
    // helpers (whole-word atomic accesses); opens and closes of any handle
    // may clear m_PidEnabled at any time, so it too is written and read
    // with atomic accesses (std::atomic_ref).
    void SetScanOwner(PFILE_OBJECT file);          // the scan in m_Scan
    void SetPidOwner(PFILE_OBJECT file);           // the PID loops (m_PidEnabled, m_Pid)
    void SetIntServiceOwner(PFILE_OBJECT file);    // the interrupt service (m_Interrupt connected)
    PFILE_OBJECT ScanOwner() const;
    PFILE_OBJECT PidOwner() const;
    PFILE_OBJECT IntServiceOwner() const;
    // True when `file` set up anything the board still runs: its scan, its
    // PID loops, its interrupt service or an event registration.
    bool OwnsAcquisition(PFILE_OBJECT file) const;
    // True when a handle other than `file` holds the PID loops.
    bool PidHeldByOther(PFILE_OBJECT file) const;
    // Tears down what `file` set up; with null, everything (the last close).
    // PASSIVE_LEVEL, no lock held.
    void ReleaseAcquisition(PFILE_OBJECT file);

    // ---- Interrupt events (int_events.cpp).
    // Registers the event behind `event` (a handle of the requesting
    // process) for the handle `owner`.
    void RegisterIntEvent(HANDLE event, PFILE_OBJECT owner);
    void SignalIntEvents();
    // Drops the registrations of `owner`; with null, every registration.
    void DropIntEvents(PFILE_OBJECT owner = nullptr);
    bool HasIntEvents(PFILE_OBJECT owner) const;
    static void IntEventDpc(PKDPC dpc, PVOID context, PVOID, PVOID);

    // ---- Dispatcher (dispatcher.cpp).
    static void CancelQueuedIrp(PDEVICE_OBJECT fdo, PIRP irp);
    // Finishes a request that start-I/O owns: next request started, then
    // completed with `status` and information 0.
    void FinishQueuedIrp(KIrp I, NTSTATUS status);

    // ---- Record (declaration order is the record's order).
    ULONG m_Unit;
    KPnpLowerDevice m_Lower;
    KPciConfiguration m_Pci;
    uint8_t m_IrqLevel;
    uint32_t m_IrqVector;
    uint8_t m_UseMemory;
    uint64_t m_PortBase[5];
    uint32_t m_PortLength[5];
    uint64_t m_MemBase[5];
    uint32_t m_MemLength[5];
    KInterrupt m_Interrupt;
    KDPC m_EventDpc;
    ScanRecord* m_Scan;
    IntStateList m_IntStateList;
    KSpinLock m_QueueLock;
    uint16_t m_DeviceId;
    uint16_t m_FcGate;
    uint16_t m_BridgeId;
    uint16_t m_Revision;
    uint8_t m_Minver;
    uint8_t m_AdRange[32];
    uint8_t m_DioUsage;
    uint16_t m_AdMask;
    volatile uint8_t m_IsrActive;
    uint32_t m_DoShadow[2];
    uint32_t m_MaxSampleRate;
    uint8_t m_PidEnabled;
    PidBlock* m_Pid;
    uint16_t m_CounterCtrl[10];
    uint32_t m_EncConfig;
    uint32_t m_PgControl;
    uint32_t m_EncCountMode;
    uint32_t m_McModeA;
    uint32_t m_McModeB;
    uint32_t m_McClockEnable;
    uint32_t m_McClockCode[3];
    uint8_t m_DaCtl[4];
    uint8_t m_WfmMemCtl[4];
    uint8_t m_WfmClkCtl[4];
    uint32_t m_DaRange[8];
    uint32_t m_DioModule[2];
    uint32_t m_WfmLoops[2];
    uint8_t m_PauseAtFull;
    KSpinLock m_RegLock;
    uint64_t m_SerialCtl;
    uint64_t m_Window[5];
    PCM_RESOURCE_LIST m_StartResources;
    // Not part of the board's state proper: scan records released outside
    // the process that maps their ring (see ScanRecord::Owner).
    ScanRecord* m_ParkedScans;
    // Who set up what (see the ownership helpers), and the handles open on
    // the board (opens minus closes).
    PFILE_OBJECT m_ScanOwner;
    PFILE_OBJECT m_PidOwner;
    PFILE_OBJECT m_IntServiceOwner;
    LONG m_OpenHandles;

    // ---- Added by the board-function helpers (one line each, see their
    // reports).
    void StopPacer();  // scan_control.cpp
    // Counter-chip routines (counter_chip.cpp), shared by the counter commands and the RK pacer; no lock taken.
    void LoadCount16(uint64_t counter, uint16_t count) const;
    void ProgramCounter(uint64_t control, uint64_t counter, uint32_t select, uint32_t rwMode, uint32_t mode,
                        uint32_t bcd, uint16_t count) const;
    void ParkCounter(uint64_t control, uint64_t counter, uint32_t select) const;
    // The frequency-counter gate time of a channel in microseconds (counters.cpp).
    uint32_t FcGateTime(uint32_t channel) const;
    // Analog-input converter routines (analog_input.cpp), also used by the
    // scan; the caller holds m_RegLock. ReadAdResult12 is RK family only.
    void SelectAdChannel(uint32_t channel, uint8_t range, uint32_t source);
    uint16_t ReadAdResult12(uint32_t channel, uint8_t range, uint32_t source);
    // Continuous scan (scan_control.cpp, scan_transfer.cpp). No lock taken.
    void LoadChannelQueue();
    uint32_t ProgramCounterPacer(uint32_t rate);
    int32_t ProgramScanPacer(uint32_t rate);
    int32_t ProgramLvRate(uint32_t rate);
    void StopAcquisition();
    void AckBoardInterrupt();
    BOOLEAN ScanIsr();
    void DrainFifo(ScanRecord& scan, uint32_t ringSize, uint32_t k);  // scan_transfer.cpp, from ScanIsr
    // PID loops (pid.cpp). RunPidLoops: the loop step, from the interrupt
    // routine after an interrupt's samples. StartPidLoops: from the scan
    // start once the rate is set. ReleasePid: the loops off and their block
    // freed, PASSIVE_LEVEL, no lock held. m_PidLock keeps the PID commands
    // and closes out of each other's way.
    void RunPidLoops(const ScanRecord& scan);
    void StartPidLoops(const ScanRecord& scan);
    void ReleasePid();
    KSpinLock m_PidLock;
    // Held by every command and close that reads, replaces or frees m_Scan
    // (see ScanLock).
    ScanLock m_ScanLock;
};

// ---- The command table (dispatcher.cpp). Each board-function source
// registers its handlers in a table of its own; the dispatcher looks a code
// up in the union of the tables. A handler gets the device record and the
// packet and returns the request status (STATUS_SUCCESS for every handled
// command; command-level failures go through a status address).
using CommandHandler = NTSTATUS (*)(QedrixDevice& dev, const CommandPacket& packet);

// What a command does with one argument slot. The dispatcher refuses a
// packet too short for the highest slot used (STATUS_INVALID_PARAMETER) and
// range-checks the fixed-width result addresses (STATUS_ACCESS_VIOLATION)
// before the handler runs.
enum class Arg : uint8_t {
    None,   // not read
    Value,  // a value (or handle) read from the slot
    Out8,   // result address, 1 byte stored
    Out16,
    Out32,
    Out64,
    Ref,    // an address whose extent the handler works out (arrays, records)
};

struct CommandEntry {
    int32_t code;
    CommandHandler handler;
    // args[k - 1] is slot k.
    Arg args[CommandPacket::kMaxSlot];
};

// Tables of the board-function sources, declared here, defined next to their
// handlers. Each ends with an entry whose handler is null.
extern const CommandEntry kRegisterCommands[];   // registers.cpp: 0, 1, 30, 501-507, 5011
extern const CommandEntry kIntEventCommands[];   // int_events.cpp
extern const CommandEntry kSerialCommands[];     // serial.cpp: 3, 4, 5
extern const CommandEntry kDigitalIoCommands[];  // digital_io.cpp
extern const CommandEntry kCounterCommands[];       // counters.cpp: 340-401
extern const CommandEntry kEncoderCommands[];       // encoders.cpp: 430-490
extern const CommandEntry kPulseCommands[];         // pulse_generator.cpp: 530-570
extern const CommandEntry kMultiCounterCommands[];  // multi_counter.cpp: 610-660
extern const CommandEntry kAnalogInputCommands[];   // analog_input.cpp: 10, 15, 20
extern const CommandEntry kAnalogOutputCommands[];  // analog_output.cpp: 220, 223, 225
extern const CommandEntry kWaveformCommands[];      // waveform.cpp: 230-260
extern const CommandEntry kScanSetupCommands[];     // scan_setup.cpp: 45, 46, 49, 56, 65
extern const CommandEntry kScanControlCommands[];   // scan_control.cpp: 47, 50, 53, 60
extern const CommandEntry kScanTransferCommands[];  // scan_transfer.cpp: 70, 80, 90, 91, 100
extern const CommandEntry kPidCommands[];           // pid.cpp: 102, 104, 106

// The union of the tables, sorted by code (built by Qedrix::DriverEntry).
// Null for a code that no table has.
const CommandEntry* FindCommand(int32_t code);
// Builds the index; false when two tables claim one code (the first wins).
bool BuildCommandIndex();
