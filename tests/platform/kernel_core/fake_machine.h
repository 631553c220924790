// A tiny machine for the kernel-core tests: a bus that logs every cycle,
// answers scripted reads, has a few interrupt lines the test drives, and a
// clock that only moves when stalled or slept on.
#pragma once

#include <gtest/gtest.h>
#include <kernel/hardware.h>
#include <kernel/sim.h>

#include <fake_hardware.h>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kctest {

struct Cycle {
    enum class Space { Port, Memory } space;
    bool write;
    uint64_t address;
    hw::Width width;
    uint32_t value;
    bool operator==(const Cycle&) const = default;
};

// No slots: only register cycles and interrupt lines.
class FakeBus final : public testhw::EmptyBus {
public:
    explicit FakeBus(std::vector<uint32_t> lines = {5, 9}) : m_Lines(std::move(lines)) {}

    uint32_t PortRead(uint16_t port, hw::Width width) override { return Read(Cycle::Space::Port, port, width); }
    void PortWrite(uint16_t port, hw::Width width, uint32_t value) override {
        Write(Cycle::Space::Port, port, width, value);
    }
    uint32_t MemRead(uint64_t physical, hw::Width width) override {
        return Read(Cycle::Space::Memory, physical, width);
    }
    void MemWrite(uint64_t physical, hw::Width width, uint32_t value) override {
        Write(Cycle::Space::Memory, physical, width, value);
    }

    std::vector<uint32_t> InterruptLines() const override { return m_Lines; }
    bool LineAsserted(uint32_t line) const override {
        std::lock_guard lock(m_Mutex);
        auto it = m_Levels.find(line);
        return it != m_Levels.end() && it->second;
    }
    void SetInterruptSink(hw::InterruptSink* sink) override {
        std::lock_guard lock(m_Mutex);
        m_Sink = sink;
    }
    // Test side.
    void SetLine(uint32_t line, bool asserted) {
        hw::InterruptSink* sink;
        {
            std::lock_guard lock(m_Mutex);
            if (m_Levels[line] == asserted) return;
            m_Levels[line] = asserted;
            sink = m_Sink;
        }
        if (sink != nullptr) sink->LineChanged(line, asserted);
    }
    void ScriptRead(uint64_t address, uint32_t value) {
        std::lock_guard lock(m_Mutex);
        m_Script[address] = value;
    }
    // Called for every write (outside the bus lock), e.g. to drop a line.
    void OnWrite(std::function<void(const Cycle&)> hook) {
        std::lock_guard lock(m_Mutex);
        m_OnWrite = std::move(hook);
    }
    std::vector<Cycle> Log() const {
        std::lock_guard lock(m_Mutex);
        return m_Log;
    }
    void ClearLog() {
        std::lock_guard lock(m_Mutex);
        m_Log.clear();
    }

private:
    uint32_t Read(Cycle::Space space, uint64_t address, hw::Width width) {
        std::lock_guard lock(m_Mutex);
        auto it = m_Script.find(address);
        uint32_t value = it != m_Script.end() ? it->second : 0xFFFFFFFF;
        if (width < 4) value &= (1u << (8 * width)) - 1;
        m_Log.push_back({space, false, address, width, value});
        return value;
    }
    void Write(Cycle::Space space, uint64_t address, hw::Width width, uint32_t value) {
        std::function<void(const Cycle&)> hook;
        Cycle c{space, true, address, width, value};
        {
            std::lock_guard lock(m_Mutex);
            m_Log.push_back(c);
            hook = m_OnWrite;
        }
        if (hook) hook(c);
    }

    mutable std::mutex m_Mutex;
    std::vector<uint32_t> m_Lines;
    std::map<uint32_t, bool> m_Levels;
    std::map<uint64_t, uint32_t> m_Script;
    std::vector<Cycle> m_Log;
    std::function<void(const Cycle&)> m_OnWrite;
    hw::InterruptSink* m_Sink = nullptr;
};

// Boots the kernel on a fresh FakeBus for each test.
class BootedTest : public ::testing::Test {
protected:
    void SetUp() override { sim::Kernel::Boot(m_Bus); }
    void TearDown() override { sim::Kernel::Shutdown(); }
    FakeBus m_Bus;
};

}  // namespace kctest
