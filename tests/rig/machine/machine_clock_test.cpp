// The default machine's clock: paced with the wall clock unless the rack's
// [machine] table says stepped.
#include "rig.h"

#include <kernel/sim.h>
#include <kernel/sim_io.h>
#include <qedasim.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using WallClock = std::chrono::steady_clock;

uint64_t WallNs(WallClock::time_point from) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now() - from).count());
}

// Virtual time follows the wall clock: it gets anywhere in time, and never
// ahead of the wall (nothing here busy-waits).
TEST(DefaultMachineClock, PacedByDefaultAndFollowsTheWallClock) {
    unsetenv("QEDA_RACK");  // the embedded default rack says nothing of the clock
    // The wall clock is read first: pacing starts after it, so virtual time
    // since then cannot exceed the wall time since then.
    const auto w0 = WallClock::now();
    const uint64_t v0 = QedaSim_NowNs();  // boots the default machine
    ASSERT_NE(rig::DefaultMachine(), nullptr);
    EXPECT_EQ(QedaSim_AdvanceNs(1000), -1) << "a paced clock is not stepped";
    constexpr uint64_t kSpan = 50'000'000;
    const auto deadline = w0 + std::chrono::seconds(20);
    uint64_t v1 = QedaSim_NowNs();
    while (v1 - v0 < kSpan && WallClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        v1 = QedaSim_NowNs();
    }
    const uint64_t wall = WallNs(w0);
    EXPECT_GE(v1 - v0, kSpan) << "virtual time moved with the wall clock";
    EXPECT_LE(v1 - v0, wall + 1'000'000) << "and not ahead of it";
    rig::ShutdownDefaultMachine();
}

TEST(DefaultMachineClock, ASteppedRackMovesOnlyWhenAdvanced) {
    const std::string path = ::testing::TempDir() + "machine_clock_stepped.toml";
    std::ofstream(path) << "[machine]\nclock = \"stepped\"\n\n[[board]]\nmodel = 0xB101\n";
    setenv("QEDA_RACK", path.c_str(), 1);
    const uint64_t v0 = QedaSim_NowNs();
    ASSERT_NE(rig::DefaultMachine(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(QedaSim_NowNs(), v0) << "wall time passing moves nothing";
    EXPECT_EQ(QedaSim_AdvanceNs(10'000'000), 0);
    EXPECT_EQ(QedaSim_NowNs(), v0 + 10'000'000);
    rig::ShutdownDefaultMachine();
    unsetenv("QEDA_RACK");
    std::remove(path.c_str());
}

}  // namespace
