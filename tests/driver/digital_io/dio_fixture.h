// One board in a simulated computer with qedrix installed, opened through
// its device interface, and the digital-I/O commands sent the way the
// library sends them: a 100-byte packet of 8-byte slots on the one control
// code through DeviceIoControl, results stored through addresses of the
// caller's variables.
//
// Register expectations are written as (window, offset, value) cycles taken
// from the board's access log between Mark() and the query.
#pragma once

#include <boards/board.h>
#include <boards/board_factory.h>
#include <boards/digital_io.h>
#include <kernel/services_io.h>
#include <qeda/protocol.h>
#include <qedrix.h>
#include <rig.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace diotest {

// EEPROM word that tells the generation of a board whose configuration
// revision is below 0x10; 0xFFFF marks the first generation.
constexpr uint16_t kGenerationWord = 50;
constexpr uint8_t kFirstGenRevision = 0x0F;

// Put in a result variable before a command; a command that stores nothing
// leaves it there.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

inline boards::BoardConfig Model(uint16_t model) {
    boards::BoardConfig config;
    config.model = model;
    return config;
}

// A board of the first generation (the driver's m_Minver 1).
inline boards::BoardConfig FirstGen(uint16_t model) {
    boards::BoardConfig config = Model(model);
    config.revision = kFirstGenRevision;
    config.eeprom[kGenerationWord] = 0xFFFF;
    return config;
}

// The modular board with module codes in its two slots (nullopt: empty).
inline boards::BoardConfig Modular(std::optional<uint8_t> slot0, std::optional<uint8_t> slot1) {
    boards::BoardConfig config = Model(0xB434);
    config.modules = {slot0, slot1};
    return config;
}

struct Reg {
    unsigned window;
    uint32_t offset;
    bool operator==(const Reg&) const = default;
    auto operator<=>(const Reg&) const = default;
};

struct Cycle {
    unsigned window;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Cycle&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reg& r) {
    return os << "window " << r.window << " + 0x" << std::hex << r.offset << std::dec;
}
inline std::ostream& operator<<(std::ostream& os, const Cycle& c) {
    return os << "window " << c.window << " + 0x" << std::hex << c.offset << " = 0x" << c.value
              << std::dec;
}

inline uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class DioBoard {
public:
    // A rig with the one board and qedrix installed (the rig's default).
    explicit DioBoard(const boards::BoardConfig& config) : m_Rig(std::vector<boards::BoardConfig>{config}) {
        std::vector<NtDeviceInterface> interfaces;
        EXPECT_EQ(NtQueryDeviceInterfaces(&kQedrixInterfaceClass, false, &interfaces), STATUS_SUCCESS);
        EXPECT_EQ(interfaces.size(), 1u);
        if (!interfaces.empty()) {
            m_Path = interfaces[0].path;
        }
        m_Handle = CreateFileA(m_Path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(m_Handle, INVALID_HANDLE_VALUE);
        // The modular board knows its modules only after the module count
        // the library sends when it identifies the board.
        if (config.model == 0xB434) {
            uint8_t record[0x40] = {};
            EXPECT_TRUE(Send(qeda::kCmdCountDioModules, {Addr(record)}));
        }
        Mark();
    }
    // The rig shuts down after the handle is closed, with the kernel's
    // removal and unload checks.
    ~DioBoard() {
        if (m_Handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_Handle);
        }
    }
    DioBoard(const DioBoard&) = delete;
    DioBoard& operator=(const DioBoard&) = delete;

    boards::Board& Hw() { return *m_Rig.BoardAt(0); }
    // Model faults the test provoked on purpose, as (window, offset) pairs;
    // taking them keeps the rig from failing the test.
    std::vector<std::pair<unsigned, uint32_t>> TakeModelFaults() {
        std::vector<std::pair<unsigned, uint32_t>> at;
        for (const boards::ModelFault& fault : m_Rig.ExpectModelFaults()) at.emplace_back(fault.window, fault.offset);
        return at;
    }
    // The driver's record of the board, for the start-up facts the tests
    // build on.
    QedrixDevice& Device() {
        return *KPnpDevice::FromDeviceObject<QedrixDevice>(m_Rig.FunctionDevice(0));
    }
    boards::DigitalIo& Lines() { return *Hw().FindPart<boards::DigitalIo>(); }
    HANDLE Handle() const { return m_Handle; }
    // The board's device-interface path, for more handles.
    const std::string& Path() const { return m_Path; }

    // One request as the library builds it; true when it succeeded. Every
    // request reports 0 bytes returned, whatever output buffer it offers.
    bool Send(int32_t code, std::initializer_list<uint64_t> args) { return SendOn(m_Handle, code, args); }

    static bool SendOn(HANDLE handle, int32_t code, std::initializer_list<uint64_t> args) {
        uint8_t packet[qeda::kPacketBytes] = {};
        const uint64_t slot0 = static_cast<uint32_t>(code);
        std::memcpy(packet, &slot0, sizeof slot0);
        size_t slot = 1;
        for (uint64_t arg : args) {
            std::memcpy(packet + slot * qeda::kWideSlotBytes, &arg, sizeof arg);
            ++slot;
        }
        uint8_t out[qeda::kPacketBytes] = {};
        DWORD returned = 0xFFFF;
        const BOOL ok = DeviceIoControl(handle, qeda::kIoctlCommand, packet, sizeof packet, out,
                                        sizeof out, &returned, nullptr);
        EXPECT_EQ(returned, 0u) << "command " << code;
        return ok != FALSE;
    }

    // A command whose last slot is the address of a 32-bit result; nullopt
    // when the command stored nothing.
    std::optional<uint32_t> Query(int32_t code, std::optional<uint64_t> arg = std::nullopt) {
        uint32_t result = kUntouched;
        const bool ok = arg ? Send(code, {*arg, Addr(&result)}) : Send(code, {Addr(&result)});
        EXPECT_TRUE(ok) << "command " << code;
        return result == kUntouched ? std::nullopt : std::optional<uint32_t>(result);
    }

    void Command(int32_t code, std::initializer_list<uint64_t> args) {
        EXPECT_TRUE(Send(code, args)) << "command " << code;
    }

    void SetUsage(uint8_t code) { Command(qeda::kCmdDioSetUsage, {code}); }
    std::optional<uint32_t> GetOne(int32_t line) { return Query(qeda::kCmdDiGetOne, static_cast<uint32_t>(line)); }
    std::optional<uint32_t> GetAll() { return Query(qeda::kCmdDiGetAll); }
    std::optional<uint32_t> GetGroup(uint32_t group) { return Query(qeda::kCmdDiGetGroup, group); }
    void PutOne(int32_t line, uint32_t state) {
        Command(qeda::kCmdDoPutOne, {static_cast<uint32_t>(line), state});
    }
    void PutAll(uint32_t value) { Command(qeda::kCmdDoPutAll, {value}); }
    void PutGroup(uint32_t group, uint32_t value) { Command(qeda::kCmdDoPutGroup, {group, value}); }
    uint32_t Shadow(uint32_t group) { return Query(qeda::kCmdDoReadBack, group).value_or(kUntouched); }

    // Register cycles since the last Mark().
    void Mark() { Hw().ClearAccessLog(); }
    std::vector<Cycle> Writes() const { return Cycles(boards::Direction::Write); }
    // The registers read, in ascending order (the order of reads within one
    // word is not a property the driver promises).
    std::vector<Reg> Reads() const {
        std::vector<Reg> regs;
        for (const Cycle& c : Cycles(boards::Direction::Read)) {
            regs.push_back({c.window, c.offset});
        }
        std::sort(regs.begin(), regs.end());
        return regs;
    }

private:
    std::vector<Cycle> Cycles(boards::Direction dir) const {
        std::vector<Cycle> cycles;
        boards::AccessFilter filter;
        filter.dir = dir;
        for (const boards::Access& a : const_cast<DioBoard*>(this)->Hw().AccessLog(filter)) {
            cycles.push_back({a.window, a.offset, a.value});
        }
        return cycles;
    }

    rig::Rig m_Rig;
    std::string m_Path;
    HANDLE m_Handle = INVALID_HANDLE_VALUE;
};

inline std::vector<Reg> Sorted(std::vector<Reg> regs) {
    std::sort(regs.begin(), regs.end());
    return regs;
}

}  // namespace diotest
