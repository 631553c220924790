// qeda wfm and qeda pid as a user runs them: playback followed across the
// lines of a script, a PID loop watched on a rack that wires the output to
// its input through a lag, and the mistakes a user can make.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using namespace tooltest;

// Stepped, so that waits and watches move board time exactly.
constexpr const char* kRack = R"(
[machine]
clock = "stepped"
[[board]]
model = 0xB101
analog_inputs = { 0 = { output = { slot = 0, channel = 0, lag = 0.01 } } }
[[board]]
model = 0xB301
)";

// Each test gets the rack above, with board time that moves only when a command waits, so
// positions and times can be compared exactly.
class ControlTool : public RackTool {
protected:
    ControlTool() : RackTool(kRack) {}
};

// The file holds five points, split by commas, spaces and line ends, after a comment that must be
// skipped. At 100 points/s a point lasts 10 ms, so 25 ms in, point 2 is playing. After 200 ms
// more, both 50 ms loops are over: playback rests on point 4, and the count stays at 1 because the
// last loop ends without wrapping.
TEST_F(ControlTool, PlaybackIsFollowedAcrossTheLinesOfAScript) {
    const std::string points = TempPath("points.csv");
    std::ofstream(points) << "# a ramp\n-1.0, -0.5\n0.0 0.5\n1.0\n";
    const std::string script = TempPath("script");
    std::ofstream(script) << "wfm start B301 -c 1 --file " << points << " --rate 100 --loops 2\n"
                          << "wfm status B301 -c 1 --wait 25 --json\n"
                          << "wfm status B301 -c 1 --wait 200\n"
                          << "wfm start B301 -c 0 --sine 10 --rate 1000 --json\n";
    const ToolRun run = Line({"run", script});
    std::remove(points.c_str());
    std::remove(script.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    // The 10 Hz sine at 1000 points/s needs 1000 / 10 = 100 points for one period, the number the
    // last line reports.
    EXPECT_EQ(run.out,
              "100 points/s, 5 points\n"
              "{\"board\": \"B301:0\", \"channel\": 1, \"position\": 2, \"loops\": 0}\n"
              "point 4, loops completed 1\n"
              "{\"board\": \"B301:0\", \"channel\": 0, \"rate\": 1000, \"points\": 100}\n");
}

TEST_F(ControlTool, AWatchedPiLoopSettlesAtItsSetpoint) {
    const ToolRun run =
        Line({"pid", "watch", "B101", "--setpoint", "5", "--ti", "20", "--duration", "500", "--every", "250", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line)) all.push_back(line);
    // 500 ms watched every 250 ms gives two lines. Just the second is compared, once the loop has
    // had time to settle.
    ASSERT_EQ(all.size(), 2u) << run.out;
    EXPECT_EQ(all[1].rfind("{\"board\": \"B101:0\", \"t_ms\": 500, \"setpoint\": 5.0000, \"measured\": 4.99", 0), 0u)
        << all[1];
    // Output 0 feeds input 0 through a lag with no gain or offset set, so a settled loop must put
    // out the voltage it measures.
    EXPECT_NE(all[1].find("\"output\": 5.0"), std::string::npos) << all[1];
}

TEST_F(ControlTool, MistakesAreRefusedWithTheirReason) {
    // Status 1 means the board lacks the function, status 2 that the arguments are wrong. A 1 Hz
    // sine at 10000 points/s would need 10000 points, more than the 4096 a table may hold.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"pid", "set", "B301"}, 1, "B301:0 runs no PID loops"},
        {{"pid", "set", "B101", "--output", "2"}, 2, "output channel 2"},
        {{"pid", "watch", "B101", "--setpoint", "1", "--setpoint-channel", "1"}, 2, "not both"},
        {{"pid", "set", "B101", "--min", "2", "--max", "1"}, 2, "lower limit is above"},
        {{"wfm", "start", "B101", "-c", "0", "--sine", "10", "--rate", "1000"}, 1, "plays no waveforms"},
        {{"wfm", "start", "B301", "-c", "0", "--rate", "1000"}, 2, "--file POINTS and --sine HZ"},
        {{"wfm", "start", "B301", "-c", "0", "--sine", "1", "--rate", "10000"}, 2, "2 to 4096 points"},
        {{"wfm", "status", "B301", "-c", "2"}, 2, "channel"},
    };
    for (const auto& c : cases) {
        const ToolRun run = Line(c.args);
        EXPECT_EQ(run.status, c.status) << c.args[0] << " " << c.args[1] << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

}  // namespace
