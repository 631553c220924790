// qeda run SCRIPT: several commands on one machine. Each run of qeda boots
// its own machine, so what one command writes is gone for the next; a
// script runs its lines in one process, one machine, in order:
//
//   # set two outputs, then look at them
//   dio write B101 -g 0 0x81
//   dio outputs B101 -l 7
//
// A line is a qeda command without the program name; blank lines and lines
// starting with # are skipped. The first line that fails ends the script
// with that line's status and a message naming the script and the line.
#include "tool.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace qeda_tool {

namespace {

void RunScript(Context& context, const std::string& script) {
    std::ifstream file;
    if (script != "-") {
        file.open(script);
        if (!file) {
            UsageError(script + ": cannot read the script");
        }
    }
    std::istream& in = script == "-" ? std::cin : file;
    const std::string name = script == "-" ? "(standard input)" : script;

    unsigned number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const std::string where = name + ":" + std::to_string(number) + ": ";
        // The machine boots once, from the rack given to `run` itself, and a
        // script does not start scripts. Both are checked before the line
        // runs, since a command runs as soon as its line is parsed.
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "run") {
            throw Failure(kExitUsage, where + "a script cannot run another script");
        }
        do {
            if (word == "--rack" || word.rfind("--rack=", 0) == 0) {
                throw Failure(kExitUsage,
                              where + "--rack belongs to `qeda run`, not to a line of its script");
            }
        } while (words >> word);

        const auto app = MakeApp(context);
        try {
            app->parse(line, false);
        } catch (const CLI::CallForHelp&) {
            std::cout << app->help();
        } catch (const CLI::CallForVersion&) {
            std::cout << "qeda " << Version() << "\n";
        } catch (const CLI::ParseError& error) {
            throw Failure(kExitUsage, where + ParseErrorMessage(*app, error));
        } catch (const Failure& failure) {
            throw Failure(failure.ExitCode(), where + failure.what());
        }
    }
}

}  // namespace

void AddRunCommand(CLI::App& app, Context& context) {
    auto script = std::make_shared<std::string>();
    auto* command = app.add_subcommand("run", "Run the commands of SCRIPT (a file, or - for standard input) on one machine");
    command->add_option("SCRIPT", *script, "One qeda command per line, without 'qeda'; # starts a comment")
        ->required();
    command->callback([&context, script] { RunScript(context, *script); });
}

}  // namespace qeda_tool
