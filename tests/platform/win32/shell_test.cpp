// The shell launcher: requests are recorded; in spawn mode they start the
// program directly, never through a command shell.
#include <win32/sim.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// ShellExecuteA returns a number dressed as an HINSTANCE: above 32 means success, anything else is
// an error code. The cast makes it comparable.
INT_PTR Value(HINSTANCE result) { return reinterpret_cast<INT_PTR>(result); }

// Tests begin in record mode, where a request is noted but nothing is started. Each also has an
// empty directory of its own, in which the programs started by the spawn tests leave files as
// proof that they ran.
class Win32Shell : public ::testing::Test {
protected:
    void SetUp() override {
        win32sim::Reset();
        win32sim::SetShellMode(win32sim::ShellMode::Record);
        // The process id and test name keep test runs that overlap from sharing a directory.
        m_Dir = fs::temp_directory_path() / ("qeda_win32_shell_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run could already hold the file a test waits for, so it
        // is cleared before it is created.
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
    }
    void TearDown() override {
        win32sim::Reset();
        fs::remove_all(m_Dir);
    }

    // Spawned children run on their own; give them a moment to act.
    static bool AppearsWithin(const fs::path& path, std::chrono::milliseconds limit) {
        // Polls every 5 ms against a steady clock, so a change of the system time cannot stretch
        // or cut the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last look after the deadline catches a file that appeared during the final sleep,
        // and gives a zero limit one check.
        return fs::exists(path);
    }

    fs::path m_Dir;
};

TEST_F(Win32Shell, ShellExecuteIsRecordedAndAnsweredWithTheConfiguredResult) {
    EXPECT_GT(Value(ShellExecuteA(nullptr, "open", "http://example.invalid/help", nullptr, nullptr, SW_SHOWMAXIMIZED)), 32);
    // Applies to the calls that follow; the request already recorded keeps its own result.
    win32sim::SetShellExecuteResult(SE_ERR_NOASSOC);
    EXPECT_EQ(Value(ShellExecuteA(nullptr, "open", "doc.htm", "", nullptr, SW_SHOW)), SE_ERR_NOASSOC);

    const auto requests = win32sim::TakeShellRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, win32sim::ShellRequest::Kind::ShellExecute);
    EXPECT_EQ(requests[0].operation, "open");
    EXPECT_EQ(requests[0].file, "http://example.invalid/help");
    // The null parameters pointer is recorded as an empty string.
    EXPECT_EQ(requests[0].parameters, "");
    EXPECT_EQ(requests[0].show, SW_SHOWMAXIMIZED);
    // No process was started in record mode, so there is no id. Spawn mode records a positive one.
    EXPECT_EQ(requests[0].pid, 0);
    EXPECT_EQ(requests[1].result, SE_ERR_NOASSOC);
    // Taking the requests empties the list.
    EXPECT_TRUE(win32sim::TakeShellRequests().empty());
}

TEST_F(Win32Shell, WinExecIsRecordedWithItsArgumentVector) {
    // WinExec counts anything above 31 as success, one lower than the ShellExecuteA limit. The two
    // spaces before the address are deliberate input for the splitter.
    EXPECT_GT(WinExec("\"C:\\Program Files\\Viewer\\view.exe\" -nohome  http://example.invalid/", SW_SHOW), 31u);
    win32sim::SetWinExecResult(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(WinExec("missing.exe", SW_SHOW), ERROR_FILE_NOT_FOUND);

    const auto requests = win32sim::TakeShellRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].kind, win32sim::ShellRequest::Kind::WinExec);
    // The command line is kept exactly as given, double space included; only argv has the quotes
    // and extra blanks removed.
    EXPECT_EQ(requests[0].commandLine, "\"C:\\Program Files\\Viewer\\view.exe\" -nohome  http://example.invalid/");
    EXPECT_EQ(requests[0].argv,
              (std::vector<std::string>{"C:\\Program Files\\Viewer\\view.exe", "-nohome", "http://example.invalid/"}));
    EXPECT_EQ(requests[1].result, static_cast<INT_PTR>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32Shell, CommandLinesSplitByTheQuotingRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Quotes may open in the middle of a word: the text a"b c"d keeps its inner space, loses the
    // quotes and stays one argument, ab cd. An empty or blank line yields no arguments, not one
    // empty argument.
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\"b c\"d", {"ab cd"}},
        {"a\\\\b", {"a\\\\b"}},             // backslashes not before a quote are literal
        {"a\\\"b", {"a\"b"}},               // \" is a literal quote
        {"\"a\\\\\" b", {"a\\", "b"}},      // \\" is one backslash, then the quote ends
        {"\"a\"\"b\"", {"a\"b"}},           // a doubled quote inside quotes
        {"x;rm -rf y", {"x;rm", "-rf", "y"}},  // shell characters are plain text
    };
    for (const Case& c : cases) EXPECT_EQ(win32sim::SplitCommandLine(c.line), c.args) << c.line;
}

TEST_F(Win32Shell, SpawnModeStartsTheProgramWithoutAShell) {
    win32sim::SetShellMode(win32sim::ShellMode::Spawn);
    // A shell would split this at ';' and run a second command.
    const fs::path target = m_Dir / "a;b";
    // The quotes keep the path together as one argument even if the temporary directory's name has
    // spaces.
    const std::string cmd = "touch \"" + target.string() + "\"";
    EXPECT_GT(WinExec(cmd.c_str(), SW_SHOW), 31u);
    // WinExec can return before the child has done its work, so the file is polled for.
    EXPECT_TRUE(AppearsWithin(target, std::chrono::seconds(5)));
    // Checked after touch has acted, so a file named a would mean the path had been cut at the
    // semicolon.
    EXPECT_FALSE(fs::exists(m_Dir / "a"));

    const auto requests = win32sim::TakeShellRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GT(requests[0].pid, 0);
}

TEST_F(Win32Shell, SpawnModeReportsAMissingProgram) {
    win32sim::SetShellMode(win32sim::ShellMode::Spawn);
    // A program that cannot be started is reported by the call itself, not later. WinExec and
    // ShellExecuteA each use their own error name for it.
    EXPECT_EQ(WinExec("/nonexistent/qeda-no-such-program arg", SW_SHOW), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Value(ShellExecuteA(nullptr, "open", "/nonexistent/qeda-no-such-program", "x", nullptr, SW_SHOW)),
              SE_ERR_FNF);
    // SE_ERR_NOASSOC is 31, so it falls within the error range of ShellExecuteA.
    EXPECT_EQ(Value(ShellExecuteA(nullptr, "print", "doc.htm", nullptr, nullptr, SW_SHOW)), SE_ERR_NOASSOC);
}

TEST_F(Win32Shell, SpawnModeHandsADocumentToTheOpener) {
    win32sim::SetShellMode(win32sim::ShellMode::Spawn);
    // With touch as the opener, the document coming into existence proves that its path was handed
    // over.
    win32sim::SetShellOpener("touch");
    const fs::path target = m_Dir / "page.htm";
    // The document does not exist yet, and the call still succeeds: it is passed to the opener
    // without being required to be there.
    EXPECT_GT(Value(ShellExecuteA(nullptr, "open", target.c_str(), nullptr, nullptr, SW_SHOW)), 32);
    EXPECT_TRUE(AppearsWithin(target, std::chrono::seconds(5)));
    const auto requests = win32sim::TakeShellRequests();
    ASSERT_EQ(requests.size(), 1u);
    // The opener receives just the path; the verb is not passed on.
    EXPECT_EQ(requests[0].argv, (std::vector<std::string>{"touch", target.string()}));
}

}  // namespace
