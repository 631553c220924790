// The board base: what every simulated data-acquisition board has in common.
//
// A board has a PCI configuration space, up to kMaxWindows register windows
// (each decoded in port or memory space), an interrupt line and a set of
// functional parts. Each window is a row of 32-bit registers at 4-byte
// aligned offsets.
//
// Register map. Every register a layout has is declared, once, by the part
// that owns it: its window and offset, the widths it takes, whether it can be
// read and written, and what a read and a write mean (they may differ: an
// input register reads the lines, a write to the same offset sets outputs).
// A bus cycle the map does not take (an offset nobody declared, a width the
// register does not take, a read of a write-only register, a write to a
// read-only one) is a model fault: the board records it (ModelFaults()) and
// answers harmlessly, a read with 0xFFFFFFFF (or the register's declared
// `unreadable` value) and a write is dropped. The rig fails a test that ends
// with faults it did not expect (rig::Rig::ExpectModelFaults()).
//
//   // in a part's constructor:
//   board.Declare(1, 0x00, RegSpec::Input("input bank 0",
//                 [this](const RegCycle&) { return InputBits(0); }, kWidth16 | kWidth32));
//   board.Declare(1, 0x10, RegSpec::Output("output bank 0",
//                 [this](const RegCycle& c) { Drive(c.Merged()); }, kWidth32, 0x0));
//   board.Declare(4, 0x14, RegSpec::Trigger("scan counter clear",
//                 [this](const RegCycle&) { ClearScanCount(); }));
//   board.Declare(2, 0x20, RegSpec::Latch("range word"));
//   board.Declare(1, 0x08, RegSpec::Control("control/status", readStatus, writeControl));
//   board.Declare(1, 0x0C, RegSpec::FifoRead("sample FIFO", [this](const RegCycle&) { return Pop(); }));
//
//   RegSpec::Latch    read/write; reads back the last write (merged by lane)
//   RegSpec::Input    read-only: inputs, status, identification (writes fault)
//   RegSpec::Output   write-only: a read faults and returns `unreadable`
//                     (default 0xFFFFFFFF, the undriven bus), never the write
//   RegSpec::Trigger  write-only; the write itself is the event
//   RegSpec::Control  read/write with different meanings on read and write
//   RegSpec::FifoRead read-only port whose read consumes (never peeked)
//   RegSpec::FifoWrite write-only port whose write appends
//
// OnRead/OnWrite are declarations too: a handler installed with OnRead
// makes the register readable, with OnWrite writable (any width), keeping
// what was declared before. Declare() replaces an earlier declaration.
//
// Whatever a register means, the board keeps its latch: the last value a
// (taken) write put there, merged by byte lane, which parts read with
// Latch() instead of keeping their own copy. A write-only register's latch
// is never what a read returns.
//
// Every cycle that reaches the board is appended to an access log (window,
// offset, width, value, direction, virtual time) that tests filter to assert
// register sequences, and a test can script what a register reads next. A
// scripted read stands in for the hardware, so it is answered even where the
// map has no readable register (and is no fault).
//
// Locking: each board serialises its state with one mutex. Lock() returns a
// guard; a thread that already holds the board's lock may take it again (the
// parts call each other's accessors from inside register handlers). Register
// handlers and part callbacks always run with the lock held. Interrupt-line
// changes are delivered to the bus after the outermost guard is released, so
// the bus's interrupt sink is never called with a board lock held.
#pragma once

#include <boards/signals.h>
#include <boards/board_lock.h>
#include <boards/virtual_clock.h>
#include <kernel/hardware.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace boards {

enum class WindowKind : uint8_t { Port, Memory };
enum class Direction : uint8_t { Read, Write };

// Windows a board may decode. A PCI header shows six base address
// registers (kConfigBars); a rack may give a board more, of mixed kinds, so
// start-up's limit of five ranges of a kind can be exercised. Windows beyond
// the sixth decode and take cycles but show in no configuration register.
constexpr unsigned kMaxWindows = 12;
constexpr unsigned kConfigBars = 6;
constexpr uint32_t kDefaultWindowLength = 0x100;

// One base address register of the board. `logical` is the register window
// the board decodes through it; windows of different kinds may alias the same
// logical window (a bridge's configuration registers are often reachable
// through both a memory and an I/O range). -1 means "its position among the
// board's windows of the same kind", which for a board whose windows are all
// one kind is simply its index.
struct WindowSpec {
    WindowKind kind = WindowKind::Port;
    uint32_t length = kDefaultWindowLength;
    int logical = -1;
};

// PCI configuration space identity.
struct BoardIdentity {
    uint16_t vendorId = 0x10B5;
    uint16_t deviceId = 0x9050;           // the board's PCI interface chip
    uint16_t subsystemVendorId = 0x10B5;
    uint16_t subsystemId = 0;             // the board model code, e.g. 0xB101
    uint8_t revision = 0x10;
    uint8_t programmingInterface = 0;
};

// One logged bus cycle. `window` is the logical window; `value` is what was
// written or what the read returned, masked to the width.
struct Access {
    unsigned window = 0;
    uint32_t offset = 0;
    hw::Width width = 4;
    uint32_t value = 0;
    Direction dir = Direction::Read;
    uint64_t timeNs = 0;

    bool operator==(const Access&) const = default;
};

struct AccessFilter {
    std::optional<unsigned> window;
    std::optional<uint32_t> offset;
    std::optional<Direction> dir;

    bool Matches(const Access& a) const {
        return (!window || *window == a.window) && (!offset || *offset == a.offset) &&
               (!dir || *dir == a.dir);
    }
};

// What a register handler sees of one cycle. Registers are 32 bits wide at
// 4-byte aligned offsets; a narrower cycle addresses some byte lanes of one.
// For a write, `value` is already shifted into the register's lanes and
// `mask` tells which lanes the cycle drives. For a read, the handler returns
// the whole register; the board extracts the lanes.
struct RegCycle {
    uint32_t offset = 0;    // of the register (aligned)
    hw::Width width = 4;
    uint32_t value = 0;     // write: the new lanes, in place
    uint32_t mask = 0xFFFFFFFF;
    uint32_t previous = 0;  // the latch before this cycle (a read: the latch)

    // A write: the whole register after it (the lanes not driven keep the
    // latch).
    uint32_t Merged() const { return (previous & ~mask) | value; }
};

using ReadHandler = std::function<uint32_t(const RegCycle&)>;
using WriteHandler = std::function<void(const RegCycle&)>;
// A string read of a register (see Board::ReadRepeat): `count` successive
// reads' whole-register values into `values`, as `count` calls of the read
// handler would give them.
using ReadRepeatHandler = std::function<void(const RegCycle&, uint32_t* values, size_t count)>;

// Widths a register takes, as a mask of the cycle widths in bytes.
enum RegWidths : uint8_t {
    kWidth8 = 1,
    kWidth16 = 2,
    kWidth32 = 4,
    kAnyWidth = kWidth8 | kWidth16 | kWidth32,
};

// The declaration of one register: see the top of this file.
struct RegSpec {
    const char* name = "";          // for fault lines
    bool readable = false;
    bool writable = false;
    uint8_t widths = kAnyWidth;     // RegWidths
    uint32_t unreadable = 0xFFFFFFFF;  // what a (faulting) read of a non-readable register returns
    bool readConsumes = false;      // a read has side effects: Peek() does not run it
    bool dropsWrites = false;       // writes are taken (no fault) and go nowhere: see IgnoreWrites
    ReadHandler read;               // readable: null reads the latch
    WriteHandler write;             // writable: null only updates the latch
    ReadRepeatHandler readRepeat;   // optional: serves a string read in one go

    static RegSpec Latch(const char* name, uint8_t widths = kAnyWidth);
    static RegSpec Input(const char* name, ReadHandler read, uint8_t widths = kAnyWidth);
    static RegSpec Output(const char* name, WriteHandler write = {}, uint8_t widths = kAnyWidth,
                          uint32_t unreadable = 0xFFFFFFFF);
    static RegSpec Trigger(const char* name, WriteHandler write, uint8_t widths = kAnyWidth);
    static RegSpec Control(const char* name, ReadHandler read, WriteHandler write,
                           uint8_t widths = kAnyWidth);
    static RegSpec FifoRead(const char* name, ReadHandler pop, uint8_t widths = kAnyWidth);
    static RegSpec FifoWrite(const char* name, WriteHandler push, uint8_t widths = kAnyWidth);
};

// A bus cycle the board's register map does not take.
struct ModelFault {
    uint16_t model = 0;
    std::optional<size_t> slot;  // once the board sits in a bus slot
    unsigned window = 0;         // logical window
    uint32_t offset = 0;         // as addressed (not aligned)
    hw::Width width = 4;
    Direction dir = Direction::Read;
    uint32_t value = 0;          // a write: the value written
    uint64_t timeNs = 0;
    std::string text;            // what was wrong, e.g. "read of write-only register 'output bank 0'"

    // One line naming board, slot, window, offset, access and time:
    //   board 0xB403 slot 0: write32 window 1 + 0x0 = 0x00000001 at 12.000 us: write to read-only register 'input bank 0'
    std::string Line() const;
};

// Interrupt request sources; a board's request is the OR of its sources.
enum IrqSource : uint32_t {
    kIrqAcquisition = 1u << 0,   // converter / FIFO
    kIrqDigitalInput = 1u << 1,  // input-change interrupt channels
    kIrqTest = 1u << 31,         // raised directly by tests
};

// A functional part of a board (serial EEPROM, potentiometers, digital
// lines, ...). It installs its register handlers in its constructor.
class Part {
public:
    virtual ~Part() = default;
};

class Board {
public:
    class Guard {
    public:
        explicit Guard(const Board& board);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        const Board& m_board;
    };

    Board(VirtualClock& clock, const BoardIdentity& identity, std::vector<WindowSpec> windows,
          bool hasInterrupt);
    virtual ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    [[nodiscard]] Guard Lock() const { return Guard(*this); }
    VirtualClock& Clock() const { return m_clock; }
    // The board's physical side: its input signals and published outputs.
    BoardSignals& Signals() const { return m_signals; }

    // --- Identity and resources ------------------------------------------
    const BoardIdentity& Identity() const { return m_identity; }
    uint16_t Model() const { return m_identity.subsystemId; }
    uint16_t BridgeId() const { return m_identity.deviceId; }
    // The 16-bit word at configuration offset 0x08: revision ID in the low
    // byte, programming interface in the high byte.
    uint16_t RevisionWord() const {
        return static_cast<uint16_t>(m_identity.revision | (m_identity.programmingInterface << 8));
    }
    const std::vector<WindowSpec>& Windows() const { return m_windows; }
    unsigned LogicalWindow(size_t bar) const;
    bool HasInterrupt() const { return m_hasInterrupt; }

    // --- PCI configuration space -------------------------------------------
    uint32_t ConfigRead(uint32_t offset, hw::Width width) const;
    void ConfigWrite(uint32_t offset, hw::Width width, uint32_t value);
    // The bus records where it placed a window (shown in the BARs) and
    // which interrupt line it routed (shown at 0x3C).
    void SetBarAddress(size_t bar, uint64_t base);
    void SetInterruptLineRegister(uint8_t line);

    // --- Register cycles (logical window, byte offset) ----------------------
    uint32_t Read(unsigned window, uint32_t offset, hw::Width width);
    void Write(unsigned window, uint32_t offset, hw::Width width, uint32_t value);
    // `count` read cycles at one register, each value in `width` bytes at
    // `out`: the same cycles (and log entries) as `count` calls of Read, in
    // one go where the register has a string-read handler.
    void ReadRepeat(unsigned window, uint32_t offset, hw::Width width, void* out, size_t count);

    // --- Register model, for parts ---------------------------------------------
    // Declares the register at (window, offset), replacing an earlier
    // declaration and its handlers; the latch is kept.
    void Declare(unsigned window, uint32_t offset, RegSpec spec);
    // Installs a handler and declares the register readable (writable),
    // keeping the rest of its declaration; an undeclared register takes any
    // width. `widths` adds the widths the read side takes to those of a
    // register declared for writes (a FIFO read where an output is written).
    void OnRead(unsigned window, uint32_t offset, ReadHandler handler, uint8_t widths = 0);
    void OnWrite(unsigned window, uint32_t offset, WriteHandler handler);
    // Adds cycle widths (RegWidths) to a declared register, for a register
    // another part shares whose bus takes narrower cycles than that part
    // declared. Nothing for an undeclared register.
    void AddWidths(unsigned window, uint32_t offset, uint8_t widths);
    // A string-read handler for a register that already has its read handler.
    void OnReadRepeat(unsigned window, uint32_t offset, ReadRepeatHandler handler);
    bool Declared(unsigned window, uint32_t offset) const;
    // Writes to (window, offset) are taken and go nowhere: for an offset
    // the driver is known to write where the board decodes nothing, or a
    // read-only register whose writes the hardware ignores. A writable
    // register is left as it is; reads keep their declaration (undeclared:
    // a fault).
    void IgnoreWrites(unsigned window, uint32_t offset, const char* name);
    // The last value written to the register (merged by byte lane), without
    // a bus cycle and without logging.
    uint32_t Latch(unsigned window, uint32_t offset) const;
    void SetLatch(unsigned window, uint32_t offset, uint32_t value);
    // What the register reads right now, handlers included, without logging
    // and without consuming scripted values. Handlers with read side effects
    // (a FIFO) must not be peeked.
    uint32_t Peek(unsigned window, uint32_t offset) const;

    // --- Model faults ---------------------------------------------------------
    // Cycles the register map did not take, oldest first (the first
    // kMaxModelFaults are kept; ModelFaultCount() counts all).
    static constexpr size_t kMaxModelFaults = 256;
    std::vector<ModelFault> ModelFaults() const;
    size_t ModelFaultCount() const;
    void ClearModelFaults();
    // The bus slot the board sits in, for fault lines (set by the bus).
    void SetSlot(size_t slot);
    std::optional<size_t> Slot() const;

    // --- Scripted reads, for tests --------------------------------------------
    // Queued values are returned by the next reads, one per read, before the
    // register's own behaviour returns; an "always" value overrides it until
    // cleared. A scripted read does not run the register's read handler.
    void ScriptReads(unsigned window, uint32_t offset, std::vector<uint32_t> values);
    void ScriptReadAlways(unsigned window, uint32_t offset, uint32_t value);
    void ClearScript(unsigned window, uint32_t offset);

    // --- Access log -------------------------------------------------------------
    std::vector<Access> AccessLog(const AccessFilter& filter = {}) const;
    // Values of the matching cycles in order: the usual assertion on a
    // register sequence.
    std::vector<uint32_t> LoggedValues(const AccessFilter& filter) const;
    std::vector<uint32_t> WrittenValues(unsigned window, uint32_t offset) const;
    void ClearAccessLog();
    void EnableAccessLog(bool on);
    // Oldest entries are dropped beyond this many (default 65536).
    void SetAccessLogCapacity(size_t entries);

    // --- Interrupt ----------------------------------------------------------------
    // The line level is derived in one place (UpdateLine): the board has an
    // interrupt, some source requests it and the PCI interface lets it out.
    void SetIrqRequest(uint32_t sources, bool on);
    uint32_t IrqRequests() const;
    bool IrqRequested() const { return IrqRequests() != 0; }
    void SetIrqGate(bool open);
    bool LineLevel() const { return m_level.load(std::memory_order_acquire); }
    uint64_t RaiseCount() const;
    uint64_t LowerCount() const;
    // Called (outside the board lock) whenever the line level changed.
    void SetLineListener(std::function<void()> listener);

    // --- Device property queries -----------------------------------------------------
    // Absent: the bus answers with its own value. Present and empty: the
    // query fails. Present with a value: that value is answered.
    void FailProperty(hw::DeviceProperty which);
    void SetProperty(hw::DeviceProperty which, uint32_t value);
    std::optional<std::optional<uint32_t>> PropertyOverride(hw::DeviceProperty which) const;

    // --- Parts ------------------------------------------------------------------------
    template <class T, class... Args>
    T& AddPart(Args&&... args) {
        auto part = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T& ref = *part;
        auto guard = Lock();
        m_parts.push_back(std::move(part));
        return ref;
    }
    // The index-th part of type T (in the order they were added), or null.
    template <class T>
    T* FindPart(size_t index = 0) const {
        auto guard = Lock();
        for (const auto& p : m_parts) {
            if (auto* t = dynamic_cast<T*>(p.get())) {
                if (index-- == 0) {
                    return t;
                }
            }
        }
        return nullptr;
    }

    // True when the calling thread holds this board's lock (for asserts).
    bool LockedByMe() const;

private:
    struct Register {
        uint32_t latch = 0;
        bool declared = false;
        RegSpec spec;
        std::deque<uint32_t> scriptNext;
        std::optional<uint32_t> scriptAlways;
    };

    Register& Reg(unsigned window, uint32_t offset);
    const Register* FindReg(unsigned window, uint32_t offset) const;
    Register* FindRegMutable(unsigned window, uint32_t offset);  // window < kMaxWindows
    void LogAccess(unsigned window, uint32_t offset, hw::Width width, uint32_t value,
                   Direction dir);
    // Why the register map does not take this cycle, or null when it does.
    static const char* Refusal(const Register* reg, uint32_t offset, hw::Width width, Direction dir);
    void RecordFault(unsigned window, uint32_t offset, hw::Width width, Direction dir,
                     uint32_t value, const Register* reg, const char* why);
    void UpdateLine();
    void Release() const;

    VirtualClock& m_clock;
    mutable BoardSignals m_signals;
    BoardIdentity m_identity;
    std::vector<WindowSpec> m_windows;
    std::vector<unsigned> m_logical;
    bool m_hasInterrupt;

    // Lock with owner tracking; a re-entrant take only counts depth. The
    // lock word, the owner and the depth share a line of their own: a new
    // holder writes all three, so they move between processors together.
    alignas(64) mutable BoardLock m_mutex;
    mutable std::atomic<std::thread::id> m_owner{};
    mutable unsigned m_depth = 0;

    std::array<uint8_t, 256> m_config{};
    std::array<std::vector<Register>, kMaxWindows> m_regs;

    std::vector<ModelFault> m_faults;
    size_t m_faultCount = 0;
    std::optional<size_t> m_slot;

    std::deque<Access> m_log;
    size_t m_logCapacity = 1u << 16;
    bool m_logEnabled = true;

    uint32_t m_irqRequests = 0;
    bool m_irqGate = false;
    std::atomic<bool> m_level{false};
    uint64_t m_raises = 0;
    uint64_t m_lowers = 0;
    mutable std::atomic<bool> m_lineDirty{false};
    mutable std::mutex m_listenerMutex;
    std::function<void()> m_listener;

    std::map<hw::DeviceProperty, std::optional<uint32_t>> m_properties;

    std::vector<std::unique_ptr<Part>> m_parts;
};

// Reads a bit field of a register value.
constexpr bool Bit(uint32_t value, unsigned bit) { return ((value >> bit) & 1u) != 0; }
constexpr uint32_t WithBit(uint32_t value, unsigned bit, bool on) {
    return on ? (value | (1u << bit)) : (value & ~(1u << bit));
}

}  // namespace boards
