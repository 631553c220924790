// "%7.3f " without the C library's formatter.
//
// A float has 24 significant bits and 1000 needs 10, so value * 1000 is
// exact in double precision. Rounding that product to an integer in the
// default rounding mode (to nearest, ties to even) is then exactly the
// rounding the C library applies to the decimal expansion of the value,
// and the digits follow from integer arithmetic. Values too large for that
// path, infinities and NaNs are left to the C library.
#include "text_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qedalib {

namespace {

constexpr int kFieldWidth = 7;
constexpr double kScale = 1000.0;
// Below this magnitude the scaled value fits an int64 with room to spare.
constexpr double kFastLimit = 1e15;

}  // namespace

char* FormatVolts3(char* out, float value) {
    const double v = static_cast<double>(value);
    if (!std::isfinite(v) || std::fabs(v) >= kFastLimit) {
        const int n = std::snprintf(out, kMaxVoltsFieldBytes, "%7.3f ", v);
        return out + (n > 0 ? n : 0);
    }
    const bool negative = std::signbit(v);
    const auto scaled = static_cast<uint64_t>(std::nearbyint(std::fabs(v) * kScale));
    uint64_t whole = scaled / 1000;
    const auto fraction = static_cast<unsigned>(scaled % 1000);

    // Digits of the whole part, last first.
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);

    const int length = (negative ? 1 : 0) + count + 4;
    char* p = out;
    for (int pad = kFieldWidth - length; pad > 0; --pad) {
        *p++ = ' ';
    }
    if (negative) {
        *p++ = '-';
    }
    while (count > 0) {
        *p++ = digits[--count];
    }
    *p++ = '.';
    *p++ = static_cast<char>('0' + fraction / 100);
    *p++ = static_cast<char>('0' + fraction / 10 % 10);
    *p++ = static_cast<char>('0' + fraction % 10);
    *p++ = ' ';
    return p;
}

}  // namespace qedalib
