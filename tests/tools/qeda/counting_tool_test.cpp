// The counting commands of qeda (counter, freq, encoder, pulse) as a user
// runs them: a script on one machine, so that loads, trains and waits
// build on each other, and the mistakes a user can make.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Temp(const std::string& name) {
    return ::testing::TempDir() + "qeda_counting_test_" + std::to_string(getpid()) + "_" + name;
}

std::string Slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ToolRun Qeda(std::vector<std::string> args) {
    const std::string out = Temp("out");
    const std::string err = Temp("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("QEDA_RACK=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> argv{const_cast<char*>(QEDA_TOOL)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ToolRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, QEDA_TOOL, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = Slurp(out);
    run.err = Slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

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

class CountingTool : public ::testing::Test {
protected:
    void SetUp() override {
        m_rack = Temp("rack.toml");
        std::ofstream(m_rack) << kRack;
    }
    void TearDown() override { std::remove(m_rack.c_str()); }

    ToolRun Script(const std::string& lines) {
        const std::string script = Temp("script");
        std::ofstream(script) << lines;
        ToolRun run = Qeda({"--rack", m_rack, "run", script});
        std::remove(script.c_str());
        return run;
    }
    ToolRun Line(std::vector<std::string> args) {
        args.insert(args.begin(), {"--rack", m_rack});
        return Qeda(args);
    }

    std::string m_rack;
};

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
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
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
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
