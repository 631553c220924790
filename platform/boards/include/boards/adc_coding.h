// What an analog-input converter answers for a voltage: the input range a
// channel's range code selects on a model, and the code the converter
// produces for a voltage in that range (nearest code, clipped at both ends).
//
// Shared by the single-conversion converters and the scan model, so that a
// sample means the same wherever it comes from. Everything here is the
// hardware's property: full scales and codings are those of the board's
// converter chip and input amplifier.
#pragma once

#include <cmath>
#include <cstdint>

namespace boards {

enum class AdCoding : uint8_t {
    OffsetBinary12,    // 0 .. 4095 over the range
    TwosComplement14,  // -8192 .. 8191 over the range, sign-extended to 16 bits
    TwosComplement16,  // -32768 .. 32767 over the range
    RkOffsetBinary12,  // 0 .. 4095, read in two halves (RK converter)
};

// The amplifier of a model: full scale per gain code and whether the
// bipolar bit is honoured (boards that are always bipolar ignore it).
struct AdAmplifier {
    double fullScale[4];
    bool alwaysBipolar;
};

inline constexpr AdAmplifier kAmplifierStandard{{10.0, 5.0, 2.0, 1.0}, false};
inline constexpr AdAmplifier kAmplifierB203{{10.0, 5.0, 2.5, 1.25}, true};
inline constexpr AdAmplifier kAmplifierRk{{10.0, 5.0, 2.0, 1.0}, true};

struct AdInputRange {
    double low;
    double high;
};

// Range code: gain code in bits 0-1, bipolar in bit 2.
inline AdInputRange InputRange(const AdAmplifier& amp, uint32_t rangeCode) {
    const double full = amp.fullScale[rangeCode & 3u];
    const bool bipolar = amp.alwaysBipolar || (rangeCode & 4u) != 0;
    return {bipolar ? -full : 0.0, full};
}

inline unsigned CodeBits(AdCoding coding) {
    switch (coding) {
    case AdCoding::TwosComplement14:
        return 14;
    case AdCoding::TwosComplement16:
        return 16;
    default:
        return 12;
    }
}

// The code for `volts` as the converter delivers it on its data lines
// (two's-complement codes as their bit patterns, 14-bit sign-extended to 16
// bits). A voltage beyond the range gives the end code; NaN reads as 0 V.
inline uint32_t AdCode(AdCoding coding, const AdInputRange& range, double volts) {
    const unsigned bits = CodeBits(coding);
    const double steps = static_cast<double>((1u << bits) - 1);
    if (std::isnan(volts)) volts = 0.0;
    double x = std::nearbyint((volts - range.low) / (range.high - range.low) * steps);
    if (x < 0.0) x = 0.0;
    if (x > steps) x = steps;
    const auto code = static_cast<uint32_t>(x);  // 0 .. 2^bits - 1 from the low end
    switch (coding) {
    case AdCoding::TwosComplement14: {
        const uint32_t twos = (code ^ 0x2000u) & 0x3FFFu;
        return (twos & 0x2000u) != 0 ? (twos | 0xC000u) : twos;
    }
    case AdCoding::TwosComplement16:
        return (code ^ 0x8000u) & 0xFFFFu;
    default:
        return code;
    }
}

}  // namespace boards
