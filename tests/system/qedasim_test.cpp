// The control interface of the physical side, as a test program uses it on
// a stepped machine: time moves only when the program says, inputs follow
// their sources at the instant reached, and what the program sets or the
// board drives is seen on both sides.
#include "system_fixture.h"

#include <qedasim.h>
#include <rack.h>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace systest {
namespace {

constexpr uint64_t kMs = 1'000'000;

constexpr const char* kRack = R"(
[[board]]                 # slot 0
model = 0xB101
inputs = { 0 = 1, 5 = { square = { frequency = 10.0 } } }
analog_inputs = { 1 = { sine = { amplitude = 5.0, frequency = 10.0 } } }

[[board]]                 # slot 1
model = 0xB402
)";

TEST(ControlInterface, SteppedTimeMovesOnlyWhenAdvancedAndInputsFollowTheirSources) {
    rig::Rig machine(rig::ParseRack(kRack, "control.toml"));
    Loaded board(0xB101);
    ASSERT_TRUE(board.Valid());

    const uint64_t start = QedaSim_NowNs();
    EXPECT_EQ(QedaSim_NowNs(), start) << "nothing moves a stepped clock by itself";
    const boards::Board& b101 = *machine.BoardAt(0);
    for (int step = 0; step < 30; ++step) {
        ASSERT_EQ(QedaSim_AdvanceNs(10 * kMs), 0);
        const uint64_t t = QedaSim_NowNs();
        EXPECT_EQ(t, start + static_cast<uint64_t>(step + 1) * 10 * kMs);
        // The square wave: on for the first half of each 100 ms from boot.
        EXPECT_EQ(QEDA_DI_GetOne(board.Get(), 5), t % (100 * kMs) < 50 * kMs ? 1 : 0) << t;
        EXPECT_EQ(QEDA_DI_GetOne(board.Get(), 0), 1);
        // The sine at that instant.
        const double seconds = static_cast<double>(t) / 1e9;
        EXPECT_NEAR(b101.Signals().AnalogIn(1, QedaSim_NowNs()),
                    5.0 * std::sin(2.0 * std::numbers::pi * 10.0 * seconds), 1e-9);
    }
}

TEST(ControlInterface, InputLinesSetAndOutputLinesReadThroughTheInterface) {
    rig::Rig machine(rig::ParseRack(kRack, "control.toml"));
    Loaded b101(0xB101);
    Loaded b402(0xB402);
    ASSERT_TRUE(b101.Valid() && b402.Valid());

    EXPECT_EQ(QEDA_DI_GetOne(b101.Get(), 3), 0);
    EXPECT_EQ(QedaSim_SetInputLine(0, 3, 1), 0);
    EXPECT_EQ(QEDA_DI_GetOne(b101.Get(), 3), 1);
    EXPECT_EQ(QedaSim_SetInputLine(0, 0, 0), 0) << "replaces the rack's constant";
    EXPECT_EQ(QEDA_DI_GetOne(b101.Get(), 0), 0);

    QEDA_DO_PutOne(b402.Get(), 40, 1);
    EXPECT_EQ(QedaSim_GetOutputLine(1, 40), 1);
    EXPECT_EQ(QedaSim_GetOutputLine(1, 41), 0);

    // What a board does not have, or a slot the rack does not fill.
    EXPECT_EQ(QedaSim_SetInputLine(0, 8, 1), -1);
    EXPECT_EQ(QedaSim_SetInputLine(0, 1, 2), -1);
    EXPECT_EQ(QedaSim_SetInputLine(1, 0, 1), -1) << "0xB402 has no inputs";
    EXPECT_EQ(QedaSim_SetInputLine(7, 0, 1), -1);
    EXPECT_EQ(QedaSim_GetOutputLine(1, 64), -1);
    EXPECT_EQ(QedaSim_GetOutputLine(-1, 0), -1);
    EXPECT_EQ(QedaSim_SetAnalogInput(0, 15, 1.5), 0);
    EXPECT_EQ(machine.BoardAt(0)->Signals().AnalogIn(15, QedaSim_NowNs()), 1.5);
    EXPECT_EQ(QedaSim_SetAnalogInput(0, 16, 1.5), -1);
    EXPECT_EQ(QedaSim_SetAnalogInput(1, 0, 1.5), -1);
    EXPECT_TRUE(std::isnan(QedaSim_GetAnalogOutput(1, 0)));
    EXPECT_EQ(QedaSim_OutputHistory(1, 0, nullptr, nullptr, 0), -1);

    // Model faults: the rig's, as lines; a short buffer gets their start.
    std::string lines;
    for (const boards::ModelFault& fault : machine.ModelFaults()) lines += fault.Line() + "\n";
    std::vector<char> text(lines.size() + 1, 'x');
    EXPECT_EQ(QedaSim_ModelFaults(text.data(), text.size()), static_cast<int32_t>(machine.ModelFaults().size()));
    EXPECT_EQ(std::string(text.data()), lines);
    char shortText[8] = "xxxxxxx";
    QedaSim_ModelFaults(shortText, 4);
    EXPECT_EQ(std::string(shortText), lines.substr(0, 3));
    machine.ExpectModelFaults();
    EXPECT_EQ(QedaSim_ModelFaults(shortText, sizeof shortText), 0);
    EXPECT_STREQ(shortText, "");
}

// An analog output's volts, and when they changed, through the interface;
// another board's input wired to it through a lag follows at its own pace.
TEST(ControlInterface, AnalogOutputsAndTheirHistoryAndAWiredInput) {
    rig::Rig machine(rig::ParseRack(R"(
[[board]]
model = 0xB101
[[board]]
model = 0xB201
analog_inputs = { 2 = { output = { slot = 0, channel = 1, gain = 2.0, offset = 0.5, lag = 0.1 } } }
)",
                                    "wired.toml"));
    Loaded out(0xB101);
    ASSERT_TRUE(out.Valid());
    const int32_t before = QedaSim_OutputHistory(0, 1, nullptr, nullptr, 0);
    ASSERT_GE(before, 0);
    ASSERT_EQ(QedaSim_AdvanceNs(5 * kMs), 0);
    QEDA_DA_Out(out.Get(), 1, 2.5f);
    const uint64_t changed = QedaSim_NowNs();
    EXPECT_NEAR(QedaSim_GetAnalogOutput(0, 1), 2.5, 0.01);
    EXPECT_TRUE(std::isnan(QedaSim_GetAnalogOutput(0, 2))) << "0xB101 has two outputs";

    double seconds[2] = {};
    double volts[2] = {};
    ASSERT_EQ(QedaSim_OutputHistory(0, 1, nullptr, nullptr, 0), before + 1);
    ASSERT_EQ(QedaSim_OutputHistory(0, 1, seconds, volts, 1), 1) << "the latest change";
    EXPECT_LE(seconds[0], static_cast<double>(changed) / 1e9);
    EXPECT_GT(seconds[0], static_cast<double>(changed - kMs) / 1e9);
    EXPECT_NEAR(volts[0], 2.5, 0.01);
    const int32_t two = std::min(before + 1, 2);
    ASSERT_EQ(QedaSim_OutputHistory(0, 1, seconds, volts, 2), two) << "oldest first, the latest last";
    EXPECT_NEAR(volts[two - 1], 2.5, 0.01);

    // One time constant after the change the wired input has gone 63% of
    // the way from 0.5 V (rest) towards 2 x 2.5 + 0.5 V.
    ASSERT_EQ(QedaSim_AdvanceNs(100 * kMs), 0);
    const double step = 2.0 * QedaSim_GetAnalogOutput(0, 1);
    const double elapsed = static_cast<double>(QedaSim_NowNs()) / 1e9 - seconds[0];
    EXPECT_NEAR(machine.BoardAt(1)->Signals().AnalogIn(2, QedaSim_NowNs()),
                0.5 + step * (1.0 - std::exp(-elapsed / 0.1)), 1e-6);
}

}  // namespace
}  // namespace systest
