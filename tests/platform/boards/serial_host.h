// A host side for the serial buses, written the way start-up software drives
// them: it keeps a private copy of the control register, changes only its
// own bits and writes the whole copy back at every step, with a busy wait of
// `waitNs` between steps. Tests shorten the wait to prove the models notice.
#pragma once

#include <boards/board.h>
#include <boards/potentiometer.h>
#include <boards/serial_eeprom.h>

#include <cstdint>

namespace boards::test {

class EepromHost {
public:
    EepromHost(Board& board, unsigned addressBits, uint64_t waitNs = SerialEeprom::kMinPhaseNs)
        : m_board(board), m_addressBits(addressBits), m_wait(waitNs) {}

    uint16_t Read(uint8_t address) {
        Wait();
        m_c = ReadControl();
        Wait();
        Set(SerialEeprom::kSelect, true);
        Put();
        Head(2);
        Address(address);
        Wait();
        m_leadingBit = Receive();  // the chip's leading 0
        uint16_t word = 0;
        for (int i = 0; i < 16; ++i) {
            Wait();
            word = static_cast<uint16_t>(word | (Receive() ? 1u : 0u) << (15 - i));
        }
        Wait();
        Set(SerialEeprom::kSelect, false);
        Put();
        Wait();
        return word;
    }

    // `waitReady`: poll data-out for the end of programming before the
    // write-disable instruction, as the driver does.
    void Write(uint8_t address, uint16_t data, bool enableFirst = true, bool waitReady = true) {
        Wait();
        m_c = ReadControl();
        Wait();
        Set(SerialEeprom::kClock, false);
        Set(SerialEeprom::kSelect, true);
        Put();
        Wait();
        if (enableFirst) {
            Head(0);
            Address(m_addressBits == 8 ? 0xC0 : 0x30);
            Wait();
            Set(SerialEeprom::kSelect, false);
            Put();
            Wait();
            Set(SerialEeprom::kSelect, true);
            Put();
            Wait();
        }
        Head(1);
        Address(address);
        for (int i = 15; i >= 0; --i) {
            SendBit(((data >> i) & 1u) != 0);
        }
        Set(SerialEeprom::kSelect, false);
        Put();
        Wait();
        Set(SerialEeprom::kSelect, true);
        Put();
        Wait();
        while (waitReady && (ReadControl() & SerialEeprom::kDataOut) == 0) {
            m_board.Clock().Stall(100'000);
        }
        Head(0);
        Address(0);  // write disable
        Set(SerialEeprom::kSelect, false);
        Put();
    }

    void SendBit(bool b) {
        Wait();
        Set(SerialEeprom::kDataIn, b);
        Set(SerialEeprom::kClock, false);
        Put();
        Wait();
        Set(SerialEeprom::kClock, true);
        Put();
        Wait();
        Set(SerialEeprom::kClock, false);
        Put();
        Wait();
    }

    bool Receive() {
        Wait();
        const uint32_t r = ReadControl();
        Wait();
        Set(SerialEeprom::kClock, true);
        Put();
        Wait();
        Set(SerialEeprom::kClock, false);
        Put();
        Wait();
        return (r & SerialEeprom::kDataOut) != 0;
    }

    void Head(unsigned op) {
        SendBit(true);
        SendBit((op & 2u) != 0);
        SendBit((op & 1u) != 0);
    }

    void Address(uint8_t a) {
        for (int bit = static_cast<int>(m_addressBits) - 1; bit >= 0; --bit) {
            SendBit(((a >> bit) & 1u) != 0);
        }
    }

    void SetWait(uint64_t ns) { m_wait = ns; }
    bool LeadingBit() const { return m_leadingBit; }

private:
    void Wait() { m_board.Clock().Stall(m_wait); }
    void Set(uint32_t bit, bool on) { m_c = on ? (m_c | bit) : (m_c & ~bit); }
    void Put() { m_board.Write(SerialEeprom::kWindow, SerialEeprom::kControl, 4, m_c); }
    uint32_t ReadControl() { return m_board.Read(SerialEeprom::kWindow, SerialEeprom::kControl, 4); }

    Board& m_board;
    unsigned m_addressBits;
    uint64_t m_wait;
    uint32_t m_c = 0;
    bool m_leadingBit = true;
};

// One potentiometer word on nibble `n` of a register, with every line of the
// other ports held high, as the calibration loaders send it. `bits` lets a
// test send a word of the wrong length.
inline void SendPotWord(Board& board, unsigned window, uint32_t offset, unsigned n, unsigned wiper,
                        uint8_t value, unsigned bits = PotentiometerPorts::kWordBits) {
    const unsigned s = 4 * n;
    uint32_t x = 0xFFFF;
    auto put = [&] {
        board.Write(window, offset, 4, x);
        board.Clock().Stall(10'000);
    };
    auto set = [&](unsigned bit, bool on) { x = on ? (x | (1u << bit)) : (x & ~(1u << bit)); };
    put();
    const uint32_t word = (wiper & 1u) << 8 | value;
    set(s + 2, false);
    put();
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
        set(s, ((word >> i) & 1u) != 0);
        put();
        set(s + 1, false);
        put();
        set(s + 1, true);
        put();
    }
    set(s + 2, true);
    put();
}

}  // namespace boards::test
