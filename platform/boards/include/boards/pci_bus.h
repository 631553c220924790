// The simulated PCI bus: slots with boards, address assignment for their
// windows, cycle forwarding, interrupt lines and the interrupt sink.
//
// Boards are inserted before the machine starts; the bus assigns each port
// window a naturally aligned range of the 16-bit port space (from 0x1000) and
// each memory window a range of physical memory (from 0xF0000000), and routes
// every board that has an interrupt to a line (by default one per slot; a
// slot can be given a shared line). Lines are level-triggered: a line is
// asserted while any board on it asserts. The sink hears of each change of a
// line's level once, from the thread that changed it, never with a board lock
// held.
#pragma once

#include <boards/board.h>
#include <boards/reader_lock.h>
#include <boards/virtual_clock.h>
#include <kernel/hardware.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace boards {

struct SlotOptions {
    std::optional<size_t> slot;           // default: the first free slot
    std::optional<uint32_t> line;         // default: kFirstLine + slot
    std::optional<uint32_t> busNumber;    // default: kBusNumber
    std::optional<uint32_t> deviceNumber; // default: the slot number
};

class PciBus final : public hw::Bus {
public:
    static constexpr uint32_t kFirstPort = 0x1000;
    static constexpr uint32_t kPortSpaceEnd = 0x10000;
    static constexpr uint64_t kFirstMemory = 0xF0000000;
    static constexpr uint32_t kMinPortAlignment = 0x10;
    static constexpr uint64_t kMinMemoryAlignment = 0x1000;
    static constexpr uint32_t kFirstLine = 16;
    static constexpr uint32_t kBusNumber = 1;
    static constexpr size_t kDefaultSlots = 8;

    explicit PciBus(VirtualClock& clock, size_t slotCount = kDefaultSlots);
    ~PciBus() override;
    PciBus(const PciBus&) = delete;
    PciBus& operator=(const PciBus&) = delete;

    // Puts a board into a slot and assigns its resources; returns the slot.
    // Throws std::runtime_error when the slot is taken or out of range, or
    // an address space is exhausted.
    size_t Insert(std::unique_ptr<Board> board, const SlotOptions& options = {});
    Board* BoardAt(size_t slot) const;
    std::optional<uint32_t> LineOf(size_t slot) const;

    // hw::Bus
    size_t SlotCount() const override;
    bool SlotPresent(size_t slot) const override;
    uint32_t BusNumber(size_t slot) const override;
    uint32_t DeviceNumber(size_t slot) const override;
    uint32_t ConfigRead(size_t slot, uint32_t offset, hw::Width width) override;
    void ConfigWrite(size_t slot, uint32_t offset, hw::Width width, uint32_t value) override;
    std::vector<hw::Resource> Resources(size_t slot) const override;
    std::optional<uint32_t> QueryProperty(size_t slot, hw::DeviceProperty which) const override;
    uint32_t PortRead(uint16_t port, hw::Width width) override;
    void PortWrite(uint16_t port, hw::Width width, uint32_t value) override;
    uint32_t MemRead(uint64_t physical, hw::Width width) override;
    void MemWrite(uint64_t physical, hw::Width width, uint32_t value) override;
    void PortReadRepeat(uint16_t port, hw::Width width, void* out, size_t count) override;
    void MemReadRepeat(uint64_t physical, hw::Width width, void* out, size_t count) override;
    std::vector<uint32_t> InterruptLines() const override;
    bool LineAsserted(uint32_t line) const override;
    void SetInterruptSink(hw::InterruptSink* sink) override;
    hw::Clock& GetClock() override { return m_clock; }
    VirtualClock& Clock() { return m_clock; }

private:
    struct Slot {
        std::unique_ptr<Board> board;
        uint32_t busNumber = kBusNumber;
        uint32_t deviceNumber = 0;
        std::optional<uint32_t> line;
        std::vector<hw::Resource> resources;
    };
    struct Decode {
        WindowKind kind;
        uint64_t start;
        uint64_t end;  // one past the last byte
        Board* board;
        unsigned logical;
    };

    const Decode* Find(WindowKind kind, uint64_t address, hw::Width width) const;
    bool LevelLocked(uint32_t line) const;  // m_lineMutex held
    void OnBoardLine(uint32_t line);

    VirtualClock& m_clock;
    mutable ReaderShardedMutex m_mutex;  // slots and decode table
    std::vector<Slot> m_slots;
    std::vector<Decode> m_decode;
    uint64_t m_nextPort = kFirstPort;
    uint64_t m_nextMemory = kFirstMemory;

    // Taken after m_mutex when both are needed. Board line changes arrive
    // while a cycle may hold m_mutex shared, so they use only this one.
    mutable std::mutex m_lineMutex;
    std::map<uint32_t, std::vector<const Board*>> m_lineBoards;
    std::map<uint32_t, bool> m_reported;  // line levels as the sink last heard
    hw::InterruptSink* m_sink = nullptr;
};

}  // namespace boards
