// The machine's hardware as the kernel sees it: the PCI bus with its slots,
// the I/O-port and physical-memory address spaces, interrupt lines and the
// clock. The kernel (HAL, PnP manager, timers) calls only this interface;
// platform/boards implements it with a simulated bus, board models and a
// virtual clock. Nothing here knows about drivers or Win32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace hw {

// Width of one bus cycle in bytes: 1, 2 or 4.
using Width = unsigned;

// One resource a slot's board decodes, as the bus assigned it.
struct Resource {
    enum class Kind : uint8_t { Port = 1, Interrupt = 2, Memory = 3 };
    Kind kind = Kind::Port;
    uint64_t start = 0;   // port number or physical address (Port, Memory)
    uint32_t length = 0;  // bytes (Port, Memory)
    uint32_t line = 0;    // interrupt line number (Interrupt)
};

// Device properties the PnP manager answers from the bus; a board can make
// each query fail (std::nullopt).
enum class DeviceProperty : uint8_t { UiNumber, BusNumber, Address };

// Receives interrupt-line changes. Called from whatever thread changed the
// line (a register write, a clock event); it must not block and must not
// call back into the hardware: the kernel only records the level and wakes
// its interrupt thread.
class InterruptSink {
public:
    virtual ~InterruptSink() = default;
    virtual void LineChanged(uint32_t line, bool asserted) = 0;
};

// Time as the hardware keeps it. All values are nanoseconds of virtual time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t NowNs() const = 0;
    // A processor busy wait (KeStallExecutionProcessor): virtual time moves
    // on by at least `ns` before it returns, and board events that fall due
    // on the way fire. Never blocks on other threads for long.
    virtual void Stall(uint64_t ns) = 0;
    // A thread sleep (KeDelayExecutionThread, waits with a time-out): returns
    // once virtual time has reached NowNs() + ns. In stepped mode the caller
    // advances the clock itself; in paced mode it waits for the wall clock.
    virtual void Sleep(uint64_t ns) = 0;
    // True while the calling thread runs a board event after which the clock
    // calls its settle hook on this same thread (before time moves on).
    virtual bool SettlesAfterThisEvent() const { return false; }
};

// The whole machine bus. Every method may be called from any thread; the
// implementation serialises access to each board itself.
class Bus {
public:
    virtual ~Bus() = default;

    // Slots are numbered 0 .. SlotCount()-1; an empty slot has no board.
    virtual size_t SlotCount() const = 0;
    virtual bool SlotPresent(size_t slot) const = 0;
    // PCI bus number and device number of a slot (the bus driver's location).
    virtual uint32_t BusNumber(size_t slot) const = 0;
    virtual uint32_t DeviceNumber(size_t slot) const = 0;

    // PCI configuration space of the board in a slot; width 1, 2 or 4.
    virtual uint32_t ConfigRead(size_t slot, uint32_t offset, Width width) = 0;
    virtual void ConfigWrite(size_t slot, uint32_t offset, Width width, uint32_t value) = 0;

    // The resources the bus assigned to the board, in the board's BAR order
    // followed by its interrupt (if it has one).
    virtual std::vector<Resource> Resources(size_t slot) const = 0;
    virtual std::optional<uint32_t> QueryProperty(size_t slot, DeviceProperty which) const = 0;

    // Bus cycles. Ports are 16-bit addresses. An access that no board
    // decodes reads all ones and writes nowhere.
    virtual uint32_t PortRead(uint16_t port, Width width) = 0;
    virtual void PortWrite(uint16_t port, Width width, uint32_t value) = 0;
    virtual uint32_t MemRead(uint64_t physical, Width width) = 0;
    virtual void MemWrite(uint64_t physical, Width width, uint32_t value) = 0;
    // `count` read cycles of `width` at one address, in order (a string
    // read such as a FIFO drained into memory). Each value is stored in
    // `width` bytes at `out`. The same cycles as `count` single reads; a bus
    // may serve them in one go.
    virtual void PortReadRepeat(uint16_t port, Width width, void* out, size_t count);
    virtual void MemReadRepeat(uint64_t physical, Width width, void* out, size_t count);

    // Interrupt lines that exist on this machine, and their current levels.
    virtual std::vector<uint32_t> InterruptLines() const = 0;
    virtual bool LineAsserted(uint32_t line) const = 0;
    // One sink at a time; nullptr detaches.
    virtual void SetInterruptSink(InterruptSink* sink) = 0;

    virtual Clock& GetClock() = 0;
};

// Stores `value` in `width` bytes at element `index` of `out`.
inline void StoreCycleValue(void* out, Width width, size_t index, uint32_t value) {
    switch (width) {
        case 1:
            static_cast<uint8_t*>(out)[index] = static_cast<uint8_t>(value);
            return;
        case 2:
            static_cast<uint16_t*>(out)[index] = static_cast<uint16_t>(value);
            return;
        default:
            static_cast<uint32_t*>(out)[index] = value;
            return;
    }
}

inline void Bus::PortReadRepeat(uint16_t port, Width width, void* out, size_t count) {
    for (size_t i = 0; i < count; ++i) StoreCycleValue(out, width, i, PortRead(port, width));
}
inline void Bus::MemReadRepeat(uint64_t physical, Width width, void* out, size_t count) {
    for (size_t i = 0; i < count; ++i) StoreCycleValue(out, width, i, MemRead(physical, width));
}

}  // namespace hw
