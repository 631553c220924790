// Running a program as a user does: a process of its own started without a
// shell, standard output and error each caught in a file, and the exit
// status (128 + the signal's number when a signal ended it). QEDA_RACK is
// never inherited from the test's own environment, so a run sees only the
// rack it is given.
#pragma once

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

namespace tooltest {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A path of this test process's own in the test's temporary directory.
inline std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "qeda_tool_test_" + std::to_string(getpid()) + "_" + name;
}

// Runs `program` with `args`; `rackVariable` set means QEDA_RACK is set to
// it, unset means the variable is removed. `stdoutPath` set sends standard
// output there instead of to `out`.
inline ToolRun Exec(const std::string& program, const std::vector<std::string>& args,
                    const char* rackVariable = nullptr, const char* stdoutPath = nullptr) {
    const std::string outPath = stdoutPath != nullptr ? stdoutPath : TempPath("stdout");
    const std::string errPath = TempPath("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("QEDA_RACK=", 0) != 0) env.emplace_back(*e);
    }
    if (rackVariable != nullptr) env.push_back(std::string("QEDA_RACK=") + rackVariable);

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    ToolRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (stdoutPath == nullptr) {
        run.out = ReadFile(outPath);
        std::remove(outPath.c_str());
    }
    run.err = ReadFile(errPath);
    std::remove(errPath.c_str());
    return run;
}

inline ToolRun Qeda(const std::vector<std::string>& args, const char* rackVariable = nullptr) {
    return Exec(QEDA_TOOL, args, rackVariable);
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A fixture whose tests run qeda on one rack file, written before each test
// from `rackText` and removed after it.
class RackTool : public ::testing::Test {
protected:
    explicit RackTool(const char* rackText) : m_rackText(rackText) {}

    void SetUp() override {
        m_rack = TempPath("rack.toml");
        std::ofstream(m_rack) << m_rackText;
    }
    void TearDown() override { std::remove(m_rack.c_str()); }

    // One command on the rack.
    ToolRun Line(std::vector<std::string> args) {
        args.insert(args.begin(), {"--rack", m_rack});
        return Qeda(args);
    }

    // `lines` as a script that `qeda run` executes on one machine.
    ToolRun Script(const std::string& lines) {
        const std::string script = TempPath("script");
        std::ofstream(script) << lines;
        ToolRun run = Line({"run", script});
        std::remove(script.c_str());
        return run;
    }

    std::string m_rack;

private:
    const char* m_rackText;
};

}  // namespace tooltest
