// Analog output channels: one 32-bit value register per channel at
// window + 4 * channel, and on boards with selectable ranges a range word
// (bit c set = channel c in the +-5 V range). The model keeps the code each
// channel was last given and turns it into the voltage the channel drives,
// using the board's code format. Value registers and the range word are
// write-only: a read faults and returns 0xFFFFFFFF, except where the board
// takes a read as its update strobe (AoSpec::readStrobes), which reads 0.
#pragma once

#include <boards/board.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace boards {

enum class DaCoding : uint8_t {
    TwosComplement12,  // 0x000 = 0 V, 0x7FF = +full scale, 0x800 = -full scale
    OffsetBinary12,    // 0x800 = 0 V
    OffsetBinary16,    // 0x8000 = 0 V
    TwosComplement16,  // 0x0000 = 0 V
};

struct AoSpec {
    unsigned channels = 0;
    unsigned window = 2;
    uint32_t offset = 0;
    DaCoding coding = DaCoding::TwosComplement12;
    // Range word register (same window), if the board has selectable ranges.
    std::optional<uint32_t> rangeOffset;
    // Bit c: the driver reads channel c's value register after a write (the
    // read strobes the converter's update; it reads 0). Other value
    // registers are write-only.
    uint32_t readStrobes = 0;
};

class AnalogOutputs : public Part {
public:
    static constexpr uint32_t kChannelStride = 4;
    static constexpr double kFullScaleVolts = 10.0;
    static constexpr double kReducedScaleVolts = 5.0;

    AnalogOutputs(Board& board, const AoSpec& spec);

    const AoSpec& Spec() const { return m_spec; }
    unsigned Channels() const { return m_spec.channels; }

    // The code last written to the channel (masked to the converter's bits)
    // and how many times it was written since power-up.
    uint32_t Code(unsigned channel) const;
    uint64_t WriteCount(unsigned channel) const;
    bool ReducedRange(unsigned channel) const;
    double FullScale(unsigned channel) const;
    double Volts(unsigned channel) const;

private:
    Board& m_board;
    const AoSpec m_spec;
    std::vector<uint64_t> m_writes;
};

}  // namespace boards
