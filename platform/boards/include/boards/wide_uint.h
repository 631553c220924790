// Unsigned 128-bit arithmetic for exact time products (cycle or period
// counts times 10^9 outgrow 64 bits). U128 is the compiler's own type where
// it has one; the 32-bit build's compiler has none, and there U128 is
// WideUint, a small two-word class with the few operations the models use
// (built everywhere, so the 64-bit tests hold it against the built-in type).
#pragma once

#include <cstdint>

namespace boards {

class WideUint {
public:
    constexpr WideUint() = default;
    constexpr WideUint(uint64_t v) : m_Low(v) {}  // implicit, as for a built-in type
    constexpr WideUint(uint64_t high, uint64_t low) : m_High(high), m_Low(low) {}

    constexpr uint64_t High() const { return m_High; }
    constexpr uint64_t Low() const { return m_Low; }

    explicit constexpr operator uint64_t() const { return m_Low; }
    explicit constexpr operator double() const {
        return static_cast<double>(m_High) * 18446744073709551616.0 + static_cast<double>(m_Low);
    }

    friend constexpr WideUint operator+(WideUint a, WideUint b) {
        WideUint r;
        r.m_Low = a.m_Low + b.m_Low;
        r.m_High = a.m_High + b.m_High + (r.m_Low < a.m_Low ? 1 : 0);
        return r;
    }
    friend constexpr WideUint operator-(WideUint a, WideUint b) {
        WideUint r;
        r.m_Low = a.m_Low - b.m_Low;
        r.m_High = a.m_High - b.m_High - (a.m_Low < b.m_Low ? 1 : 0);
        return r;
    }
    // The low 128 bits of the product, as the built-in type wraps.
    friend constexpr WideUint operator*(WideUint a, WideUint b) {
        WideUint r = MulWide(a.m_Low, b.m_Low);
        r.m_High += a.m_High * b.m_Low + a.m_Low * b.m_High;
        return r;
    }
    friend constexpr WideUint operator/(WideUint a, WideUint b) { return DivMod(a, b, nullptr); }
    friend constexpr WideUint operator%(WideUint a, WideUint b) {
        WideUint rest;
        DivMod(a, b, &rest);
        return rest;
    }

    friend constexpr bool operator==(WideUint a, WideUint b) { return a.m_High == b.m_High && a.m_Low == b.m_Low; }
    friend constexpr bool operator<(WideUint a, WideUint b) {
        return a.m_High != b.m_High ? a.m_High < b.m_High : a.m_Low < b.m_Low;
    }
    friend constexpr bool operator>(WideUint a, WideUint b) { return b < a; }
    friend constexpr bool operator<=(WideUint a, WideUint b) { return !(b < a); }
    friend constexpr bool operator>=(WideUint a, WideUint b) { return !(a < b); }

private:
    static constexpr WideUint MulWide(uint64_t a, uint64_t b) {
        const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
        const uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        WideUint r;
        r.m_Low = (middle << 32) | (p00 & 0xFFFFFFFFu);
        r.m_High = p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
        return r;
    }
    constexpr WideUint Shl1() const {
        WideUint r;
        r.m_High = (m_High << 1) | (m_Low >> 63);
        r.m_Low = m_Low << 1;
        return r;
    }
    // Shift-and-subtract long division; a divisor of 0 divides as the
    // built-in type would not, so callers never pass one.
    static constexpr WideUint DivMod(WideUint a, WideUint b, WideUint* rest) {
        WideUint quotient;
        WideUint remainder;
        for (int bit = 127; bit >= 0; --bit) {
            remainder = remainder.Shl1();
            const uint64_t word = bit >= 64 ? a.m_High : a.m_Low;
            remainder.m_Low |= (word >> (bit & 63)) & 1;
            if (remainder >= b) {
                remainder = remainder - b;
                if (bit >= 64)
                    quotient.m_High |= uint64_t{1} << (bit - 64);
                else
                    quotient.m_Low |= uint64_t{1} << bit;
            }
        }
        if (rest != nullptr) *rest = remainder;
        return quotient;
    }

    uint64_t m_High = 0;
    uint64_t m_Low = 0;
};

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 U128;
#else
using U128 = WideUint;
#endif

}  // namespace boards
