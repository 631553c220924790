// The conversion's own formatter gives the C library's "%7.3f " bytes.
#include "analog_units.h"
#include "text_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

// Formats the same float with FormatVolts3 and with snprintf and requires identical bytes. Ours
// builds its string from the returned end pointer, so it needs no terminator in the buffer. The
// inputs are first the volts that AdDigitToVolts yields for 16-bit digits, then random bit
// patterns and chosen edge values.
std::string Ours(float v) {
    char buffer[qedalib::kMaxVoltsFieldBytes];
    char* end = qedalib::FormatVolts3(buffer, v);
    return std::string(buffer, end);
}

std::string Theirs(float v) {
    // The largest float has 39 digits before the point; with sign, point, decimals and space that
    // is 45 characters, so nothing is cut.
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof buffer, "%7.3f ", static_cast<double>(v));
    return std::string(buffer, static_cast<size_t>(n));
}

// Every digit a file can hold, through each kind of range a board reports.
TEST(VoltsFormat, EverySixteenBitDigitInEveryRangeKind) {
    const qedalib::AdRange kinds[] = {
        {0, 4095, -10, 10},        {0, 4095, -5, 5},           {0, 4095, 0, 10},
        {0, 4095, -1, 1},          {0, 16383, -10, 10},        {-32768, 32767, -10, 10},
        {-32768, 32767, 0, 10},    {-32768, 32767, -100000, 100000},
        {-32768, 32767, -25000, 25000}, {-32768, 32767, -2500, 2500},
    };
    for (const auto& range : kinds) {
        // Digits outside a 12-bit or 14-bit range are run as well. Digit -32768 in 0..4095 at +-10
        // V gives about -170.04 V, which overflows the seven-character width.
        for (int32_t digit = -32768; digit <= 32767; ++digit) {
            const float v = qedalib::AdDigitToVolts(digit, range);
            ASSERT_EQ(Ours(v), Theirs(v)) << "digit " << digit << " range " << range.voltLow << ".."
                                          << range.voltHigh;
        }
    }
}

TEST(VoltsFormat, AgreesWithTheCLibraryOnArbitraryFloats) {
    std::mt19937 random(20261218);
    std::uniform_int_distribution<uint32_t> bits;
    for (int i = 0; i < 300000; ++i) {
        // Raw bits also produce infinities, NaNs and denormals, not just plausible voltages. The
        // fixed seed repeats the same patterns on each run.
        uint32_t pattern = bits(random);
        float v;
        std::memcpy(&v, &pattern, sizeof v);
        ASSERT_EQ(Ours(v), Theirs(v)) << "bits 0x" << std::hex << pattern;
    }
    // Ties and signs the formatter must round like the C library does.
    for (const float v : {0.0625f, -0.0625f, 0.0005f, -0.0005f, 0.0f, -0.0f, 9.9995f, -9.9995f,
                          10.0f, -10.0f, 123456.789f, 1e20f, -1e-20f}) {
        // 0.0625 is exact in binary and therefore a true tie at three decimals, whereas 0.0005f
        // only lies close to one. -1e-20f rounds to zero but keeps its sign.
        EXPECT_EQ(Ours(v), Theirs(v)) << v;
    }
}

}  // namespace
