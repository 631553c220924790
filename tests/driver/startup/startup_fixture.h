// Boards on a rig with qedrix installed, for the start-up,
// serial EEPROM and potentiometer tests: requests sent the way the library
// sends them, the driver's record of a board, and decoders that turn the
// access log back into what travelled on the two serial buses.
//
// Every machine checks on destruction that no board saw an EEPROM clock
// phase or data set-up shorter than the chip allows, and that no
// potentiometer received a malformed word.
#pragma once

#include <boards/board.h>
#include <boards/board_factory.h>
#include <boards/potentiometer.h>
#include <boards/serial_eeprom.h>
#include <kernel/services_io.h>
#include <kernel/sim.h>
#include <qeda/protocol.h>
#include <qedrix.h>
#include <rig.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace startuptest {

constexpr unsigned kEepromWindow = boards::SerialEeprom::kWindow;
constexpr uint32_t kEepromControl = boards::SerialEeprom::kControl;
constexpr uint32_t kUntouched = 0xA5A5A5A5;

inline uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline boards::BoardConfig Model(uint16_t model) {
    boards::BoardConfig config;
    config.model = model;
    return config;
}

// The machine: a rig with the boards in slot order and qedrix installed,
// so every board has been started once.
class Machine {
public:
    explicit Machine(const std::vector<boards::BoardConfig>& configs) : m_Rig(configs) {}
    explicit Machine(const boards::BoardConfig& config) : Machine(std::vector<boards::BoardConfig>{config}) {}

    ~Machine() noexcept(false) {
        for (size_t slot = 0; m_Rig.BoardAt(slot) != nullptr; ++slot) {
            const boards::Board& board = *m_Rig.BoardAt(slot);
            for (const auto& v : board.FindPart<boards::SerialEeprom>()->Violations())
                ADD_FAILURE() << "slot " << slot << ": EEPROM phase held " << v.heldNs << " ns at " << v.atNs;
            for (size_t i = 0; const auto* pots = board.FindPart<boards::PotentiometerPorts>(i); ++i)
                EXPECT_TRUE(pots->MalformedWords().empty()) << "slot " << slot << ": malformed potentiometer word";
        }
        if (m_Handle != INVALID_HANDLE_VALUE) CloseHandle(m_Handle);
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    rig::Rig& Rig() { return m_Rig; }
    boards::Board& Board(size_t slot = 0) { return *m_Rig.BoardAt(slot); }
    boards::SerialEeprom& Eeprom(size_t slot = 0) { return *Board(slot).FindPart<boards::SerialEeprom>(); }
    // The potentiometer register serving `port` (0-7 on the output board).
    const boards::PotentiometerPorts& Pots(unsigned port, size_t slot = 0) {
        for (size_t i = 0; const auto* pots = Board(slot).FindPart<boards::PotentiometerPorts>(i); ++i)
            if (pots->HasPort(port)) return *pots;
        throw std::runtime_error("no potentiometer port " + std::to_string(port));
    }
    uint64_t NowNs() { return m_Rig.Clock().NowNs(); }

    // The driver's record of the board.
    QedrixDevice& Device(size_t slot = 0) {
        QedrixDevice* device = KPnpDevice::FromDeviceObject<QedrixDevice>(m_Rig.FunctionDevice(slot));
        if (device == nullptr) throw std::runtime_error("no qedrix device in slot " + std::to_string(slot));
        return *device;
    }

    // One request on slot 0 as the library builds it: 100 bytes of 8-byte
    // slots on the one control code. True when the request succeeded.
    bool Send(int32_t code, std::initializer_list<uint64_t> args) {
        if (m_Handle == INVALID_HANDLE_VALUE) m_Handle = Open(0);
        return SendOn(m_Handle, code, args);
    }
    static bool SendOn(HANDLE handle, int32_t code, std::initializer_list<uint64_t> args) {
        uint8_t packet[qeda::kPacketBytes] = {};
        const uint64_t slot0 = static_cast<uint32_t>(code);
        std::memcpy(packet, &slot0, sizeof slot0);
        size_t slot = 1;
        for (uint64_t arg : args) std::memcpy(packet + qeda::kWideSlotBytes * slot++, &arg, sizeof arg);
        DWORD returned = 0xFFFF;
        const BOOL ok =
            DeviceIoControl(handle, qeda::kIoctlCommand, packet, sizeof packet, nullptr, 0, &returned, nullptr);
        EXPECT_EQ(returned, 0u) << "command " << code;
        return ok != FALSE;
    }

    // Another handle on the board in `slot`.
    static HANDLE Open(size_t slot) {
        std::vector<NtDeviceInterface> list;
        EXPECT_EQ(NtQueryDeviceInterfaces(&kQedrixInterfaceClass, false, &list), STATUS_SUCCESS);
        for (const NtDeviceInterface& i : list) {
            if (i.slot != slot) continue;
            HANDLE h = CreateFileA(i.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            return h;
        }
        ADD_FAILURE() << "no enabled interface for slot " << slot;
        return INVALID_HANDLE_VALUE;
    }

private:
    rig::Rig m_Rig;
    HANDLE m_Handle = INVALID_HANDLE_VALUE;
};

// ---- The EEPROM bus, read back from the access log -----------------------------

// One select period of the EEPROM: the data-in bit taken at each rising
// clock ('0'/'1'), and when select rose and fell.
struct EepromFrame {
    std::string bits;
    uint64_t startNs = 0;
    uint64_t endNs = 0;
};

inline std::vector<EepromFrame> EepromFrames(const boards::Board& board) {
    using boards::SerialEeprom;
    std::vector<EepromFrame> frames;
    bool select = false;
    bool clock = false;
    for (const boards::Access& a : board.AccessLog({kEepromWindow, kEepromControl, boards::Direction::Write})) {
        const bool s = (a.value & SerialEeprom::kSelect) != 0;
        const bool c = (a.value & SerialEeprom::kClock) != 0;
        if (s && !select) frames.push_back({"", a.timeNs, 0});
        if (!s && select) frames.back().endNs = a.timeNs;
        if (s && c && !clock) frames.back().bits += (a.value & SerialEeprom::kDataIn) != 0 ? '1' : '0';
        select = s;
        clock = c;
    }
    return frames;
}

// Bits of a value, most significant first.
inline std::string Bits(uint32_t value, unsigned count) {
    std::string s;
    for (unsigned i = count; i-- > 0;) s += ((value >> i) & 1u) != 0 ? '1' : '0';
    return s;
}

// ---- A potentiometer port, read back from the access log ---------------------------

struct PotTraffic {
    std::vector<std::string> words;  // data bits at each rising clock, per select-low period
    size_t writes = 0;
    bool othersHigh = true;          // every other nibble read 0xF in every write
};

inline PotTraffic PotWords(const boards::Board& board, unsigned window, uint32_t offset, unsigned nibble) {
    PotTraffic traffic;
    uint32_t pins = 0xF;
    for (const boards::Access& a : board.AccessLog({window, offset, boards::Direction::Write})) {
        ++traffic.writes;
        for (unsigned n = 0; n < 4; ++n)
            if (n != nibble && ((a.value >> (4 * n)) & 0xF) != 0xF) traffic.othersHigh = false;
        const uint32_t now = (a.value >> (4 * nibble)) & 0xF;
        const bool selected = (now & boards::PotentiometerPorts::kSelect) == 0;
        if (selected && (pins & boards::PotentiometerPorts::kSelect) != 0) traffic.words.emplace_back();
        if (selected && (now & boards::PotentiometerPorts::kClock) != 0 &&
            (pins & boards::PotentiometerPorts::kClock) == 0)
            traffic.words.back() += (now & boards::PotentiometerPorts::kData) != 0 ? '1' : '0';
        pins = now;
    }
    return traffic;
}

inline size_t TraceCount(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : sim::DebugLines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace startuptest
