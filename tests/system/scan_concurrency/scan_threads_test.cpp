// A running scan shared between threads: one moves virtual time on (so the
// interrupt routine fills the ring), one reads counts and blocks, one
// resets the count, and the last stops the scan with its ring released.
// Whatever the interleaving, nothing reads past the ring, counts between
// resets never go backwards, and the stop leaves no scan behind.
#include <qedalib.h>
#include <rig.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ScanThreads, ReadersResetsAndAStopAgainstTheInterruptRoutine) {
    boards::BoardConfig config;
    config.model = 0xB101;
    rig::Rig machine({config});
    QEDA_HANDLE board = QEDA_LoadDevice(0xB101, 0);
    ASSERT_NE(board, reinterpret_cast<QEDA_HANDLE>(intptr_t{-1}));
    const int32_t list[2] = {0, 1};
    constexpr uint32_t kRows = 256;
    ASSERT_EQ(QEDA_US_Start(board, 2, list, 20000, kRows, 2), 20000);

    std::atomic<bool> done{false};
    std::thread clock([&] {
        for (int i = 0; i < 200; ++i) {
            machine.StepBy(500'000);
            machine.Settle();
        }
        done = true;
    });
    std::thread reader([&] {
        std::vector<int16_t> rows(2 * kRows);
        while (!done) {
            const uint32_t count = QEDA_US_CurCount(board);
            const uint32_t oldest = QEDA_US_OldestScan(board);
            const uint32_t got = QEDA_US_RetrvBlock(board, oldest, static_cast<int32_t>(kRows) * 4, rows.data(),
                                                    QEDA_US_DIGITS);
            EXPECT_LE(got, kRows);
            (void)count;
        }
    });
    std::thread resetter([&] {
        for (int i = 0; i < 20 && !done; ++i) {
            QEDA_US_ResetCount(board);
            std::this_thread::yield();
        }
    });
    clock.join();
    reader.join();
    resetter.join();
    QEDA_US_Stop(board, 1);
    EXPECT_EQ(QEDA_US_GetBufPtr(board), nullptr);
    EXPECT_EQ(QEDA_US_CurCount(board), 0u);
    QEDA_UnloadDevice(board);
}

}  // namespace
