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

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace qeda_tool;

    Context context;
    const auto app = MakeApp(context);
    try {
        app->parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // A mistyped command reads better as such than as "a subcommand is
        // required".
        CLI::App* level = app.get();
        std::string path = "qeda";
        while (!level->get_subcommands().empty()) {
            level = level->get_subcommands().front();
            path += " " + level->get_name();
        }
        if (level->get_require_subcommand_min() > 0 && !app->remaining().empty()) {
            std::cerr << "qeda: unknown command '" << app->remaining().front() << "' (" << path
                      << " --help lists the commands)\n";
            return kExitUsage;
        }
        // Help goes to standard output with status 0; real parse errors are
        // usage errors like any other.
        return app->exit(error) == 0 ? kExitOk : kExitUsage;
    } catch (const Failure& failure) {
        std::cout.flush();
        std::cerr << "qeda: " << failure.what() << "\n";
        return failure.ExitCode();
    }
    std::cout.flush();
    return std::cout ? kExitOk : kExitFailure;
}
