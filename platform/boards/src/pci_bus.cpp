// The simulated PCI bus.
#include "boards/pci_bus.h"

#include <algorithm>
#include <stdexcept>

namespace boards {

namespace {

// Relies on a width of 1, 2 or 4 bytes: 1 gives 0xFF, 2 gives 0xFFFF, and any other value falls
// through to the 32-bit pattern.
constexpr uint32_t kAllOnes(hw::Width width) {
    return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}

// Smallest power of two not below v, found by doubling from 1: 0x60 gives 0x80, 0x80 stays 0x80,
// and 0 gives 1, so the result can serve as an alignment in AlignUp.
uint64_t RoundUpPow2(uint64_t v) {
    uint64_t p = 1;
    while (p < v) {
        p <<= 1;
    }
    return p;
}

// The mask works only when alignment is a power of two. With 0x1234 and 0x100, the sum 0x1333
// loses its low byte and gives 0x1300; an address already aligned comes back unchanged.
uint64_t AlignUp(uint64_t v, uint64_t alignment) { return (v + alignment - 1) & ~(alignment - 1); }

// The address property packs the device number in the high word and the
// function number (always 0 here) in the low word.
constexpr unsigned kAddressDeviceShift = 16;

}  // namespace

PciBus::PciBus(VirtualClock& clock, size_t slotCount) : m_clock(clock), m_slots(slotCount) {}

// The listeners set in Insert capture this. The slots, and the boards they own, are destroyed
// after this body runs, so the listeners are detached first; otherwise a level change during
// teardown could call into a bus whose members are partly gone.
PciBus::~PciBus() {
    for (auto& slot : m_slots) {
        if (slot.board) {
            slot.board->SetLineListener(nullptr);
        }
    }
}

// Takes ownership of the board, places its windows in address space and connects its interrupt.
// The exclusive lock keeps cycles and queries out until the slot, the decode table and the
// allocation marks all agree. The explicit throws come before those members or the line table are
// touched, so a refused board leaves the bus as it was.
size_t PciBus::Insert(std::unique_ptr<Board> board, const SlotOptions& options) {
    if (!board) {
        throw std::invalid_argument("no board");
    }
    std::unique_lock lock(m_mutex);
    size_t index = 0;
    if (options.slot) {
        index = *options.slot;
    } else {
        // Takes the lowest empty slot. With none free, index ends at m_slots.size() and the check
        // below rejects it, just as it rejects a requested slot that is occupied or out of range.
        while (index < m_slots.size() && m_slots[index].board) {
            ++index;
        }
    }
    if (index >= m_slots.size() || m_slots[index].board) {
        throw std::runtime_error("PCI slot not available");
    }

    board->SetSlot(index);
    Slot slot;
    // These numbers change only what the bus reports about the slot; the slot index still selects
    // the board.
    slot.busNumber = options.busNumber.value_or(kBusNumber);
    slot.deviceNumber = options.deviceNumber.value_or(static_cast<uint32_t>(index));

    std::vector<Decode> decodes;
    // Working copies of the allocation marks, written back once all windows fit, so a throw
    // halfway uses up no address space.
    uint64_t nextPort = m_nextPort;
    uint64_t nextMemory = m_nextMemory;
    const auto& windows = board->Windows();
    for (size_t bar = 0; bar < windows.size(); ++bar) {
        const WindowSpec& w = windows[bar];
        uint64_t start = 0;
        if (w.kind == WindowKind::Port) {
            // Aligns each window to its length rounded up to a power of two, or to the minimum if
            // that is larger. A 0x60-byte window is aligned to at least 0x80, but the mark
            // advances by just 0x60.
            start = AlignUp(nextPort, std::max<uint64_t>(RoundUpPow2(w.length), kMinPortAlignment));
            // The end is exclusive: a window that finishes exactly at kPortSpaceEnd still fits.
            if (start + w.length > kPortSpaceEnd) {
                throw std::runtime_error("port space exhausted");
            }
            nextPort = start + w.length;
        } else {
            start = AlignUp(nextMemory, std::max(RoundUpPow2(w.length), kMinMemoryAlignment));
            nextMemory = start + w.length;
        }
        board->SetBarAddress(bar, start);
        const auto kind =
            w.kind == WindowKind::Port ? hw::Resource::Kind::Port : hw::Resource::Kind::Memory;
        slot.resources.push_back(hw::Resource{kind, start, w.length, 0});
        // Cycles are matched by address but handed to the board by its logical window number,
        // which is stored here beside the range. The raw board pointer stays good when ownership
        // moves into the slot below, since the object itself does not move.
        decodes.push_back(Decode{w.kind, start, start + w.length, board.get(),
                                 board->LogicalWindow(bar)});
    }
    if (board->HasInterrupt()) {
        // Without an explicit line, slot 2 gets kFirstLine + 2. Boards given the same line share
        // it and are collected under one entry in m_lineBoards.
        slot.line = options.line.value_or(kFirstLine + static_cast<uint32_t>(index));
        slot.resources.push_back(
            hw::Resource{hw::Resource::Kind::Interrupt, 0, 0, *slot.line});
        board->SetInterruptLineRegister(static_cast<uint8_t>(*slot.line));
        const uint32_t line = *slot.line;
        {
            // Lock order is m_mutex, then m_lineMutex. OnBoardLine takes m_lineMutex alone; keep
            // it so, or the order could be reversed.
            std::lock_guard lineLock(m_lineMutex);
            m_lineBoards[line].push_back(board.get());
        }
        // Set after the board has joined m_lineBoards, so the first notification already finds it
        // when the level is computed.
        board->SetLineListener([this, line] { OnBoardLine(line); });
    }

    m_nextPort = nextPort;
    m_nextMemory = nextMemory;
    m_decode.insert(m_decode.end(), decodes.begin(), decodes.end());
    slot.board = std::move(board);
    m_slots[index] = std::move(slot);
    return index;
}

Board* PciBus::BoardAt(size_t slot) const {
    std::shared_lock lock(m_mutex);
    return slot < m_slots.size() ? m_slots[slot].board.get() : nullptr;
}

std::optional<uint32_t> PciBus::LineOf(size_t slot) const {
    std::shared_lock lock(m_mutex);
    return slot < m_slots.size() ? m_slots[slot].line : std::nullopt;
}

size_t PciBus::SlotCount() const {
    std::shared_lock lock(m_mutex);
    return m_slots.size();
}

bool PciBus::SlotPresent(size_t slot) const { return BoardAt(slot) != nullptr; }

uint32_t PciBus::BusNumber(size_t slot) const {
    std::shared_lock lock(m_mutex);
    return slot < m_slots.size() ? m_slots[slot].busNumber : kBusNumber;
}

uint32_t PciBus::DeviceNumber(size_t slot) const {
    std::shared_lock lock(m_mutex);
    return slot < m_slots.size() ? m_slots[slot].deviceNumber : static_cast<uint32_t>(slot);
}

// An empty slot answers configuration reads with all ones, as a real bus
// does when no device claims the cycle.
uint32_t PciBus::ConfigRead(size_t slot, uint32_t offset, hw::Width width) {
    // BoardAt drops the lock before the board is accessed. Insert refuses an occupied slot, so it
    // does not replace the board behind this pointer.
    Board* board = BoardAt(slot);
    return board ? board->ConfigRead(offset, width) : kAllOnes(width);
}

void PciBus::ConfigWrite(size_t slot, uint32_t offset, hw::Width width, uint32_t value) {
    if (Board* board = BoardAt(slot)) {
        board->ConfigWrite(offset, width, value);
    }
}

std::vector<hw::Resource> PciBus::Resources(size_t slot) const {
    std::shared_lock lock(m_mutex);
    return slot < m_slots.size() ? m_slots[slot].resources : std::vector<hw::Resource>{};
}

std::optional<uint32_t> PciBus::QueryProperty(size_t slot, hw::DeviceProperty which) const {
    std::shared_lock lock(m_mutex);
    if (slot >= m_slots.size() || !m_slots[slot].board) {
        return std::nullopt;
    }
    const Slot& s = m_slots[slot];
    // An override supplied by the board wins over the values the bus would derive.
    if (auto forced = s.board->PropertyOverride(which)) {
        return *forced;
    }
    switch (which) {
    case hw::DeviceProperty::UiNumber:
        return static_cast<uint32_t>(slot);
    case hw::DeviceProperty::BusNumber:
        return s.busNumber;
    case hw::DeviceProperty::Address:
        // Device 3 yields 0x30000.
        return s.deviceNumber << kAddressDeviceShift;
    }
    return std::nullopt;
}

// --- Cycles ------------------------------------------------------------------------

const PciBus::Decode* PciBus::Find(WindowKind kind, uint64_t address, hw::Width width) const {
    // The whole access must lie inside one window. In a window from 0x1000 to 0x1080, a 4-byte
    // read at 0x107C matches, while one at 0x107E finds nothing. The returned pointer is valid
    // only while m_mutex is held, because Insert may reallocate the table.
    for (const auto& d : m_decode) {
        if (d.kind == kind && address >= d.start && address + width <= d.end) {
            return &d;
        }
    }
    return nullptr;
}

uint32_t PciBus::PortRead(uint16_t port, hw::Width width) {
    std::shared_lock lock(m_mutex);
    const Decode* d = Find(WindowKind::Port, port, width);
    if (!d) {
        return kAllOnes(width);
    }
    return d->board->Read(d->logical, static_cast<uint32_t>(port - d->start), width);
}

void PciBus::PortWrite(uint16_t port, hw::Width width, uint32_t value) {
    std::shared_lock lock(m_mutex);
    // A write that no window claims is dropped silently.
    if (const Decode* d = Find(WindowKind::Port, port, width)) {
        d->board->Write(d->logical, static_cast<uint32_t>(port - d->start), width, value);
    }
}

uint32_t PciBus::MemRead(uint64_t physical, hw::Width width) {
    std::shared_lock lock(m_mutex);
    const Decode* d = Find(WindowKind::Memory, physical, width);
    if (!d) {
        return kAllOnes(width);
    }
    return d->board->Read(d->logical, static_cast<uint32_t>(physical - d->start), width);
}

void PciBus::MemWrite(uint64_t physical, hw::Width width, uint32_t value) {
    std::shared_lock lock(m_mutex);
    if (const Decode* d = Find(WindowKind::Memory, physical, width)) {
        d->board->Write(d->logical, static_cast<uint32_t>(physical - d->start), width, value);
    }
}

void PciBus::PortReadRepeat(uint16_t port, hw::Width width, void* out, size_t count) {
    std::shared_lock lock(m_mutex);
    // Decoded once for the whole run: the address does not advance between elements, so one lookup
    // covers all count reads, and the lock is held throughout.
    const Decode* d = Find(WindowKind::Port, port, width);
    if (!d) {
        for (size_t i = 0; i < count; ++i) hw::StoreCycleValue(out, width, i, kAllOnes(width));
        return;
    }
    d->board->ReadRepeat(d->logical, static_cast<uint32_t>(port - d->start), width, out, count);
}

void PciBus::MemReadRepeat(uint64_t physical, hw::Width width, void* out, size_t count) {
    std::shared_lock lock(m_mutex);
    const Decode* d = Find(WindowKind::Memory, physical, width);
    if (!d) {
        for (size_t i = 0; i < count; ++i) hw::StoreCycleValue(out, width, i, kAllOnes(width));
        return;
    }
    d->board->ReadRepeat(d->logical, static_cast<uint32_t>(physical - d->start), width, out, count);
}

// --- Interrupt lines -------------------------------------------------------------------

std::vector<uint32_t> PciBus::InterruptLines() const {
    std::lock_guard lock(m_lineMutex);
    std::vector<uint32_t> lines;
    for (const auto& [line, boardsOnLine] : m_lineBoards) {
        lines.push_back(line);
    }
    return lines;
}

// The caller must hold m_lineMutex. The line is the OR of its boards' levels, so it stays up until
// the last board lets go; a line without boards reads as low.
bool PciBus::LevelLocked(uint32_t line) const {
    const auto it = m_lineBoards.find(line);
    if (it == m_lineBoards.end()) {
        return false;
    }
    return std::any_of(it->second.begin(), it->second.end(),
                       [](const Board* b) { return b->LineLevel(); });
}

bool PciBus::LineAsserted(uint32_t line) const {
    std::lock_guard lock(m_lineMutex);
    return LevelLocked(line);
}

void PciBus::SetInterruptSink(hw::InterruptSink* sink) {
    std::lock_guard lock(m_lineMutex);
    m_sink = sink;
}

// A board's level changed: report the line's level if it differs from what
// the sink last heard. Reading the current level (rather than passing the
// board's new one along) keeps reports right when changes race.
void PciBus::OnBoardLine(uint32_t line) {
    std::lock_guard lineLock(m_lineMutex);
    const bool level = LevelLocked(line);
    // A line not reported before counts as low, so a first level of low causes no call. If two
    // boards assert and one lets go, the level is still high and the sink hears nothing.
    const auto it = m_reported.try_emplace(line, false).first;
    if (it->second == level) {
        return;
    }
    // Recorded even with no sink set, so a sink installed later is not told of a line that is
    // already up; LineAsserted gives the current level.
    it->second = level;
    if (m_sink) {
        // Called with m_lineMutex held, so reports reach the sink in the order the levels were
        // recorded.
        m_sink->LineChanged(line, level);
    }
}

}  // namespace boards
