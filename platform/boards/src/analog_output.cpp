// Analog output value registers and the range word.
#include "boards/analog_output.h"

#include <iterator>

namespace boards {

namespace {

struct CodingInfo {
    DaCoding coding;
    unsigned bits;
    bool offsetBinary;
};

constexpr CodingInfo kCodings[] = {
    {DaCoding::TwosComplement12, 12, false},
    {DaCoding::OffsetBinary12, 12, true},
    {DaCoding::OffsetBinary16, 16, true},
    {DaCoding::TwosComplement16, 16, false},
};

const CodingInfo& Info(DaCoding coding) {
    for (const auto& info : kCodings) {
        if (info.coding == coding) {
            return info;
        }
    }
    return kCodings[0];
}

}  // namespace

AnalogOutputs::AnalogOutputs(Board& board, const AoSpec& spec)
    : m_board(board), m_spec(spec), m_writes(spec.channels, 0) {
    static constexpr const char* kNames[] = {"output 0 value", "output 1 value", "output 2 value",
                                             "output 3 value", "output 4 value", "output 5 value",
                                             "output 6 value", "output 7 value"};
    for (unsigned ch = 0; ch < m_spec.channels; ++ch) {
        const char* name = ch < std::size(kNames) ? kNames[ch] : "output value";
        RegSpec value = RegSpec::Output(name, [this, ch](const RegCycle&) { ++m_writes[ch]; }, kWidth32);
        if (Bit(m_spec.readStrobes, ch)) {
            value.readable = true;
            value.read = [](const RegCycle&) { return 0u; };
        }
        m_board.Declare(m_spec.window, m_spec.offset + kChannelStride * ch, std::move(value));
    }
    if (m_spec.rangeOffset) {
        // The range word's offset also strobes channel 0's update on read.
        RegSpec range = RegSpec::Output("output range word", {}, kWidth32);
        range.readable = true;
        range.read = [](const RegCycle&) { return 0u; };
        m_board.Declare(m_spec.window, *m_spec.rangeOffset, std::move(range));
    }
}

uint32_t AnalogOutputs::Code(unsigned channel) const {
    if (channel >= m_spec.channels) {
        return 0;
    }
    const uint32_t mask = (1u << Info(m_spec.coding).bits) - 1;
    return m_board.Latch(m_spec.window, m_spec.offset + kChannelStride * channel) & mask;
}

uint64_t AnalogOutputs::WriteCount(unsigned channel) const {
    auto guard = m_board.Lock();
    return channel < m_spec.channels ? m_writes[channel] : 0;
}

bool AnalogOutputs::ReducedRange(unsigned channel) const {
    return m_spec.rangeOffset && Bit(m_board.Latch(m_spec.window, *m_spec.rangeOffset), channel);
}

double AnalogOutputs::FullScale(unsigned channel) const {
    return ReducedRange(channel) ? kReducedScaleVolts : kFullScaleVolts;
}

// Codes span -full scale .. +full scale over the converter's range.
double AnalogOutputs::Volts(unsigned channel) const {
    const CodingInfo& info = Info(m_spec.coding);
    const int32_t half = 1 << (info.bits - 1);
    const auto code = static_cast<int32_t>(Code(channel));
    const int32_t signedCode = code >= half ? code - 2 * half : code;
    const int32_t centred = info.offsetBinary ? code - half : signedCode;
    return FullScale(channel) * static_cast<double>(centred) / static_cast<double>(half);
}

}  // namespace boards
