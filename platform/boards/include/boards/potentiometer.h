// AD8402-type digital potentiometers on the serial ports of one register.
//
// The low 16 bits of the register carry up to four independent three-wire
// ports, one nibble each: data (bit 0 of the nibble), clock (bit 1, data is
// taken on the rising edge) and select (bit 2, active low). A device has two
// 8-bit wipers and takes a 10-bit word while selected: a 0, the wiper
// address bit, then the eight value bits most significant first. The word is
// latched into the wiper when select rises; a word of any other length (or
// with the leading bit set) is dropped and recorded as malformed.
#pragma once

#include <boards/board.h>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace boards {

class PotentiometerPorts : public Part {
public:
    static constexpr unsigned kPortsPerRegister = 4;
    static constexpr uint32_t kData = 1u << 0;    // bits of one port's nibble
    static constexpr uint32_t kClock = 1u << 1;
    static constexpr uint32_t kSelect = 1u << 2;  // active low
    static constexpr unsigned kWordBits = 10;
    static constexpr unsigned kWipers = 2;
    static constexpr uint8_t kPowerOnWiper = 0x80;  // midscale after power-up

    struct Load {
        unsigned port;  // numbered from FirstPort()
        unsigned wiper;
        uint8_t value;
        uint64_t atNs;
    };
    struct Malformed {
        unsigned port;
        unsigned bits;  // how many bits were clocked in
        uint32_t word;  // as shifted in, first bit most significant
        uint64_t atNs;
    };

    // Ports are numbered firstPort .. firstPort + ports - 1 (nibble 0 first),
    // so two registers can serve consecutive channel numbers.
    PotentiometerPorts(Board& board, unsigned window, uint32_t offset, unsigned firstPort,
                       unsigned ports = kPortsPerRegister);

    unsigned Window() const { return m_window; }
    uint32_t Offset() const { return m_offset; }
    unsigned FirstPort() const { return m_firstPort; }
    unsigned PortCount() const { return m_portCount; }
    bool HasPort(unsigned port) const {
        return port >= m_firstPort && port < m_firstPort + m_portCount;
    }

    uint8_t Wiper(unsigned port, unsigned wiper) const;
    // Called (board lock held) after a word was latched into a wiper; the
    // part a potentiometer trims recomputes its output there.
    void SetLoadListener(std::function<void(unsigned port, unsigned wiper, uint8_t value)> listener);
    std::vector<Load> Loads() const;
    std::vector<Malformed> MalformedWords() const;

private:
    struct Port {
        uint32_t pins = 0;      // nibble as last written
        bool shifting = false;  // select seen falling
        unsigned bits = 0;
        uint32_t word = 0;
        std::array<uint8_t, kWipers> wipers{kPowerOnWiper, kPowerOnWiper};
    };

    void OnRegisterWrite(uint32_t value);
    void Latch(unsigned index, Port& port);

    Board& m_board;
    const unsigned m_window;
    const uint32_t m_offset;
    const unsigned m_firstPort;
    const unsigned m_portCount;
    std::array<Port, kPortsPerRegister> m_ports{};
    std::vector<Load> m_loads;
    std::vector<Malformed> m_malformed;
    std::function<void(unsigned, unsigned, uint8_t)> m_listener;
};

}  // namespace boards
