// A minimal machine for framework tests: a few PCI slots with a
// configuration space, one port range, one memory range and an interrupt
// line each, and a clock that only moves when something waits on it.
// Register cycles read all ones; the framework never looks at registers.
#pragma once

#include <kernel/hardware.h>

#include <fake_hardware.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace fwtest {

// Addresses, device numbers and interrupt lines are computed from the slot index and not stored,
// so tests can take expected values from the same static functions. m_Lock guards the line states
// only; slots changed through At() have no lock.
class FakeBus : public testhw::EmptyBus {
public:
    static constexpr uint16_t kVendor = 0x10B5;
    static constexpr uint16_t kBridge = 0x9050;
    static constexpr uint32_t kFirstLine = 5;

    struct Slot {
        bool present = false;
        testhw::ConfigSpace config{};
        std::optional<uint32_t> uiNumber;
        bool hasInterrupt = true;
    };

    explicit FakeBus(std::vector<uint16_t> subsystemIds) {
        m_Slots.resize(subsystemIds.size());
        for (size_t i = 0; i < subsystemIds.size(); ++i) {
            Slot& s = m_Slots[i];
            s.present = true;
            s.config = testhw::IdentitySpace({kVendor, kBridge, kVendor, subsystemIds[i], 0x11});
            s.config[testhw::kConfigInterruptLine] = static_cast<uint8_t>(kFirstLine + i);
            s.uiNumber = static_cast<uint32_t>(i);
        }
    }

    Slot& At(size_t slot) { return m_Slots.at(slot); }

    // Raises or drops a slot's interrupt line and tells the kernel.
    void SetLine(size_t slot, bool asserted) {
        const uint32_t line = LineOf(slot);
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            // Only a change reaches the sink: raising a line that is already up reports nothing.
            if (m_Asserted[line] == asserted) return;
            m_Asserted[line] = asserted;
        }
        // The lock is released before the call because a sink that asks LineAsserted() would take
        // the same non-recursive mutex again.
        hw::InterruptSink* sink = m_Sink.load();
        if (sink != nullptr) sink->LineChanged(line, asserted);
    }
    static uint32_t LineOf(size_t slot) { return kFirstLine + static_cast<uint32_t>(slot); }
    // Slot 1 has ports from 0x1100 and memory from 0xF0010000. The spacing is wider than the 0x80
    // ports and 0x1000 bytes listed in Resources(), so neighbouring slots do not overlap.
    static uint16_t PortBase(size_t slot) { return static_cast<uint16_t>(0x1000 + 0x100 * slot); }
    static uint64_t MemBase(size_t slot) { return 0xF0000000ull + 0x10000ull * slot; }

    size_t SlotCount() const override { return m_Slots.size(); }
    bool SlotPresent(size_t slot) const override { return slot < m_Slots.size() && m_Slots[slot].present; }
    uint32_t BusNumber(size_t) const override { return 2; }
    uint32_t DeviceNumber(size_t slot) const override { return 8 + static_cast<uint32_t>(slot); }

    uint32_t ConfigRead(size_t slot, uint32_t offset, hw::Width width) override {
        return testhw::ReadConfig(m_Slots.at(slot).config, offset, width);
    }
    void ConfigWrite(size_t slot, uint32_t offset, hw::Width width, uint32_t value) override {
        testhw::WriteConfig(m_Slots.at(slot).config, offset, width, value);
    }

    std::vector<hw::Resource> Resources(size_t slot) const override {
        std::vector<hw::Resource> r;
        r.push_back({hw::Resource::Kind::Port, PortBase(slot), 0x80, 0});
        r.push_back({hw::Resource::Kind::Memory, MemBase(slot), 0x1000, 0});
        if (m_Slots.at(slot).hasInterrupt) r.push_back({hw::Resource::Kind::Interrupt, 0, 0, LineOf(slot)});
        return r;
    }
    std::optional<uint32_t> QueryProperty(size_t slot, hw::DeviceProperty which) const override {
        switch (which) {
            case hw::DeviceProperty::UiNumber:
                return m_Slots.at(slot).uiNumber;
            case hw::DeviceProperty::BusNumber:
                return BusNumber(slot);
            case hw::DeviceProperty::Address:
                // The high word holds the device number and the low word the function, here 0:
                // slot 1 gives 9 << 16 = 0x90000.
                return DeviceNumber(slot) << 16;
        }
        return std::nullopt;
    }

    std::vector<uint32_t> InterruptLines() const override {
        std::vector<uint32_t> lines;
        // Slots that are absent or have no interrupt are listed too; only Resources() looks at
        // hasInterrupt.
        for (size_t i = 0; i < m_Slots.size(); ++i) lines.push_back(LineOf(i));
        return lines;
    }
    bool LineAsserted(uint32_t line) const override {
        std::lock_guard<std::mutex> guard(m_Lock);
        return line < m_Asserted.size() && m_Asserted[line];
    }
    void SetInterruptSink(hw::InterruptSink* sink) override { m_Sink.store(sink); }

private:
    std::vector<Slot> m_Slots;
    mutable std::mutex m_Lock;
    // Indexed by line number, not by slot. Lines start at 5, so 64 entries cover slots 0 to 58.
    std::array<bool, 64> m_Asserted{};
    // Atomic because SetLine() reads it outside m_Lock, possibly on another thread than the one
    // that sets it.
    std::atomic<hw::InterruptSink*> m_Sink{nullptr};
};

}  // namespace fwtest
