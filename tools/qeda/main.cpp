// qeda: runs the driver and the library against a rack of simulated boards.
//
//   qeda [--rack FILE] COMMAND ...
//
// Every command names its board the same way (B101, B101:1, 0xC401), writes
// its data to standard output and its messages to standard error, and exits
// with 0 on success, 1 when a board is missing or a request failed, and 2 on
// a usage error (bad arguments, board name or rack file). docs/qeda.md is
// the manual.
#include "tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using namespace qeda_tool;

int Run(int argc, char** argv) {
    Context context;
    const auto app = MakeApp(context);
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and the version go to standard output with status 0; real
        // parse errors are usage errors like any other.
        if (error.get_exit_code() == 0) {
            return app->exit(error) == 0 ? kExitOk : kExitUsage;
        }
        std::cout.flush();
        std::cerr << "qeda: " << ParseErrorMessage(*app, error) << "\n";
        return kExitUsage;
    } catch (const Failure& failure) {
        std::cout.flush();
        std::cerr << "qeda: " << failure.what() << "\n";
        return failure.ExitCode();
    }
    return kExitOk;
}

// Data that never reached its file is a failure even when the command
// worked: a full disk must not look like a complete listing.
bool FlushStandardOutput(int& error) {
    errno = 0;
    std::cout.flush();
    const int streamError = errno;
    const bool streamOk = static_cast<bool>(std::cout);
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    // A failure while the command ran leaves no errno behind.
    error = errno != 0 ? errno : streamError != 0 ? streamError : EIO;
    return streamOk && flushed;
}

}  // namespace

int main(int argc, char** argv) {
    const int status = Run(argc, argv);
    int error = 0;
    if (!FlushStandardOutput(error)) {
        std::cerr << "qeda: cannot write standard output: " << std::strerror(error) << "\n";
        return status == kExitOk ? kExitFailure : status;
    }
    return status;
}
