// The digit/volt rules, bit for bit: the fixed-scale conversions, input
// digits scaled with a range description (whole volts and 1/10000 V), and
// volts turned into output digits, with the safe answers for values and
// descriptions the formulas cannot take.
#include <gtest/gtest.h>

#include <analog_units.h>
#include <qedalib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using qedalib::AdRange;
using qedalib::DaRange;

// Pins the conversions between board digits and volts to exact results. Input digits are scaled
// linearly from the low limit, and volts are turned back into output digits by the inverse
// formula, truncated and clamped. Floats are compared by their bits, which catches a change in the
// last place and tells 0.0 from -0.0, which compare equal as floats. Descriptions that would lead
// to a division by zero have fixed answers.
uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

TEST(DigitToVolt, FixedScalesHoldBitForBit) {
    struct Case {
        const char* what;
        float (*fn)(int16_t, float, float);
        int16_t digit;
        float low, high;
        uint32_t bits;
    };
    // The result is the first limit plus digit * width / steps: 2048 * 20 / 4095 - 10 is about
    // 0.00244. The 16-bit scale first adds 32768, so digit 0 becomes 32768 * 20 / 65535 - 10,
    // about 0.00015. The width is taken without its sign, which is why swapped limits give 10 + 20
    // = 30.
    const Case cases[] = {
        {"12-bit top", QEDA_DigitToVolt, 4095, -10.0f, 10.0f, 0x41200000},     // 10.0
        {"12-bit bottom", QEDA_DigitToVolt, 0, -10.0f, 10.0f, 0xc1200000},     // -10.0
        {"12-bit mid", QEDA_DigitToVolt, 2048, -10.0f, 10.0f, 0x3b201000},     // 0.00244236
        {"12-bit unipolar", QEDA_DigitToVolt, 1000, 0.0f, 5.0f, 0x3f9c49c5},   // 1.2210013
        {"12-bit swapped", QEDA_DigitToVolt, 4095, 10.0f, -10.0f, 0x41f00000}, // 30.0: up from the first limit
        {"14-bit mid", QEDA_Digit14ToVolt, 8192, -10.0f, 10.0f, 0x3a200000},   // 0.00061035
        {"14-bit top", QEDA_Digit14ToVolt, 16383, -10.0f, 10.0f, 0x41200000},
        {"16-bit low end", QEDA_Digit16ToVolt, -32768, -10.0f, 10.0f, 0xc1200000},
        {"16-bit high end", QEDA_Digit16ToVolt, 32767, -10.0f, 10.0f, 0x41200000},
        {"16-bit zero", QEDA_Digit16ToVolt, 0, -10.0f, 10.0f, 0x39200000},     // one half step up
        {"16-bit 1.25 V", QEDA_Digit16ToVolt, 32767, -1.25f, 1.25f, 0x3fa00000},
        {"16-bit small", QEDA_Digit16ToVolt, 100, -1.25f, 1.25f, 0x3b7b4000},
    };
    for (const Case& c : cases) EXPECT_EQ(Bits(c.fn(c.digit, c.low, c.high)), c.bits) << c.what;
}

TEST(AdDigitToVolts, WholeVoltsAndTenThousandthsHoldBitForBit) {
    struct Case {
        int32_t digit;
        AdRange range;
        uint32_t bits;
    };
    // Digit 13107 at +-25000 traces as (13107 + 32768) / 65535 * 5 - 2.5, about 1.00004 V. In the
    // 7..7 case the volt limits are usable, but the digit span is zero and would be the divisor.
    const Case cases[] = {
        {4095, {0, 4095, -10, 10}, 0x41200000},                   // 10.0
        {4095, {0, 4095, -5000, 5000}, 0x3f000000},               // above 10: 1/10000 V, so 0.5
        {2559, {0, 4095, -10, 10}, 0x401fe200},                   // 2.4981689
        {13107, {-32768, 32767, -25000, 25000}, 0x3f800140},      // 0xB203 at +-2.5 V
        {-32768, {-32768, 32767, 0, 10}, 0x00000000},             // unipolar 16-bit at 0 V
        {0, {-32768, 32767, -100000, 100000}, 0x39200000},
        {1234, {0, 0, 0, 0}, 0x00000000},                         // no description: 0.0, no division
        {1234, {7, 7, -10, 10}, 0x00000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bits(qedalib::AdDigitToVolts(c.digit, c.range)), c.bits)
            << c.digit << " in " << c.range.digitLow << ".." << c.range.digitHigh;
}

TEST(DaVoltsToDigit, TruncatesAndClampsToTheRange) {
    // Volts come first here and digits second, the reverse of AdRange.
    const DaRange twelve{-10, 10, 0, 4095};
    const DaRange sixteen{-10, 10, 0, 65535};
    const DaRange twos{-5, 5, -32768, 32767};
    struct Case {
        float volts;
        DaRange range;
        int32_t digit;
    };
    // For 3 V on the 16-bit range, 13 / 20 * 65535 = 42597.75 is cut to 42597. On the two's
    // complement range 1 V gives 6 / 10 * 65535 - 32768 = 6553. Huge and infinite volts end at the
    // nearest digit limit.
    const Case cases[] = {
        {0.0f, twelve, 2047},   // 2047.5 truncated
        {10.0f, twelve, 4095},
        {-10.0f, twelve, 0},
        {-11.0f, twelve, 0},    // would be -204: wraps to about +9 V on the board
        {11.0f, twelve, 4095},
        {3.0f, sixteen, 42597},
        {1.0f, twos, 6553},
        {-1e30f, twos, -32768},
        {std::numeric_limits<float>::infinity(), twos, 32767},
    };
    for (const Case& c : cases) EXPECT_EQ(qedalib::DaVoltsToDigit(c.volts, c.range), c.digit) << c.volts;
    // NaN has no place in the range, and equal volt limits would make the divisor zero. The result
    // tests false in these cases.
    EXPECT_FALSE(qedalib::DaVoltsToDigit(std::nanf(""), twelve));
    EXPECT_FALSE(qedalib::DaVoltsToDigit(1.0f, DaRange{}));
    EXPECT_FALSE(qedalib::DaVoltsToDigit(1.0f, DaRange{5, 5, 0, 4095}));
}

TEST(TruncateToInt32, TowardZeroAndSaturating) {
    EXPECT_EQ(qedalib::TruncateToInt32(2.5), 2);
    EXPECT_EQ(qedalib::TruncateToInt32(-5.9), -5);
    EXPECT_EQ(qedalib::TruncateToInt32(0.5), 0);
    EXPECT_EQ(qedalib::TruncateToInt32(1.25), 1);
    // Converting an out-of-range double or a NaN to int32_t is undefined in C++, so these must be
    // caught before the cast: 3e9 becomes 2147483647 and NaN becomes 0.
    EXPECT_EQ(qedalib::TruncateToInt32(3e9), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(qedalib::TruncateToInt32(-3e9), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(qedalib::TruncateToInt32(std::nan("")), 0);
}

}  // namespace
