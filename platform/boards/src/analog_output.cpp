// Analog output value registers and the range word.
#include "boards/analog_output.h"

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
    for (unsigned ch = 0; ch < m_spec.channels; ++ch) {
        m_board.OnWrite(m_spec.window, m_spec.offset + kChannelStride * ch,
                        [this, ch](const RegCycle&) { ++m_writes[ch]; });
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
