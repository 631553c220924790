// The board base: configuration space, register windows, access log,
// scripted reads, interrupt level and the board lock.
#include "boards/board.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace boards {

namespace {

// Configuration space layout (type 0 header).
constexpr uint32_t kCfgVendorId = 0x00;
constexpr uint32_t kCfgDeviceId = 0x02;
constexpr uint32_t kCfgCommand = 0x04;
constexpr uint32_t kCfgStatus = 0x06;
constexpr uint32_t kCfgRevision = 0x08;
constexpr uint32_t kCfgProgIf = 0x09;
constexpr uint32_t kCfgSubClass = 0x0A;
constexpr uint32_t kCfgClass = 0x0B;
constexpr uint32_t kCfgHeaderType = 0x0E;
constexpr uint32_t kCfgBar0 = 0x10;
constexpr uint32_t kCfgSubsystemVendorId = 0x2C;
constexpr uint32_t kCfgSubsystemId = 0x2E;
constexpr uint32_t kCfgInterruptLine = 0x3C;
constexpr uint32_t kCfgInterruptPin = 0x3D;

constexpr uint8_t kClassDataAcquisition = 0x11;
constexpr uint8_t kSubClassOther = 0x80;
constexpr uint16_t kStatusMediumDevsel = 0x0200;
constexpr uint32_t kBarIoSpace = 0x1;
constexpr uint8_t kPinIntA = 1;

// A width other than 1 or 2 gets the full 32-bit mask. Choosing from fixed values avoids computing
// the mask with a shift by 32, which is undefined for a 32-bit type.
constexpr uint32_t WidthMask(hw::Width width) {
    return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

}  // namespace

// --- Lock ---------------------------------------------------------------------

Board::Guard::Guard(const Board& board) : m_board(board) {
    const auto me = std::this_thread::get_id();
    // This makes the lock reentrant, so a register handler can call back into methods that lock.
    // Testing the owner before holding the mutex is sound because a thread can find its own id
    // here only if it stored it itself; another thread's changing value never compares equal.
    if (board.m_owner.load(std::memory_order_acquire) == me) {
        ++board.m_depth;
        return;
    }
    board.m_mutex.lock();
    board.m_owner.store(me, std::memory_order_release);
    // The depth is a plain counter: it is written only after the mutex is taken, by the thread
    // that holds it.
    board.m_depth = 1;
}

Board::Guard::~Guard() {
    // Nested guards only count down. The outermost one unlocks, so line changes made in nested
    // calls are reported once, at the very end.
    if (--m_board.m_depth == 0) {
        m_board.Release();
    }
}

// Unlocks, then tells the bus about a line change made under the lock. The
// listener always reads the current level, so a late delivery never carries
// a stale one.
void Board::Release() const {
    m_owner.store(std::thread::id{}, std::memory_order_release);
    m_mutex.unlock();
    // Read first: the exchange would write the line on every release.
    if (m_lineDirty.load(std::memory_order_relaxed) && m_lineDirty.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard lock(m_listenerMutex);
        if (m_listener) {
            m_listener();
        }
    }
}

bool Board::LockedByMe() const {
    return m_owner.load(std::memory_order_acquire) == std::this_thread::get_id();
}

// --- Construction -------------------------------------------------------------

Board::Board(VirtualClock& clock, const BoardIdentity& identity, std::vector<WindowSpec> windows,
             bool hasInterrupt)
    : m_clock(clock), m_identity(identity), m_windows(std::move(windows)),
      m_hasInterrupt(hasInterrupt) {
    // The checks read m_windows because the constructor parameter has already been moved from.
    if (m_windows.size() > kMaxWindows) {
        throw std::invalid_argument("too many windows for a board");
    }
    unsigned ports = 0;
    unsigned memories = 0;
    for (const auto& w : m_windows) {
        unsigned& sameKind = w.kind == WindowKind::Port ? ports : memories;
        // A negative logical number means counting within the window's own kind: Port, Memory,
        // Port, all with -1, become 0, 0 and 1. An explicitly numbered window still advances its
        // kind's count, so a port numbered 3 followed by a port with -1 gives 3 and 1.
        const unsigned logical = w.logical >= 0 ? static_cast<unsigned>(w.logical) : sameKind;
        if (logical >= kMaxWindows) {
            throw std::invalid_argument("logical window out of range");
        }
        m_logical.push_back(logical);
        ++sameKind;
    }

    // Stores the low byte first, as configuration space requires: 0x0200 at 0x06 puts 0x00 at 0x06
    // and 0x02 at 0x07.
    auto put16 = [this](uint32_t at, uint16_t v) {
        m_config[at] = static_cast<uint8_t>(v);
        m_config[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(kCfgVendorId, identity.vendorId);
    put16(kCfgDeviceId, identity.deviceId);
    put16(kCfgStatus, kStatusMediumDevsel);
    m_config[kCfgRevision] = identity.revision;
    m_config[kCfgProgIf] = identity.programmingInterface;
    m_config[kCfgSubClass] = kSubClassOther;
    m_config[kCfgClass] = kClassDataAcquisition;
    m_config[kCfgHeaderType] = 0;
    put16(kCfgSubsystemVendorId, identity.subsystemVendorId);
    put16(kCfgSubsystemId, identity.subsystemId);
    // 0xFF stands for no line assigned. It stays until SetInterruptLineRegister or a configuration
    // write replaces it.
    m_config[kCfgInterruptLine] = 0xFF;
    // Pin 0 tells software that the board uses no interrupt pin.
    m_config[kCfgInterruptPin] = hasInterrupt ? kPinIntA : 0;
}

Board::~Board() {
    // Parts go first: their destructors may still use the board.
    m_parts.clear();
}

// Throws std::out_of_range for a bar the board has no window for.
unsigned Board::LogicalWindow(size_t bar) const { return m_logical.at(bar); }

// --- Configuration space ------------------------------------------------------------

uint32_t Board::ConfigRead(uint32_t offset, hw::Width width) const {
    auto guard = Lock();
    uint32_t value = 0;
    for (unsigned i = 0; i < width && i < 4; ++i) {
        const uint32_t at = offset + i;
        // Bytes beyond the stored space read as 0xFF, one by one, so a read across the end mixes
        // real bytes with 0xFF. Bits above the requested width stay zero.
        value |= static_cast<uint32_t>(at < m_config.size() ? m_config[at] : 0xFF) << (8 * i);
    }
    return value;
}

// Only the command register and the interrupt line register are writable;
// BAR sizing is not modelled because the bus assigns the windows itself.
void Board::ConfigWrite(uint32_t offset, hw::Width width, uint32_t value) {
    auto guard = Lock();
    for (unsigned i = 0; i < width && i < 4; ++i) {
        const uint32_t at = offset + i;
        // The test is made for each byte, so a wide write changes just the writable part: 32 bits
        // at 0x04 set the command register and leave the status at 0x06 alone, and 32 bits at 0x3C
        // leave the interrupt pin alone.
        if (at == kCfgCommand || at == kCfgCommand + 1 || at == kCfgInterruptLine) {
            m_config[at] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

void Board::SetBarAddress(size_t bar, uint64_t base) {
    auto guard = Lock();
    if (bar >= kConfigBars) {
        return;  // decoded, but the header has no register to show it
    }
    // The register holds the low 32 bits; higher address bits are not shown.
    uint32_t v = static_cast<uint32_t>(base);
    if (m_windows.at(bar).kind == WindowKind::Port) {
        // Bit 0 marks I/O space. A port window 2 at 0xD000 reads back as 0xD001 from offset 0x18.
        v |= kBarIoSpace;
    }
    const uint32_t at = kCfgBar0 + 4 * static_cast<uint32_t>(bar);
    for (unsigned i = 0; i < 4; ++i) {
        m_config[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void Board::SetInterruptLineRegister(uint8_t line) {
    auto guard = Lock();
    m_config[kCfgInterruptLine] = line;
}

// --- Registers -------------------------------------------------------------------------

Board::Register& Board::Reg(unsigned window, uint32_t offset) {
    auto& regs = m_regs.at(window);
    const size_t index = offset / 4;
    if (index >= regs.size()) {
        regs.resize(index + 1);
    }
    return regs[index];
}

// Does not check the window, so callers must do that first. It never grows the storage: a stray
// bus cycle gets null instead of creating a register.
Board::Register* Board::FindRegMutable(unsigned window, uint32_t offset) {
    auto& regs = m_regs[window];
    const size_t index = offset / 4;
    return index < regs.size() ? &regs[index] : nullptr;
}

const Board::Register* Board::FindReg(unsigned window, uint32_t offset) const {
    if (window >= kMaxWindows) {
        return nullptr;
    }
    const auto& regs = m_regs[window];
    const size_t index = offset / 4;
    return index < regs.size() ? &regs[index] : nullptr;
}

// --- Register map -------------------------------------------------------------------

RegSpec RegSpec::Latch(const char* name, uint8_t widths) {
    RegSpec spec;
    spec.name = name;
    spec.readable = true;
    spec.writable = true;
    spec.widths = widths;
    return spec;
}

// Leaves the register unwritable, so a write is recorded as a model fault unless OnWrite or
// IgnoreWrites adds a write side later.
RegSpec RegSpec::Input(const char* name, ReadHandler read, uint8_t widths) {
    RegSpec spec;
    spec.name = name;
    spec.readable = true;
    spec.widths = widths;
    spec.read = std::move(read);
    return spec;
}

// The unreadable value is what a refused read returns. The write handler may be empty; the latch
// is then still updated.
RegSpec RegSpec::Output(const char* name, WriteHandler write, uint8_t widths,
                        uint32_t unreadable) {
    RegSpec spec;
    spec.name = name;
    spec.writable = true;
    spec.widths = widths;
    spec.unreadable = unreadable;
    spec.write = std::move(write);
    return spec;
}

RegSpec RegSpec::Trigger(const char* name, WriteHandler write, uint8_t widths) {
    return Output(name, std::move(write), widths);
}

RegSpec RegSpec::Control(const char* name, ReadHandler read, WriteHandler write,
                         uint8_t widths) {
    RegSpec spec = Latch(name, widths);
    spec.read = std::move(read);
    spec.write = std::move(write);
    return spec;
}

// readConsumes makes Peek return the latch instead of calling the handler, so that inspecting the
// board does not take an entry out of the FIFO.
RegSpec RegSpec::FifoRead(const char* name, ReadHandler pop, uint8_t widths) {
    RegSpec spec = Input(name, std::move(pop), widths);
    spec.readConsumes = true;
    return spec;
}

RegSpec RegSpec::FifoWrite(const char* name, WriteHandler push, uint8_t widths) {
    return Output(name, std::move(push), widths);
}

namespace {

const char* DirectionName(Direction dir) { return dir == Direction::Read ? "read" : "write"; }

}  // namespace

// A 32-bit write of 1 at 1234567 ns on model 0xB434 in slot 2 begins "board 0xB434 slot 2: write32
// window 1 + 0x18 = 0x00000001 at 1234.567 us: ". The text is appended outside the fixed buffer,
// so a long register name is not cut off.
std::string ModelFault::Line() const {
    char where[48] = "";
    if (slot) {
        std::snprintf(where, sizeof where, " slot %zu", *slot);
    }
    char data[24] = "";
    if (dir == Direction::Write) {
        std::snprintf(data, sizeof data, " = 0x%08" PRIX32, value);
    }
    char line[160];
    std::snprintf(line, sizeof line, "board 0x%04X%s: %s%u window %u + 0x%" PRIX32 "%s at %" PRIu64
                  ".%03" PRIu64 " us: ",
                  static_cast<unsigned>(model), where, DirectionName(dir), 8u * width, window,
                  offset, data, timeNs / 1000, timeNs % 1000);
    return line + text;
}

// Null when the register map takes the cycle; else the reason it does not.
const char* Board::Refusal(const Register* reg, uint32_t offset, hw::Width width, Direction dir) {
    if (reg == nullptr || !reg->declared) {
        return "no register declared there";
    }
    const unsigned lane = offset & 3u;
    // The widths field is a bit set in which each byte count is its own bit: 1, 2 or 4. The cycle
    // must also be naturally aligned: 16 bits at offset 0x6 are lane 2 and pass, at 0x5 they are
    // lane 1 and are refused.
    if ((reg->spec.widths & width) == 0 || lane % width != 0) {
        return "width the register does not take";
    }
    if (dir == Direction::Read && !reg->spec.readable) {
        return "read of write-only register";
    }
    if (dir == Direction::Write && !reg->spec.writable) {
        return "write to read-only register";
    }
    return nullptr;
}

void Board::RecordFault(unsigned window, uint32_t offset, hw::Width width, Direction dir,
                        uint32_t value, const Register* reg, const char* why) {
    // Counted before the size limit, so ModelFaultCount goes on rising after the list is full. The
    // list keeps the earliest faults.
    ++m_faultCount;
    if (m_faults.size() >= kMaxModelFaults) {
        return;
    }
    ModelFault fault;
    fault.model = Model();
    fault.slot = m_slot;
    fault.window = window;
    fault.offset = offset;
    fault.width = width;
    fault.dir = dir;
    fault.value = value;
    fault.timeNs = m_clock.NowNs();
    fault.text = why;
    if (reg != nullptr && reg->declared && reg->spec.name[0] != '\0') {
        fault.text += " '";
        fault.text += reg->spec.name;
        fault.text += "'";
    }
    m_faults.push_back(std::move(fault));
}

// The sources are tried in order: queued script value, standing script value, refusal, read
// handler, latch. Scripts come before the refusal, so a scripted register answers without a fault
// even when it is undeclared or write-only.
uint32_t Board::Read(unsigned window, uint32_t offset, hw::Width width) {
    auto guard = Lock();
    const uint32_t aligned = offset & ~3u;
    const unsigned shift = 8 * (offset & 3u);
    Register* reg = window < kMaxWindows ? FindRegMutable(window, aligned) : nullptr;
    uint32_t full = 0xFFFFFFFF;
    if (reg != nullptr && !reg->scriptNext.empty()) {
        // One queued value is used up per cycle whatever its width, so two byte reads of one
        // register take two values.
        full = reg->scriptNext.front();
        reg->scriptNext.pop_front();
    } else if (reg != nullptr && reg->scriptAlways) {
        full = *reg->scriptAlways;
    } else if (const char* why = Refusal(reg, offset, width, Direction::Read)) {
        RecordFault(window, offset, width, Direction::Read, 0, reg, why);
        // A declared register supplies its own value for refused reads; an undeclared one leaves
        // all ones.
        if (reg != nullptr && reg->declared) {
            full = reg->spec.unreadable;
        }
    } else if (reg->spec.read) {
        // The handler returns the whole 32-bit register, and the lanes are cut out below. A 16-bit
        // read at 0x1A passes offset 0x18 and mask 0xFFFF0000; if the handler returns 0x12345678,
        // the caller gets 0x1234.
        full = reg->spec.read(RegCycle{aligned, width, 0, WidthMask(width) << shift, reg->latch});
    } else {
        full = reg->latch;
    }
    const uint32_t value = (full >> shift) & WidthMask(width);
    LogAccess(window, offset, width, value, Direction::Read);
    return value;
}

void Board::ReadRepeat(unsigned window, uint32_t offset, hw::Width width, void* out, size_t count) {
    auto guard = Lock();
    const uint32_t aligned = offset & ~3u;
    Register* reg = window < kMaxWindows ? FindRegMutable(window, aligned) : nullptr;
    const bool inOneGo = reg != nullptr && reg->spec.readRepeat && reg->scriptNext.empty() && !reg->scriptAlways &&
                         Refusal(reg, offset, width, Direction::Read) == nullptr;
    if (!inOneGo) {
        for (size_t i = 0; i < count; ++i) hw::StoreCycleValue(out, width, i, Read(window, offset, width));
        return;
    }
    const unsigned shift = 8 * (offset & 3u);
    uint32_t values[256];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(count - done, sizeof values / sizeof values[0]);
        reg->spec.readRepeat(RegCycle{aligned, width, 0, WidthMask(width) << shift, reg->latch}, values, n);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t value = (values[i] >> shift) & WidthMask(width);
            hw::StoreCycleValue(out, width, done + i, value);
            LogAccess(window, offset, width, value, Direction::Read);
        }
        done += n;
    }
}

void Board::Write(unsigned window, uint32_t offset, hw::Width width, uint32_t value) {
    auto guard = Lock();
    const uint32_t aligned = offset & ~3u;
    const unsigned shift = 8 * (offset & 3u);
    const uint32_t mask = WidthMask(width) << shift;
    // Value and mask are moved to their place in the aligned register: byte 0xAB written at 0x1A
    // gives offset 0x18, mask 0x00FF0000 and lanes 0x00AB0000.
    const uint32_t lanes = (value & WidthMask(width)) << shift;
    // Logged before any check, so refused and dropped writes also appear in the access log, and a
    // write precedes whatever its handler causes.
    LogAccess(window, offset, width, value & WidthMask(width), Direction::Write);
    Register* reg = window < kMaxWindows ? FindRegMutable(window, aligned) : nullptr;
    if (const char* why = Refusal(reg, offset, width, Direction::Write)) {
        RecordFault(window, offset, width, Direction::Write, value & WidthMask(width), reg, why);
        return;
    }
    // The cycle is accepted without a fault, but the latch keeps its value and no handler runs.
    if (reg->spec.dropsWrites) {
        return;
    }
    // The handler runs after the latch has been updated, so it is given the old value to tell
    // which bits changed. Bytes outside the mask keep their earlier content.
    const uint32_t previous = reg->latch;
    reg->latch = (reg->latch & ~mask) | lanes;
    if (reg->spec.write) {
        reg->spec.write(RegCycle{aligned, width, lanes, mask, previous});
    }
}

// Replaces the whole specification, including handlers and an earlier IgnoreWrites, so the last
// declaration wins. The latch and any scripts are kept.
void Board::Declare(unsigned window, uint32_t offset, RegSpec spec) {
    auto guard = Lock();
    Register& reg = Reg(window, offset & ~3u);
    reg.declared = true;
    reg.spec = std::move(spec);
}

void Board::OnRead(unsigned window, uint32_t offset, ReadHandler handler, uint8_t widths) {
    auto guard = Lock();
    Register& reg = Reg(window, offset & ~3u);
    reg.declared = true;
    reg.spec.readable = true;
    reg.spec.widths = static_cast<uint8_t>(reg.spec.widths | widths);
    reg.spec.read = std::move(handler);
}

void Board::AddWidths(unsigned window, uint32_t offset, uint8_t widths) {
    auto guard = Lock();
    Register* reg = window < kMaxWindows ? FindRegMutable(window, offset & ~3u) : nullptr;
    if (reg != nullptr && reg->declared) reg->spec.widths |= widths;
}

void Board::OnReadRepeat(unsigned window, uint32_t offset, ReadRepeatHandler handler) {
    auto guard = Lock();
    Register& reg = Reg(window, offset & ~3u);
    reg.spec.readRepeat = std::move(handler);
}

// Does not clear dropsWrites: after IgnoreWrites on the same register the handler would not be
// reached, so this has to come first.
void Board::OnWrite(unsigned window, uint32_t offset, WriteHandler handler) {
    auto guard = Lock();
    Register& reg = Reg(window, offset & ~3u);
    reg.declared = true;
    reg.spec.writable = true;
    reg.spec.write = std::move(handler);
}

void Board::IgnoreWrites(unsigned window, uint32_t offset, const char* name) {
    auto guard = Lock();
    Register& reg = Reg(window, offset & ~3u);
    if (!reg.declared) {
        reg.declared = true;
        reg.spec = RegSpec{};
        reg.spec.name = name;
    } else if (reg.spec.writable) {
        return;
    }
    reg.spec.writable = true;
    reg.spec.dropsWrites = true;
}

bool Board::Declared(unsigned window, uint32_t offset) const {
    auto guard = Lock();
    const Register* reg = FindReg(window, offset & ~3u);
    return reg != nullptr && reg->declared;
}

// --- Model faults ----------------------------------------------------------------------

std::vector<ModelFault> Board::ModelFaults() const {
    auto guard = Lock();
    // Returns a copy, so the caller can go through it after the lock is released.
    return m_faults;
}

size_t Board::ModelFaultCount() const {
    auto guard = Lock();
    return m_faultCount;
}

void Board::ClearModelFaults() {
    auto guard = Lock();
    m_faults.clear();
    m_faultCount = 0;
}

void Board::SetSlot(size_t slot) {
    auto guard = Lock();
    m_slot = slot;
}

std::optional<size_t> Board::Slot() const {
    auto guard = Lock();
    return m_slot;
}

// Gives the raw stored value, past scripts, handlers and access checks. Storage that does not
// exist reads as 0, unlike the all ones of Peek and Read.
uint32_t Board::Latch(unsigned window, uint32_t offset) const {
    auto guard = Lock();
    const Register* reg = FindReg(window, offset & ~3u);
    return reg ? reg->latch : 0;
}

void Board::SetLatch(unsigned window, uint32_t offset, uint32_t value) {
    auto guard = Lock();
    // Creates storage if needed but does not declare the register, so bus cycles there are still
    // refused. No write handler runs.
    Reg(window, offset & ~3u).latch = value;
}

// Shows the full register without logging, recording a fault or using up a queued script value; a
// standing script value does apply.
uint32_t Board::Peek(unsigned window, uint32_t offset) const {
    auto guard = Lock();
    const uint32_t aligned = offset & ~3u;
    const Register* reg = FindReg(window, aligned);
    if (reg == nullptr) {
        return 0xFFFFFFFF;
    }
    if (reg->scriptAlways) {
        return *reg->scriptAlways;
    }
    if (!reg->declared || !reg->spec.readable) {
        return reg->declared ? reg->spec.unreadable : 0xFFFFFFFF;
    }
    if (!reg->spec.read || reg->spec.readConsumes) {
        return reg->latch;
    }
    // The handler gets a full 32-bit cycle even if the register takes narrower ones only. A
    // handler whose reads change state must be marked readConsumes to be kept out of here.
    return reg->spec.read(RegCycle{aligned, 4, 0, 0xFFFFFFFF, reg->latch});
}

// --- Scripted reads ---------------------------------------------------------------------

void Board::ScriptReads(unsigned window, uint32_t offset, std::vector<uint32_t> values) {
    auto guard = Lock();
    auto& queue = Reg(window, offset & ~3u).scriptNext;
    // Appends, so repeated calls extend the sequence. Once it is used up, reads fall back to the
    // standing value, if set, or to the register itself.
    queue.insert(queue.end(), values.begin(), values.end());
}

void Board::ScriptReadAlways(unsigned window, uint32_t offset, uint32_t value) {
    auto guard = Lock();
    Reg(window, offset & ~3u).scriptAlways = value;
}

void Board::ClearScript(unsigned window, uint32_t offset) {
    auto guard = Lock();
    Register& reg = Reg(window, offset & ~3u);
    reg.scriptNext.clear();
    reg.scriptAlways.reset();
}

// --- Access log --------------------------------------------------------------------------

void Board::LogAccess(unsigned window, uint32_t offset, hw::Width width, uint32_t value,
                      Direction dir) {
    // The caller holds the lock. The zero test also keeps pop_front below from running on an empty
    // log.
    if (!m_logEnabled || m_logCapacity == 0) {
        return;
    }
    // Dropping one entry is enough, because SetAccessLogCapacity trims the log whenever the limit
    // shrinks.
    if (m_log.size() >= m_logCapacity) {
        m_log.pop_front();
    }
    m_log.push_back(Access{window, offset, width, value, dir, m_clock.NowNs()});
}

std::vector<Access> Board::AccessLog(const AccessFilter& filter) const {
    auto guard = Lock();
    std::vector<Access> out;
    for (const auto& a : m_log) {
        if (filter.Matches(a)) {
            out.push_back(a);
        }
    }
    return out;
}

std::vector<uint32_t> Board::LoggedValues(const AccessFilter& filter) const {
    std::vector<uint32_t> out;
    // Takes no lock of its own: AccessLog locks and returns a copy, oldest entry first.
    for (const auto& a : AccessLog(filter)) {
        out.push_back(a.value);
    }
    return out;
}

std::vector<uint32_t> Board::WrittenValues(unsigned window, uint32_t offset) const {
    return LoggedValues(AccessFilter{window, offset, Direction::Write});
}

void Board::ClearAccessLog() {
    auto guard = Lock();
    m_log.clear();
}

void Board::EnableAccessLog(bool on) {
    auto guard = Lock();
    // Switching off keeps the entries already logged; ClearAccessLog removes them.
    m_logEnabled = on;
}

void Board::SetAccessLogCapacity(size_t entries) {
    auto guard = Lock();
    m_logCapacity = entries;
    while (m_log.size() > m_logCapacity) {
        m_log.pop_front();
    }
}

// --- Interrupt -------------------------------------------------------------------------------

// The one place the line level is derived. An unchanged level does nothing.
void Board::UpdateLine() {
    // Callers hold the board lock, which is why the relaxed load below is enough.
    const bool level = m_hasInterrupt && m_irqGate && m_irqRequests != 0;
    if (level == m_level.load(std::memory_order_relaxed)) {
        return;
    }
    m_level.store(level, std::memory_order_release);
    // Counts edges, not requests: a second source raised while the line is high adds nothing.
    ++(level ? m_raises : m_lowers);
    // Only marks the change; Release calls the listener once the lock is gone. A raise and a lower
    // under one lock count as two edges but give one notification, at which the level is low.
    m_lineDirty.store(true, std::memory_order_release);
}

void Board::SetIrqRequest(uint32_t sources, bool on) {
    auto guard = Lock();
    // Sources are bits that share the line: with 0x1 and 0x4 requested, clearing 0x1 leaves 0x4
    // and the line stays high.
    m_irqRequests = on ? (m_irqRequests | sources) : (m_irqRequests & ~sources);
    UpdateLine();
}

uint32_t Board::IrqRequests() const {
    auto guard = Lock();
    return m_irqRequests;
}

void Board::SetIrqGate(bool open) {
    auto guard = Lock();
    // Closing the gate lowers the line but keeps the requests, so opening it again raises the line
    // if one is still pending.
    m_irqGate = open;
    UpdateLine();
}

uint64_t Board::RaiseCount() const {
    auto guard = Lock();
    return m_raises;
}

uint64_t Board::LowerCount() const {
    auto guard = Lock();
    return m_lowers;
}

void Board::SetLineListener(std::function<void()> listener) {
    // Uses the listener's own mutex, not the board lock. The new listener is not called here, so
    // it must read the current level itself if it needs it.
    std::lock_guard lock(m_listenerMutex);
    m_listener = std::move(listener);
}

// --- Properties -------------------------------------------------------------------------------

void Board::FailProperty(hw::DeviceProperty which) {
    auto guard = Lock();
    // An empty inner value marks the property as failing, which differs from having no entry.
    // SetProperty for the same property overwrites it, and the other way round.
    m_properties[which] = std::nullopt;
}

void Board::SetProperty(hw::DeviceProperty which, uint32_t value) {
    auto guard = Lock();
    m_properties[which] = value;
}

// Three answers: an empty outer optional means no override, an empty inner one means the query is
// to fail, and otherwise the inner value replaces the property.
std::optional<std::optional<uint32_t>> Board::PropertyOverride(hw::DeviceProperty which) const {
    auto guard = Lock();
    const auto it = m_properties.find(which);
    if (it == m_properties.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace boards
