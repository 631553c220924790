// The shell launcher: ShellExecuteA and WinExec.
//
// Nothing is handed to a command shell. A request is turned into an argument
// vector and recorded; only in spawn mode is that vector started, directly
// with posix_spawnp, and the child reaped by a small waiter thread so no
// zombie is left behind.
#include "internal.h"

#include <win32/sim.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Callers read a ShellExecuteA result above 32, or a WinExec result above 31, as success; these
// defaults therefore report a launch that worked.
constexpr INT_PTR kDefaultShellResult = 42;
constexpr UINT kDefaultWinExecResult = 33;
// Kept apart from the defaults because the results set by SetShellExecuteResult and
// SetWinExecResult apply in record mode only.
constexpr INT_PTR kShellSpawnedResult = 42;
constexpr UINT kWinExecSpawnedResult = 33;

struct ShellState {
    std::mutex lock;
    win32sim::ShellMode mode = win32sim::ShellMode::Record;
    INT_PTR shellResult = kDefaultShellResult;
    UINT winExecResult = kDefaultWinExecResult;
    std::string opener;
    std::vector<win32sim::ShellRequest> requests;

    ShellState() { ApplyEnvironment(); }

    // Run at construction and again by ResetShell, which holds the lock. It also undoes what the
    // setters changed, but leaves recorded requests alone.
    void ApplyEnvironment() {
        const char* spawn = std::getenv("QEDA_WIN32_SPAWN");
        // Only the exact value "1" turns spawning on; unset or anything else just records.
        mode = spawn != nullptr && std::strcmp(spawn, "1") == 0 ? win32sim::ShellMode::Spawn
                                                                : win32sim::ShellMode::Record;
        const char* program = std::getenv("QEDA_WIN32_OPENER");
        opener = program != nullptr && *program != '\0' ? program : "xdg-open";
        shellResult = kDefaultShellResult;
        winExecResult = kDefaultWinExecResult;
    }
};

ShellState& Shell() {
    static auto* state = new ShellState;  // never destroyed: exit handlers may still use it
    return *state;
}

std::string OrEmpty(LPCSTR text) { return text != nullptr ? text : ""; }

// Starts argv[0] (searched on PATH) with the given arguments. Returns 0 and
// the child's id, or the errno of the failure.
int Spawn(const std::vector<std::string>& args, const std::string& directory, int& pid) {
    pid = 0;
    // An empty command is reported like a program that was not found.
    if (args.empty() || args[0].empty()) return ENOENT;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // posix_spawnp wants non-const pointers. They point into `args`, which must stay unchanged
    // until the call returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes directory in the child only; this process keeps its own.
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t child = 0;
    const int rc = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) return rc;
    pid = child;
    // The id is captured by value because the detached thread outlives this call.
    std::thread([child] {
        int status = 0;
        // Retries only when a signal interrupted the wait; any other failure ends the thread.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

}  // namespace

HINSTANCE ShellExecuteA(HWND /*owner*/, LPCSTR operation, LPCSTR file, LPCSTR parameters,
                        LPCSTR directory, INT showCmd) {
    win32sim::ShellRequest request{};
    request.kind = win32sim::ShellRequest::Kind::ShellExecute;
    request.operation = OrEmpty(operation);
    request.file = OrEmpty(file);
    request.parameters = OrEmpty(parameters);
    request.directory = OrEmpty(directory);
    request.show = showCmd;

    // A program with parameters is run itself; a document or address goes to
    // the opener program, which picks the user's handler for it.
    ShellState& shell = Shell();
    // A unique_lock, since it has to be released around the spawn below.
    std::unique_lock guard(shell.lock);
    if (!request.parameters.empty()) {
        request.argv.push_back(request.file);
        for (std::string& a : win32sim::SplitCommandLine(request.parameters))
            request.argv.push_back(std::move(a));
    } else {
        // For example, "guide.html" without parameters becomes {"xdg-open", "guide.html"} with the
        // default opener.
        request.argv = {shell.opener, request.file};
    }

    const bool openVerb = request.operation.empty() || strcasecmp(request.operation.c_str(), "open") == 0;
    // Record mode comes first, so the preset result is returned even for another verb or an empty
    // file name.
    if (shell.mode == win32sim::ShellMode::Record) {
        request.result = shell.shellResult;
    } else if (!openVerb) {
        request.result = SE_ERR_NOASSOC;
    } else if (request.file.empty()) {
        request.result = SE_ERR_FNF;
    } else {
        // Starting a process can take a while, so other threads may use the shell state meanwhile.
        // Requests are therefore stored in the order their spawns finish.
        guard.unlock();
        const int err = Spawn(request.argv, request.directory, request.pid);
        guard.lock();
        switch (err) {
            case 0: request.result = kShellSpawnedResult; break;
            case ENOENT: request.result = SE_ERR_FNF; break;
            case ENOTDIR: request.result = SE_ERR_PNF; break;
            case EACCES:
            case EPERM: request.result = SE_ERR_ACCESSDENIED; break;
            default: request.result = SE_ERR_OOM; break;
        }
    }
    // Saved before the request is moved into the list, where failed launches are kept as well.
    const INT_PTR result = request.result;
    shell.requests.push_back(std::move(request));
    return reinterpret_cast<HINSTANCE>(result);
}

UINT WinExec(LPCSTR cmdLine, UINT showCmd) {
    win32sim::ShellRequest request{};
    request.kind = win32sim::ShellRequest::Kind::WinExec;
    request.commandLine = OrEmpty(cmdLine);
    request.argv = win32sim::SplitCommandLine(request.commandLine);
    request.show = static_cast<int>(showCmd);

    ShellState& shell = Shell();
    std::unique_lock guard(shell.lock);
    if (shell.mode == win32sim::ShellMode::Record) {
        request.result = shell.winExecResult;
    } else {
        guard.unlock();
        // The empty directory leaves the child in the current one. A blank command line yields no
        // arguments, so Spawn gives ENOENT and the caller sees ERROR_FILE_NOT_FOUND.
        const int err = Spawn(request.argv, std::string(), request.pid);
        guard.lock();
        switch (err) {
            case 0: request.result = kWinExecSpawnedResult; break;
            case ENOENT: request.result = ERROR_FILE_NOT_FOUND; break;
            case ENOTDIR: request.result = ERROR_PATH_NOT_FOUND; break;
            case ENOEXEC: request.result = ERROR_BAD_FORMAT; break;
            default: request.result = 0; break;  // out of resources
        }
    }
    const UINT result = static_cast<UINT>(request.result);
    shell.requests.push_back(std::move(request));
    return result;
}

namespace win32::detail {

void ResetShell() {
    ShellState& shell = Shell();
    std::lock_guard guard(shell.lock);
    // Reads the variables again, so changes made to the environment since the last reset take
    // effect here.
    shell.ApplyEnvironment();
    shell.requests.clear();
}

}  // namespace win32::detail

namespace win32sim {

void SetShellMode(ShellMode mode) {
    std::lock_guard guard(Shell().lock);
    Shell().mode = mode;
}

void SetShellExecuteResult(INT_PTR result) {
    std::lock_guard guard(Shell().lock);
    Shell().shellResult = result;
}

void SetWinExecResult(UINT result) {
    std::lock_guard guard(Shell().lock);
    Shell().winExecResult = result;
}

void SetShellOpener(std::string program) {
    std::lock_guard guard(Shell().lock);
    Shell().opener = std::move(program);
}

std::vector<ShellRequest> TakeShellRequests() {
    std::lock_guard guard(Shell().lock);
    std::vector<ShellRequest> out;
    // Each request is handed out once; the next call returns only newer ones.
    out.swap(Shell().requests);
    return out;
}

// Splits at blanks outside quotes and treats backslashes as special only in front of a quote, so
// Windows paths such as C:\dir\file pass through unchanged.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        // Quotes may open and close in mid-argument: a"b c"d gives the single argument ab cd. An
        // unclosed quote runs to the end of the line.
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Before a quote each pair of backslashes yields one, and an odd one left over
                    // makes the quote literal: three backslashes and a quote give one backslash
                    // and a quote character.
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                    // An even count leaves the quote for the delimiter case below.
                } else {
                    arg.append(slashes, '\\');
                }
                // Goes back to the loop test, because the run may have ended at a blank or at the
                // end of the line.
                continue;
            }
            if (line[i] == '"') {
                // A doubled quote inside a quoted part is a literal quote.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(line[i]);
            ++i;
        }
        // Pushed even when empty, so "" on the command line is kept as an empty argument.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace win32sim
