// qeda sim as a user runs it: in a script between the commands whose
// effect it shows, on a stepped rack with a wire from an output to an input,
// and refused where the machine cannot do what it asks.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tooltest;

// Output 0 of the 0xB301 wired to input 0 of the 0xB201; a 0xB101 for its
// digital lines.
constexpr const char* kRack = R"(
[machine]
clock = "stepped"

[[board]]
model = 0xB301

[[board]]
model = 0xB201
analog_inputs = { 0 = { output = { slot = 0, channel = 0 } } }

[[board]]
model = 0xB101
)";

class SimTool : public RackTool {
protected:
    SimTool() : RackTool(kRack) {}
};

// "0.015440000 s (15440000 ns)" -> 15440000; "0.015440000 s  2.499695 V" -> 15440000.
uint64_t Ns(const std::string& line) { return static_cast<uint64_t>(std::stod(line) * 1e9 + 0.5); }

TEST_F(SimTool, AScriptSeesTimeInputsAndOutputsOfTheBoards) {
    const ToolRun run = Script(
        "ao write B301 -c 0 2.5\n"
        "sim now\n"
        "sim advance 10\n"
        "sim now\n"
        "ao write B301 -c 0 -1\n"
        "sim output 0 0\n"
        "sim output 0 0 --history 2\n"
        "ai read B201 -c 0\n"
        "sim analog 1 3 1.25\n"
        "ai read B201 -c 3\n"
        "sim input 2 5 1\n"
        "dio read B101 -l 5\n"
        "dio write B101 -l 6 1\n"
        "sim line 2 6\n"
        "sim line 2 7\n"
        "sim faults\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> out = Lines(run.out);
    ASSERT_EQ(out.size(), 11u) << run.out;
    const uint64_t before = Ns(out[0]);
    const uint64_t after = Ns(out[1]);
    EXPECT_EQ(after - before, 10'000'000u) << "advance moves a stepped clock by exactly its span";
    EXPECT_NE(out[0].find(" s (" + std::to_string(before) + " ns)"), std::string::npos) << out[0];

    // The output drives the volts of its last code; its history has the
    // two writes at the instants they were made.
    EXPECT_NEAR(std::stod(out[2]), -1.0, 0.001) << out[2];
    EXPECT_NEAR(std::stod(out[3].substr(out[3].find("s ") + 2)), 2.5, 0.001) << out[3];
    EXPECT_LE(Ns(out[3]), before);
    EXPECT_GE(Ns(out[4]), after);
    EXPECT_NEAR(std::stod(out[4].substr(out[4].find("s ") + 2)), -1.0, 0.001) << out[4];
    EXPECT_NEAR(std::stod(out[5]), -1.0, 0.001) << "the wired input reads the output: " << out[5];
    EXPECT_NEAR(std::stod(out[6]), 1.25, 0.001) << "the input set by sim analog: " << out[6];
    EXPECT_EQ(out[7], "1") << "the line held on by sim input";
    EXPECT_EQ(out[8], "1") << "the line the driver switched on";
    EXPECT_EQ(out[9], "0");
    EXPECT_EQ(out[10], "no model faults");
}

// On the paced default rack a --wait lasts until the board clock has passed
// it: at least its span, whatever the wall clock does meanwhile.
TEST(SimToolPaced, AWaitOnAPacedClockLetsItsSpanPass) {
    const std::string script = TempPath("paced_script");
    std::ofstream(script) << "sim now\ncounter read B101 0 --wait 200\nsim now\n";
    const ToolRun run = Qeda({"run", script});
    std::remove(script.c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> out = Lines(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    const uint64_t waited = Ns(out[2]) - Ns(out[0]);
    EXPECT_GE(waited, 200'000'000u);
    EXPECT_LT(waited, 60'000'000'000u);
}

TEST_F(SimTool, WhatTheMachineCannotDoIsRefused) {
    struct Case {
        std::vector<std::string> args;
        bool defaultRack;
        int status;
        std::string message;
    };
    const Case cases[] = {
        // The default rack runs paced: only the wall clock moves it.
        {{"sim", "advance", "10"}, true, 1, "paced"},
        {{"sim", "output", "1", "0"}, false, 1, "slot 1 has no analog output 0"},
        {{"sim", "output", "9", "0"}, false, 1, "slot 9 has no analog output 0"},
        {{"sim", "analog", "0", "0", "1.0"}, false, 1, "slot 0 has no analog input 0"},
        {{"sim", "input", "2", "99", "1"}, false, 1, "slot 2 has no digital input line 99"},
        {{"sim", "line", "9", "0"}, false, 1, "slot 9 has no digital output line 0"},
        {{"sim", "input", "2", "0", "2"}, false, 2, "level"},
        {{"sim", "analog", "1", "0", "abc"}, false, 2, "volts 'abc' is not a number"},
        {{"sim", "analog", "1", "0", ""}, false, 2, "volts '' is not a number"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (!c.defaultRack) args.insert(args.begin(), {"--rack", m_rack});
        const ToolRun run = Qeda(args);
        EXPECT_EQ(run.status, c.status) << c.args[1] << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
