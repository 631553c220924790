// The encoder channels of 0xB501: a 24-bit position counter and a 16-bit
// index (Z) counter per channel, counting the board's EncoderMotion inputs.
//
// Registers (channel ch 0-3):
//   window 2 + 0x20        write  control nibble of channel ch in bits 4ch..4ch+3:
//                                 bit 1 load the preset (held while set),
//                                 bit 2 count, bit 3 option flag
//   window 2 + 0x24        write  2-bit mode field of channel ch in bits 2ch, 2ch+1
//   window 4 + 0x18        read   the mode fields as written
//   window 3 + 0x20 + 8ch  write  preset bits 0-15;  read count bits 0-15
//   window 3 + 0x24 + 8ch  write  preset bits 16-23; read count bits 16-23
//   window 4 + 0x20, 0x24  read   channel 4's count, low and high part
//   window 4 + 4ch         read   Z counter
//   window 4 + 0x30 + 4ch  write  Z counter preset (loaded at the write)
//
// A position counter powers up at 0x800000 (position 0) and idle; while its
// count bit is set it follows the motion (counts up for a positive rate, down
// for a negative one), wrapping at 24 bits; while its load bit is set it holds
// the preset. The mode field is kept and read back; the count is the motion's
// count in every mode. Channel 4 has no control: it counts from power-up.
// Z counters power up at 0x8000 and move by one for every index pulse the
// motion passes (one every `indexEvery` counts), up or down with the
// direction, whatever the position counter's control.
#pragma once

#include <boards/board.h>

#include <array>
#include <cstdint>

namespace boards {

class Encoders : public Part {
public:
    static constexpr unsigned kChannels = 5;  // 0-3 full channels, 4 position only
    static constexpr uint32_t kPowerUpCount = 0x800000;
    static constexpr uint32_t kPowerUpZ = 0x8000;

    explicit Encoders(Board& board);
    uint32_t RawAt(unsigned channel, uint64_t tNs) const;
    uint16_t ZAt(unsigned channel, uint64_t tNs) const;
    uint32_t Preset(unsigned channel) const { return m_ch[channel].preset; }

private:
    struct Channel {
        uint32_t preset = 0;
        uint32_t base = kPowerUpCount;
        uint64_t refNs = 0;
        bool counting = false;
        bool loading = false;
        uint32_t zBase = kPowerUpZ;
        uint64_t zRefNs = 0;
    };
    int64_t Motion(unsigned channel, uint64_t tNs) const;
    int64_t IndexPulses(unsigned channel, uint64_t tNs) const;
    void WriteControl(uint32_t word);
    void WritePreset(unsigned channel, uint32_t preset);

    Board& m_board;
    std::array<Channel, kChannels> m_ch{};
};

}  // namespace boards
