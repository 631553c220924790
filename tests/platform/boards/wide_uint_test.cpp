// The two-word 128-bit class the 32-bit build uses for exact time products,
// held against the compiler's own 128-bit type on random and boundary values.
#include <boards/wide_uint.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#if defined(__SIZEOF_INT128__)

namespace {

__extension__ typedef unsigned __int128 Native;

Native ToNative(boards::WideUint v) { return (Native{v.High()} << 64) | v.Low(); }
boards::WideUint FromNative(Native v) {
    return boards::WideUint(static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v));
}

TEST(WideUint, AgreesWithTheBuiltInType) {
    std::mt19937_64 random(20261219);
    // Words the models multiply and divide by (10^9, base clocks, periods),
    // carries and borrows across the halves, and random ones.
    std::vector<Native> values = {0, 1, 2, 1'000'000'000, 60'000'000, 0xFFFFFFFFull, 0x100000000ull,
                                  ~uint64_t{0}, Native{~uint64_t{0}} + 1, ~Native{0}};
    for (int i = 0; i < 300; ++i) {
        const Native high = random() >> (random() % 64);
        values.push_back((random() % 3 == 0 ? high << 64 : Native{0}) | random() >> (random() % 64));
    }
    for (const Native a : values) {
        for (const Native b : values) {
            const boards::WideUint x = FromNative(a), y = FromNative(b);
            ASSERT_EQ(ToNative(x + y), a + b);
            ASSERT_EQ(ToNative(x - y), a - b);
            ASSERT_EQ(ToNative(x * y), a * b);
            ASSERT_EQ(x < y, a < b);
            ASSERT_EQ(x == y, a == b);
            if (b != 0) {
                ASSERT_EQ(ToNative(x / y), a / b);
                ASSERT_EQ(ToNative(x % y), a % b);
            }
        }
        ASSERT_EQ(static_cast<uint64_t>(FromNative(a)), static_cast<uint64_t>(a));
        ASSERT_DOUBLE_EQ(static_cast<double>(FromNative(a)), static_cast<double>(a));
    }
}

}  // namespace

#endif
