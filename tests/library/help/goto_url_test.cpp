// Opening a help page: the shell first, then the HTML class's open command.
#include "qedalib.h"

#include <windows.h>
#include <win32/sim.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Runs QEDA_GotoURL against a simulated shell, registry and WinExec, which record what they are
// asked to do. A ShellExecute result of 42 ends the call there, while SE_ERR_NOASSOC sends it on
// to the registry: .htm names a class, and that class's open command becomes the line handed to
// WinExec. Tests set the shell result and the registry first, then make the call, then read the
// recorded requests. The simulator's state outlives a test object, so it is reset on both sides of
// each test.
class GotoUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32sim::SetShellMode(win32sim::ShellMode::Record);
        win32sim::RegistryDeleteKey(HKEY_CLASSES_ROOT, ".htm");
        win32sim::RegistryDeleteKey(HKEY_CLASSES_ROOT, "htmlfile");
        // Emptied last, after the registry deletes, so nothing left by the setup or an earlier
        // test shows up in what a test takes.
        win32sim::TakeShellRequests();
        win32sim::TakeRegistryAccesses();
    }
    void TearDown() override {
        // TheStartResultIsReturned leaves WinExec at 0, and other tests expect 33 without setting
        // it, so both results are put back here.
        win32sim::SetShellExecuteResult(42);
        win32sim::SetWinExecResult(33);
        win32sim::RegistryDeleteKey(HKEY_CLASSES_ROOT, ".htm");
        win32sim::RegistryDeleteKey(HKEY_CLASSES_ROOT, "htmlfile");
    }
    static void RegisterHtml(const std::string& command) {
        // Two links of one chain: .htm leads to htmlfile, and the command hangs below htmlfile.
        // With either link absent the lookup fails.
        win32sim::RegistrySetString(HKEY_CLASSES_ROOT, ".htm", "", "htmlfile");
        win32sim::RegistrySetString(HKEY_CLASSES_ROOT, "htmlfile\\shell\\open\\command", "", command);
    }
    // The command line WinExec was given, or "" when it was not called.
    static std::string StartedCommand() {
        std::string line;
        // Taking the requests empties the record, so a second call sees only newer ones. The
        // failed ShellExecute attempt may be among them, hence the check of the kind.
        for (const auto& r : win32sim::TakeShellRequests()) {
            if (r.kind == win32sim::ShellRequest::Kind::WinExec) {
                line = r.commandLine;
            }
        }
        return line;
    }
};

TEST_F(GotoUrlTest, TheShellOpensTheAddressAndNoKeyIsRead) {
    win32sim::SetShellExecuteResult(42);
    EXPECT_EQ(QEDA_GotoURL("http://help.example/page.htm", 1), 42);
    const auto requests = win32sim::TakeShellRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].operation, "open");
    EXPECT_EQ(requests[0].file, "http://help.example/page.htm");
    EXPECT_EQ(requests[0].show, SW_SHOWMAXIMIZED);
    EXPECT_TRUE(win32sim::TakeRegistryAccesses().empty());
}

struct CommandCase {
    const char* name;
    const char* registered;
    const char* started;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class GotoUrlCommandTest : public GotoUrlTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(GotoUrlCommandTest, TheRegisteredProgramGetsTheAddress) {
    // SE_ERR_NOASSOC is 31, and ShellExecute reports success only above 32, so the call falls back
    // to the registry. The 33 expected below is WinExec's result.
    win32sim::SetShellExecuteResult(SE_ERR_NOASSOC);
    RegisterHtml(GetParam().registered);
    EXPECT_EQ(QEDA_GotoURL("file.htm", 0), 33);
    EXPECT_EQ(StartedCommand(), GetParam().started);
}

// The command is cut where the placeholder starts, then a space and the address are added.
// "browser.exe %1 -x" keeps "browser.exe " with its space, so -x is dropped and two spaces result.
// Without a placeholder nothing is cut and one space separates the two.
INSTANTIATE_TEST_SUITE_P(
    Placeholders, GotoUrlCommandTest,
    ::testing::Values(
        // The space before the quoted placeholder stays: two spaces before the address.
        CommandCase{"QuotedPlaceholder", "\"C:\\browser.exe\" -nohome \"%1\"",
                    "\"C:\\browser.exe\" -nohome  file.htm"},
        CommandCase{"BarePlaceholder", "browser.exe %1 -x", "browser.exe  file.htm"},
        CommandCase{"NoPlaceholder", "browser.exe -new", "browser.exe -new file.htm"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_F(GotoUrlTest, MissingClassOrCommandGivesTheRegistryError) {
    win32sim::SetShellExecuteResult(SE_ERR_NOASSOC);
    EXPECT_EQ(QEDA_GotoURL("file.htm", 0), static_cast<int>(ERROR_FILE_NOT_FOUND));
    // The class now exists but has no command, so the second lookup fails one step later with the
    // same error.
    win32sim::RegistrySetString(HKEY_CLASSES_ROOT, ".htm", "", "htmlfile");
    EXPECT_EQ(QEDA_GotoURL("file.htm", 0), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(StartedCommand(), "");
}

TEST_F(GotoUrlTest, ACommandWithoutAProgramStartsNothing) {
    win32sim::SetShellExecuteResult(SE_ERR_NOASSOC);
    // Cutting at the quoted placeholder leaves nothing in front of it, so there is no program to
    // start.
    RegisterHtml("\"%1\"");
    EXPECT_EQ(QEDA_GotoURL("file.htm", 0), static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(StartedCommand(), "");
}

TEST_F(GotoUrlTest, ALongAddressIsPassedWhole) {
    win32sim::SetShellExecuteResult(SE_ERR_NOASSOC);
    RegisterHtml("browser.exe \"%1\"");
    // 10020 characters, far beyond MAX_PATH (260), so a fixed path buffer on the way would show as
    // a shortened line.
    const std::string address = "http://help.example/" + std::string(10000, 'a');
    EXPECT_EQ(QEDA_GotoURL(address.c_str(), 0), 33);
    EXPECT_EQ(StartedCommand(), "browser.exe  " + address);
}

TEST_F(GotoUrlTest, TheStartResultIsReturned) {
    win32sim::SetShellExecuteResult(SE_ERR_NOASSOC);
    // WinExec reports failure with values below 32. The 0 must come back unchanged, not replaced
    // by a registry error.
    win32sim::SetWinExecResult(0);
    RegisterHtml("browser.exe");
    EXPECT_EQ(QEDA_GotoURL("file.htm", 1), 0);
}

}  // namespace
