// Concurrent writers on one board: every output update is a read-modify-write
// of a shadow word followed by register writes, and none may be lost or
// reordered against another writer's. Meant to run under ThreadSanitizer
// too, with readers of the shadows and the inputs running alongside.
#include "../digital_io/dio_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace diotest {
namespace {

HANDLE OpenAgain(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs `body(handle, index)` on `threads` threads, each with a handle of its
// own, while one more thread keeps reading the shadows and the inputs
// without the register lock.
template <class Body>
void RunConcurrently(DioBoard& board, unsigned threads, Body body) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        HANDLE handle = OpenAgain(board.Path());
        uint32_t value = 0;
        while (!done.load()) {
            DioBoard::SendOn(handle, qeda::kCmdDoReadBack, {0, Addr(&value)});
            DioBoard::SendOn(handle, qeda::kCmdDoReadBack, {1, Addr(&value)});
            DioBoard::SendOn(handle, qeda::kCmdDiGetAll, {Addr(&value)});
        }
        CloseHandle(handle);
    });
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            HANDLE handle = OpenAgain(board.Path());
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            body(handle, t);
            CloseHandle(handle);
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    done = true;
    reader.join();
}

// Writers that each own some lines of both groups toggle them; at the end
// the shadows hold every writer's last state and the registers agree.
TEST(DigitalIoStress, ConcurrentLineWritersLoseNoUpdate) {
    constexpr unsigned kWriters = 6;
    constexpr unsigned kLines = 48;  // 0xB414: four 16-line banks in two groups
    constexpr unsigned kRounds = 150;
    DioBoard board(Model(0xB414));

    auto finalState = [](unsigned line) { return (kRounds - 1 + line) % 2; };
    RunConcurrently(board, kWriters, [&](HANDLE handle, unsigned t) {
        for (unsigned round = 0; round < kRounds; ++round) {
            for (unsigned line = t; line < kLines; line += kWriters) {
                ASSERT_TRUE(DioBoard::SendOn(handle, qeda::kCmdDoPutOne, {line, (round + line) % 2}));
            }
        }
    });

    uint32_t expected[2] = {0, 0};
    for (unsigned line = 0; line < kLines; ++line) {
        if (finalState(line)) {
            expected[line / 32] |= 1u << (line % 32);
        }
    }
    EXPECT_EQ(board.Shadow(0), expected[0]);
    EXPECT_EQ(board.Shadow(1), expected[1]);
    EXPECT_EQ(board.Lines().OutputGroup(0), expected[0]);
    EXPECT_EQ(board.Lines().OutputGroup(1), expected[1]);
}

// Group writes that span four registers appear as one step: after writers
// of different words race, every register carries the same, last word.
TEST(DigitalIoStress, MultiRegisterGroupWritesDoNotInterleave) {
    constexpr unsigned kWriters = 4;
    constexpr unsigned kRounds = 300;
    DioBoard board(Modular(0x50, 0x40));  // outputs on base lines and both modules

    RunConcurrently(board, kWriters, [&](HANDLE handle, unsigned t) {
        for (unsigned round = 0; round < kRounds; ++round) {
            const uint32_t word = 0x01010101u * (t + 1) + round;
            ASSERT_TRUE(DioBoard::SendOn(handle, qeda::kCmdDoPutAll, {word}));
        }
    });

    const uint32_t last = board.Shadow(0);
    EXPECT_EQ(board.Lines().OutputGroup(0), last);
    const boards::Board& hw = board.Hw();
    EXPECT_EQ(hw.Latch(1, 0x8), last);
    EXPECT_EQ(hw.Latch(1, 0xC), last >> 8);
    EXPECT_EQ(hw.Latch(1, 0x0), last >> 16);
    EXPECT_EQ(hw.Latch(1, 0x4), last >> 24);
}

}  // namespace
}  // namespace diotest
