// qeda info BOARD: the device-information record and the resources the
// driver reports for one board.
#include "tool.h"

#include <iostream>
#include <memory>

namespace qeda_tool {

// Registers one command that describes either a board or a scan file. A scan file is handled from
// its path alone and returns before the rack is prepared; a board name is parsed, then the board
// is opened and its record and resources are queried and printed as JSON or text.
void AddInfoCommand(CLI::App& app, Context& context) {
    struct Options {
        std::string board;
        bool json = false;
    };
    // Shared with the callback, because the options write into it after this function has
    // returned.
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand(
        "info", "Describe one board (record, interrupt, register bases) or a scan file's header");
    command->add_option("BOARD", options->board, "The board, e.g. B101, B101:1, 0xC401, or FILE.bin")
        ->required();
    command->add_flag("--json", options->json, "Print a JSON object");
    command->callback([&context, options] {
        if (LooksLikeScanFile(options->board)) {
            PrintScanFileInfo(std::cout, options->board, options->json);
            return;
        }
        const BoardName name = ParseBoardName(options->board);
        context.Prepare();
        OpenBoard board(name);
        const QEDA_DevInfo info = board.Info();
        const Resources resources = QueryResources(board);
        if (options->json) {
            PrintInfoJson(std::cout, info, resources);
        } else {
            PrintInfoText(std::cout, info, resources);
        }
    });
}

}  // namespace qeda_tool
