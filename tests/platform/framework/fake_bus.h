// A minimal machine for framework tests: a few PCI slots with a
// configuration space, one port range, one memory range and an interrupt
// line each, and a clock that only moves when something waits on it.
// Register cycles read all ones; the framework never looks at registers.
#pragma once

#include <kernel/hardware.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace fwtest {

class FakeClock : public hw::Clock {
public:
    uint64_t NowNs() const override { return m_Now.load(); }
    void Stall(uint64_t ns) override { m_Now += ns; }
    void Sleep(uint64_t ns) override { m_Now += ns; }

private:
    std::atomic<uint64_t> m_Now{0};
};

class FakeBus : public hw::Bus {
public:
    static constexpr uint16_t kVendor = 0x10B5;
    static constexpr uint16_t kBridge = 0x9050;
    static constexpr uint32_t kFirstLine = 5;

    struct Slot {
        bool present = false;
        std::array<uint8_t, 256> config{};
        std::optional<uint32_t> uiNumber;
        bool hasInterrupt = true;
    };

    explicit FakeBus(std::vector<uint16_t> subsystemIds) {
        m_Slots.resize(subsystemIds.size());
        for (size_t i = 0; i < subsystemIds.size(); ++i) {
            Slot& s = m_Slots[i];
            s.present = true;
            Put16(s, 0x00, kVendor);
            Put16(s, 0x02, kBridge);
            s.config[0x08] = 0x11;
            Put16(s, 0x2C, kVendor);
            Put16(s, 0x2E, subsystemIds[i]);
            s.config[0x3C] = static_cast<uint8_t>(kFirstLine + i);
            s.uiNumber = static_cast<uint32_t>(i);
        }
    }

    Slot& At(size_t slot) { return m_Slots.at(slot); }

    // Raises or drops a slot's interrupt line and tells the kernel.
    void SetLine(size_t slot, bool asserted) {
        const uint32_t line = LineOf(slot);
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_Asserted[line] == asserted) return;
            m_Asserted[line] = asserted;
        }
        hw::InterruptSink* sink = m_Sink.load();
        if (sink != nullptr) sink->LineChanged(line, asserted);
    }
    static uint32_t LineOf(size_t slot) { return kFirstLine + static_cast<uint32_t>(slot); }
    static uint16_t PortBase(size_t slot) { return static_cast<uint16_t>(0x1000 + 0x100 * slot); }
    static uint64_t MemBase(size_t slot) { return 0xF0000000ull + 0x10000ull * slot; }

    size_t SlotCount() const override { return m_Slots.size(); }
    bool SlotPresent(size_t slot) const override { return slot < m_Slots.size() && m_Slots[slot].present; }
    uint32_t BusNumber(size_t) const override { return 2; }
    uint32_t DeviceNumber(size_t slot) const override { return 8 + static_cast<uint32_t>(slot); }

    uint32_t ConfigRead(size_t slot, uint32_t offset, hw::Width width) override {
        uint32_t value = 0;
        const Slot& s = m_Slots.at(slot);
        for (unsigned i = 0; i < width && offset + i < s.config.size(); ++i)
            value |= static_cast<uint32_t>(s.config[offset + i]) << (8 * i);
        return value;
    }
    void ConfigWrite(size_t slot, uint32_t offset, hw::Width width, uint32_t value) override {
        Slot& s = m_Slots.at(slot);
        for (unsigned i = 0; i < width && offset + i < s.config.size(); ++i)
            s.config[offset + i] = static_cast<uint8_t>(value >> (8 * i));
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
                return DeviceNumber(slot) << 16;
        }
        return std::nullopt;
    }

    uint32_t PortRead(uint16_t, hw::Width) override { return 0xFFFFFFFF; }
    void PortWrite(uint16_t, hw::Width, uint32_t) override {}
    uint32_t MemRead(uint64_t, hw::Width) override { return 0xFFFFFFFF; }
    void MemWrite(uint64_t, hw::Width, uint32_t) override {}

    std::vector<uint32_t> InterruptLines() const override {
        std::vector<uint32_t> lines;
        for (size_t i = 0; i < m_Slots.size(); ++i) lines.push_back(LineOf(i));
        return lines;
    }
    bool LineAsserted(uint32_t line) const override {
        std::lock_guard<std::mutex> guard(m_Lock);
        return line < m_Asserted.size() && m_Asserted[line];
    }
    void SetInterruptSink(hw::InterruptSink* sink) override { m_Sink.store(sink); }

    hw::Clock& GetClock() override { return m_Clock; }

private:
    static void Put16(Slot& s, size_t at, uint16_t v) {
        s.config[at] = static_cast<uint8_t>(v);
        s.config[at + 1] = static_cast<uint8_t>(v >> 8);
    }

    std::vector<Slot> m_Slots;
    mutable std::mutex m_Lock;
    std::array<bool, 64> m_Asserted{};
    std::atomic<hw::InterruptSink*> m_Sink{nullptr};
    FakeClock m_Clock;
};

}  // namespace fwtest
