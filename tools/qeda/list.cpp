// qeda list: every board of the rack as the library lists it, sorted by
// device ID, boards of one ID numbered by instance.
#include "tool.h"

#include <iostream>
#include <memory>

namespace qeda_tool {

void AddListCommand(CLI::App& app, Context& context) {
    auto* command = app.add_subcommand("list", "List the boards: model, device ID, instance, channel counts");
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "Print a JSON array of board objects");
    command->callback([&context, json] {
        context.Prepare();
        const auto boards = ListBoards();
        if (*json) {
            PrintListJson(std::cout, boards);
            return;
        }
        if (boards.empty()) {
            std::cerr << "qeda: the rack has no boards\n";
            return;
        }
        PrintListTable(std::cout, boards);
    });
}

}  // namespace qeda_tool
