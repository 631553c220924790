// Digital potentiometer ports: one nibble of a register per device.
#include "boards/potentiometer.h"

#include <algorithm>

namespace boards {

namespace {

// Decodes the serial words that software clocks out by writing pin levels into a register.
// OnRegisterWrite compares each port's pins with those of the previous write: select going low
// starts a word, clock rises shift bits in, and select going high hands the word to Latch. Latch
// stores a valid word as a wiper value, logs it and tells the listener; other words go only to the
// malformed list. The accessors return copies taken under the board's lock.
constexpr unsigned kNibbleBits = 4;
constexpr uint32_t kNibbleMask = 0xF;
constexpr unsigned kValueBits = 8;
constexpr unsigned kAddressBitPosition = kValueBits;      // in the 10-bit word
constexpr unsigned kLeadingBitPosition = kValueBits + 1;  // always 0 on this device

}  // namespace

// The port count is capped at kPortsPerRegister, so more ports than one register serves are
// silently ignored.
PotentiometerPorts::PotentiometerPorts(Board& board, unsigned window, uint32_t offset,
                                       unsigned firstPort, unsigned ports)
    : m_board(board), m_window(window), m_offset(offset), m_firstPort(firstPort),
      m_portCount(std::min(ports, kPortsPerRegister)) {
    // Write-only: the ports' lines go to the devices, nothing comes back.
    m_board.Declare(window, offset,
                    RegSpec::Output("potentiometer ports",
                                    [this](const RegCycle& cycle) { OnRegisterWrite(cycle.Merged()); },
                                    kWidth32));
}

void PotentiometerPorts::OnRegisterWrite(uint32_t value) {
    for (unsigned n = 0; n < m_portCount; ++n) {
        Port& port = m_ports[n];
        const uint32_t pins = (value >> (kNibbleBits * n)) & kNibbleMask;
        // Select is active low, so a port counts as selected while its bit is 0.
        const bool selectedNow = (pins & kSelect) == 0;
        const bool selectedBefore = (port.pins & kSelect) == 0;
        const bool clockRose = (pins & kClock) != 0 && (port.pins & kClock) == 0;

        if (selectedNow && !selectedBefore) {
            port.shifting = true;
            port.bits = 0;
            port.word = 0;
        }
        // Runs after the start check, so a clock rise in the same write that selects the device
        // already shifts a bit. A rise in the write that deselects it does not.
        if (selectedNow && port.shifting && clockRose) {
            port.word = (port.word << 1) | ((pins & kData) != 0 ? 1u : 0u);
            ++port.bits;
        }
        if (!selectedNow && selectedBefore && port.shifting) {
            Latch(n, port);
        }
        // Stored last, because the edge tests above need the levels of the previous write.
        port.pins = pins;
    }
}

void PotentiometerPorts::Latch(unsigned index, Port& port) {
    const uint64_t now = m_board.Clock().NowNs();
    port.shifting = false;
    const bool leadingClear = ((port.word >> kLeadingBitPosition) & 1u) == 0;
    // The word needs exactly kWordBits bits and a clear leading bit. 0x1A5 passes and sets wiper 1
    // to 0xA5; 0x2A5 has bit 9 set and is rejected, leaving the wipers untouched.
    if (port.bits != kWordBits || !leadingClear) {
        m_malformed.push_back(Malformed{m_firstPort + index, port.bits, port.word, now});
        return;
    }
    const unsigned wiper = (port.word >> kAddressBitPosition) & 1u;
    const auto value = static_cast<uint8_t>(port.word & 0xFFu);
    port.wipers[wiper] = value;
    m_loads.push_back(Load{m_firstPort + index, wiper, value, now});
    if (m_listener) {
        m_listener(m_firstPort + index, wiper, value);
    }
}

void PotentiometerPorts::SetLoadListener(std::function<void(unsigned, unsigned, uint8_t)> listener) {
    auto guard = m_board.Lock();
    m_listener = std::move(listener);
}

uint8_t PotentiometerPorts::Wiper(unsigned port, unsigned wiper) const {
    auto guard = m_board.Lock();
    // An unknown port or wiper reads as 0, which is also a possible wiper value.
    if (!HasPort(port) || wiper >= kWipers) {
        return 0;
    }
    return m_ports[port - m_firstPort].wipers[wiper];
}

std::vector<PotentiometerPorts::Load> PotentiometerPorts::Loads() const {
    auto guard = m_board.Lock();
    return m_loads;
}

std::vector<PotentiometerPorts::Malformed> PotentiometerPorts::MalformedWords() const {
    auto guard = m_board.Lock();
    return m_malformed;
}

}  // namespace boards
