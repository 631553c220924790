// Parts the platform tests build their fake machines from: a clock that
// only moves when something stalls or sleeps on it, a board's PCI
// configuration space, and a bus with nothing on it. Each test's fake bus
// starts from EmptyBus and overrides only what its tests look at.
#pragma once

#include <kernel/hardware.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace testhw {

// Time moves only when the code under test stalls or sleeps, so a test
// can assert exact durations.
class StillClock final : public hw::Clock {
public:
    uint64_t NowNs() const override { return m_Now.load(); }
    void Stall(uint64_t ns) override { m_Now.fetch_add(ns); }
    void Sleep(uint64_t ns) override { m_Now.fetch_add(ns); }

private:
    std::atomic<uint64_t> m_Now{0};
};

// Configuration header fields the PnP code reads.
inline constexpr uint32_t kConfigVendorId = 0x00;
inline constexpr uint32_t kConfigDeviceId = 0x02;
inline constexpr uint32_t kConfigRevision = 0x08;
inline constexpr uint32_t kConfigSubsystemVendorId = 0x2C;
inline constexpr uint32_t kConfigSubsystemId = 0x2E;
inline constexpr uint32_t kConfigInterruptLine = 0x3C;

using ConfigSpace = std::array<uint8_t, 256>;

struct PciIdentity {
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint16_t subsystemVendorId = 0;
    uint16_t subsystemId = 0;
    uint8_t revision = 0;
};

inline void Put16(ConfigSpace& space, uint32_t at, uint16_t value) {
    space[at] = static_cast<uint8_t>(value);
    space[at + 1] = static_cast<uint8_t>(value >> 8);
}

// A configuration space holding only the board's identity; the rest reads 0.
inline ConfigSpace IdentitySpace(const PciIdentity& id) {
    ConfigSpace space{};
    Put16(space, kConfigVendorId, id.vendorId);
    Put16(space, kConfigDeviceId, id.deviceId);
    space[kConfigRevision] = id.revision;
    Put16(space, kConfigSubsystemVendorId, id.subsystemVendorId);
    Put16(space, kConfigSubsystemId, id.subsystemId);
    return space;
}

// Little-endian access of `width` bytes; bytes past the end of the space
// read 0 and are not written.
inline uint32_t ReadConfig(const ConfigSpace& space, uint32_t offset, hw::Width width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width && offset + i < space.size(); ++i)
        value |= static_cast<uint32_t>(space[offset + i]) << (8 * i);
    return value;
}
inline void WriteConfig(ConfigSpace& space, uint32_t offset, hw::Width width, uint32_t value) {
    for (unsigned i = 0; i < width && offset + i < space.size(); ++i)
        space[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// No slots, no board decoding any cycle (reads are all ones), no
// interrupt lines.
class EmptyBus : public hw::Bus {
public:
    size_t SlotCount() const override { return 0; }
    bool SlotPresent(size_t) const override { return false; }
    uint32_t BusNumber(size_t) const override { return 0; }
    uint32_t DeviceNumber(size_t) const override { return 0; }

    uint32_t ConfigRead(size_t, uint32_t, hw::Width) override { return 0xFFFFFFFF; }
    void ConfigWrite(size_t, uint32_t, hw::Width, uint32_t) override {}
    std::vector<hw::Resource> Resources(size_t) const override { return {}; }
    std::optional<uint32_t> QueryProperty(size_t, hw::DeviceProperty) const override { return std::nullopt; }

    uint32_t PortRead(uint16_t, hw::Width) override { return 0xFFFFFFFF; }
    void PortWrite(uint16_t, hw::Width, uint32_t) override {}
    uint32_t MemRead(uint64_t, hw::Width) override { return 0xFFFFFFFF; }
    void MemWrite(uint64_t, hw::Width, uint32_t) override {}

    std::vector<uint32_t> InterruptLines() const override { return {}; }
    bool LineAsserted(uint32_t) const override { return false; }
    void SetInterruptSink(hw::InterruptSink*) override {}

    hw::Clock& GetClock() override { return m_Clock; }
    StillClock& TheClock() { return m_Clock; }

private:
    StillClock m_Clock;
};

}  // namespace testhw
