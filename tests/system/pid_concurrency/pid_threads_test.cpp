// The loops' parameters changed while the interrupt routine runs them: one
// thread moves virtual time on (so every interrupt runs the loop step), one
// sets new parameters over and over and now and then switches the loops
// off and on. Whatever the interleaving, every call succeeds and the loop
// step never sees a half-written or freed block; afterwards the last
// parameters hold the plant at their setpoint.
#include <qedalib.h>
#include <qedasim.h>
#include <rack.h>
#include <rig.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint64_t kMs = 1'000'000;

QEDA_PidLoopSettings Loop(float setpoint) {
    QEDA_PidLoopSettings s{};
    s.Setpoint = setpoint;
    s.OutMax = 10.0f;
    s.OutMin = -10.0f;
    s.Kp = 1.0f;
    s.Ti = 20.0f;
    s.SetpointChannel = -1;
    s.FeedbackChannel = 0;
    s.OutChannel = 0;
    return s;
}

TEST(PidThreads, ParametersChangedWhileTheInterruptRoutineRunsTheLoops) {
    rig::Rig machine(rig::ParseRack(R"(
[[board]]
model = 0xB101
analog_inputs = { 0 = { output = { slot = 0, channel = 0, lag = 0.01 } } }
)",
                                    "plant.toml"));
    QEDA_HANDLE board = QEDA_LoadDevice(0xB101, 0);
    ASSERT_NE(board, reinterpret_cast<QEDA_HANDLE>(intptr_t{-1}));
    ASSERT_EQ(QEDA_PID_Enable(board), 1);
    const int32_t list[1] = {0};
    ASSERT_EQ(QEDA_US_Start(board, 1, list, 1000, 500, 1), 1000);

    std::atomic<bool> done{false};
    std::thread clock([&] {
        for (int i = 0; i < 300; ++i) {
            machine.StepBy(kMs);
            machine.Settle();
        }
        done = true;
    });
    std::atomic<int> failures{0};
    std::thread changer([&] {
        for (int i = 0; !done; ++i) {
            const QEDA_PidLoopSettings s = Loop(i % 2 == 0 ? 4.0f : 6.0f);
            if (QEDA_PID_SetParams(board, 1, &s) != 1) ++failures;
            if (i % 16 == 15 && (QEDA_PID_Disable(board) != 1 || QEDA_PID_Enable(board) != 1)) ++failures;
            std::this_thread::yield();
        }
    });
    clock.join();
    changer.join();
    EXPECT_EQ(failures.load(), 0);

    const QEDA_PidLoopSettings last = Loop(5.0f);
    ASSERT_EQ(QEDA_PID_SetParams(board, 1, &last), 1);
    for (int i = 0; i < 500; ++i) {
        machine.StepBy(kMs);
        machine.Settle();
    }
    EXPECT_NEAR(QEDA_US_RetrvOne(board, 0, QEDA_US_CurCount(board)), 5.0, 0.02);
    QEDA_US_Stop(board, 1);
    QEDA_UnloadDevice(board);
}

}  // namespace
