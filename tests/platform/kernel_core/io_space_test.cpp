// Where I/O space lies. Command 501 hands out memory windows by the low
// half of their address, callers take an entry of 0 for "no window" and the
// raw commands tell memory bases from port bases by it, so no mapped
// register may sit at an address whose low 32 bits are zero or a port.
#include <kernel/sim.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uintptr_t kSize = uintptr_t{64} << 20;
constexpr uintptr_t k4G = uintptr_t{1} << 32;

TEST(IoSpace, KeepsItsLowHalvesClearOfZeroAndOfPortNumbers) {
    constexpr uintptr_t kGuard = 0x10000;
    struct Case {
        const char* what;
        uintptr_t reservation;
        uintptr_t start;
    } cases[] = {
        {"far from a boundary", 7 * k4G + 0x10000000, 7 * k4G + 0x10000000},
        {"ends exactly at one", 8 * k4G - kSize, 8 * k4G - kSize},
        {"starts on one", 7 * k4G, 7 * k4G + kGuard},
        {"starts just above one", 7 * k4G + PAGE_SIZE, 7 * k4G + kGuard},
        {"crosses one", 7 * k4G - 0x1000000, 7 * k4G + kGuard},
        {"crosses one near the end", 7 * k4G - PAGE_SIZE, 7 * k4G + kGuard},
    };
    for (const Case& c : cases) {
        const uintptr_t start = sim::IoSpaceStart(c.reservation, kSize);
        EXPECT_EQ(start, c.start) << c.what;
        // Inside the reservation, and no boundary in it.
        EXPECT_GE(start, c.reservation) << c.what;
        EXPECT_LE(start + kSize, c.reservation + sim::IoSpaceReservation(kSize)) << c.what;
        EXPECT_EQ(start / k4G, (start + kSize - 1) / k4G) << c.what;
        EXPECT_GE(start % k4G, kGuard) << c.what;
    }
}
#endif  // a 32-bit address is all low half

}  // namespace
