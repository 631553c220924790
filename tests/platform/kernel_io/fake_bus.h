// A PCI bus with a few slots for the I/O-manager tests: each board is a
// configuration space, a resource list and answers to the property
// queries; boards can be pulled out and put back. No register behaves.
#pragma once

#include <kernel/hardware.h>

#include <fake_hardware.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace iotest {

// A board is plain data that Insert() copies whole into a slot, so a test can take a stock board,
// change its own copy (clear the properties, say) and insert that.
struct FakeBoard {
    testhw::PciIdentity identity{0x10B5, 0x9030, 0x1234, 0xB101, 0x10};
    std::vector<hw::Resource> resources;
    std::map<hw::DeviceProperty, uint32_t> properties;  // missing: the query fails
};

// One configuration read as the bus received it. The defaulted comparison lets a test match a
// whole log against an expected vector, which checks order and width as well as offset.
struct ConfigAccess {
    size_t slot;
    uint32_t offset;
    hw::Width width;
    bool operator==(const ConfigAccess&) const = default;
};

class FakeBus final : public testhw::EmptyBus {
public:
    static constexpr size_t kSlots = 4;
    static constexpr uint32_t kBusNumber = 3;

    // A board with two port windows, a memory window and an interrupt on
    // line 16 + slot; UI number = slot, device number 10 + slot.
    static FakeBoard Board(uint16_t subsystemId, size_t slot) {
        FakeBoard board;
        board.identity.subsystemId = subsystemId;
        // Slot 1 gives base 0x1100, so its port windows are 0x1100 to 0x113F and 0x1180 to 0x119F.
        // The stride of 0x100 keeps the windows of neighbouring slots apart.
        uint16_t base = static_cast<uint16_t>(0x1000 + 0x100 * slot);
        board.resources = {
            {hw::Resource::Kind::Port, base, 0x40, 0},
            {hw::Resource::Kind::Memory, 0xF0000000ull + 0x10000ull * slot, 0x1000, 0},
            {hw::Resource::Kind::Port, static_cast<uint16_t>(base + 0x80), 0x20, 0},
            {hw::Resource::Kind::Interrupt, 0, 0, static_cast<uint32_t>(16 + slot)},
        };
        // The address carries the device number in its upper 16 bits: slot 0 gives 10 << 16 =
        // 0xA0000. It has to stay in step with DeviceNumber().
        board.properties = {{hw::DeviceProperty::UiNumber, static_cast<uint32_t>(slot)},
                            {hw::DeviceProperty::BusNumber, kBusNumber},
                            {hw::DeviceProperty::Address, static_cast<uint32_t>((10 + slot) << 16)}};
        return board;
    }

    // The slot must be below kSlots. A board already in the slot is replaced.
    void Insert(size_t slot, const FakeBoard& board) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Boards[slot] = board;
    }
    // From here on the slot reads as all ones, lists no resources and fails its property queries,
    // until Insert() fills it again.
    void Pull(size_t slot) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Boards[slot].reset();
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads go on
    // reading.
    std::vector<ConfigAccess> ConfigLog() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ConfigLog;
    }
    void ClearConfigLog() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ConfigLog.clear();
    }

    size_t SlotCount() const override { return kSlots; }
    bool SlotPresent(size_t slot) const override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return slot < kSlots && m_Boards[slot].has_value();
    }
    uint32_t BusNumber(size_t) const override { return kBusNumber; }
    uint32_t DeviceNumber(size_t slot) const override { return static_cast<uint32_t>(10 + slot); }

    // The access is logged before the slot is checked, so reads of an empty or out-of-range slot
    // show up in the log too. Such a read returns all ones, as a PCI read that no device answers
    // does.
    uint32_t ConfigRead(size_t slot, uint32_t offset, hw::Width width) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ConfigLog.push_back({slot, offset, width});
        if (slot >= kSlots || !m_Boards[slot]) return 0xFFFFFFFF;
        return testhw::ReadConfig(testhw::IdentitySpace(m_Boards[slot]->identity), offset, width);
    }

    std::vector<hw::Resource> Resources(size_t slot) const override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return slot < kSlots && m_Boards[slot] ? m_Boards[slot]->resources : std::vector<hw::Resource>{};
    }
    // An empty slot and a property left out of the board's map both come back as no value.
    std::optional<uint32_t> QueryProperty(size_t slot, hw::DeviceProperty which) const override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (slot >= kSlots || !m_Boards[slot]) return std::nullopt;
        auto found = m_Boards[slot]->properties.find(which);
        if (found == m_Boards[slot]->properties.end()) return std::nullopt;
        return found->second;
    }

    // Lines exist but are never raised.
    std::vector<uint32_t> InterruptLines() const override { return {16, 17, 18, 19}; }

private:
    // Mutable so that the const queries can take the lock as well.
    mutable std::mutex m_Mutex;
    std::array<std::optional<FakeBoard>, kSlots> m_Boards;
    std::vector<ConfigAccess> m_ConfigLog;
};

}  // namespace iotest
