// The counting commands of qeda (counter, freq, encoder, pulse) as a user
// runs them: a script on one machine, so that loads, trains and waits
// build on each other, and the mistakes a user can make.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tooltest;

// Stepped: the waits of the script move board time by exactly their length.
constexpr const char* kRack = R"(
[machine]
clock = "stepped"

[[board]]
model = 0xB501
[[board]]
model = 0xB502
[[board]]
model = 0xC501
[[board]]
model = 0xB101
)";

class CountingTool : public RackTool {
protected:
    CountingTool() : RackTool(kRack) {}
};

// Fourteen commands share one machine, and five of them print nothing when they succeed, so nine
// lines come out. The train of 10 pulses at 1000 Hz lasts 10 ms: it is active right after the
// start and over once the status command has waited 20 ms. The count 4660 is the loaded 0x1234 in
// decimal.
TEST_F(CountingTool, LoadsReadBackTrainsEndAndWaitsLetTheBoardsCount) {
    const ToolRun run = Script(
        "counter config C501 4 0x1234 --mode 2\n"
        "counter read C501 4 --json\n"
        "encoder load B501 2 -1 --z -5\n"
        "encoder read B501 2\n"
        "encoder read B501 2 --json\n"
        "pulse start B501 0 1000 --count 10\n"
        "pulse status B501 0 --json\n"
        "pulse status B501 0 --wait 20 --json\n"
        "freq gate B101 1 2\n"
        "freq read B101 1 --json\n"
        "counter setup B502 3 --mode 2 --clock 4\n"
        "counter clear B502 3\n"
        "counter read B502 3 --wait 100\n"
        "counter read B101 1 --json\n");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The B502 count depends on the clear just before it and on the 100 ms wait: 31250 counts in
    // 0.1 s is a clock of 312.5 kHz. A changed wait or an extra one between clear and read would
    // change the number.
    EXPECT_EQ(run.out,
              "{\"board\": \"C501:0\", \"counter\": 4, \"count\": 4660}\n"
              "-1 (Z -5)\n"
              "{\"board\": \"B501:0\", \"channel\": 2, \"position\": -1, \"z\": -5}\n"
              "1000 Hz\n"
              "{\"board\": \"B501:0\", \"channel\": 0, \"active\": true}\n"
              "{\"board\": \"B501:0\", \"channel\": 0, \"active\": false}\n"
              "{\"board\": \"B101:0\", \"channel\": 1, \"hz\": 0, \"count\": 0, \"gate_us\": 87381}\n"
              "31250 (old 0, gate 0)\n"
              "{\"board\": \"B101:0\", \"counter\": 1, \"count\": 0}\n");
}

TEST_F(CountingTool, FunctionsABoardLacksAndBadArgumentsAreRefused) {
    // Status 1 stands for a function the named board lacks, status 2 for an argument refused on
    // its value.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The values lie just outside what is accepted: 8388608 is 2^23, one more than a signed 24-bit
    // position can hold, and 70000 is more than 16 bits can count.
    const Case cases[] = {
        {{"encoder", "read", "B101", "0"}, 1, "B101:0 has no encoders"},
        {{"pulse", "start", "B502", "0", "100"}, 1, "has no pulse generator"},
        {{"counter", "config", "B101", "0", "5"}, 1, "has no 8254-type counters"},
        {{"counter", "setup", "C501", "0", "--mode", "1"}, 1, "is not the ten-counter board"},
        {{"counter", "clear", "C501", "0"}, 1, "cleared by loading a count"},
        {{"freq", "read", "B502", "0"}, 1, "has no frequency counter"},
        {{"pulse", "start", "B501", "0", "0"}, 2, "not a frequency above 0 Hz"},
        {{"pulse", "start", "B501", "0", "100", "--count", "70000"}, 2, "pulse count"},
        {{"encoder", "load", "B501", "0", "8388608"}, 2, "position"},
        {{"freq", "gate", "B101", "0", "4"}, 2, "gate code"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Line(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[1] << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A refusal must leave standard output empty, so that a caller reading data from it never
        // takes a message for a result.
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
