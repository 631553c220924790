// qeda rack: the rack the machine would boot with, every key spelled out
// with the value in effect (the board model's default where the rack says
// nothing). The output is itself a rack file. With --default it prints the
// embedded default rack as written, a starting point for a rack of one's own.
// Nothing is booted: this only reads the rack.
#include "tool.h"

#include <rack.h>

#include <iostream>
#include <memory>

namespace qeda_tool {

namespace {

const char* PropertyKey(hw::DeviceProperty which) {
    switch (which) {
    case hw::DeviceProperty::UiNumber: return "ui_number";
    case hw::DeviceProperty::BusNumber: return "bus_number";
    case hw::DeviceProperty::Address: return "address";
    }
    return "?";
}

void PrintBoard(std::ostream& out, const boards::BoardConfig& board, size_t slot) {
    const boards::ModelInfo defaults = boards::DefaultsFor(board.model);
    out << "[[board]]  # slot " << slot << (boards::FindModel(board.model) ? "" : ", not a known model")
        << "\n";
    out << "model = " << Hex(board.model) << "\n";
    if (board.windows.empty()) {
        out << "access = \""
            << (board.access.value_or(boards::AccessMode::Ports) == boards::AccessMode::Memory ? "memory"
                                                                                               : "ports")
            << "\"\n";
    } else {
        out << "windows = [";
        for (size_t k = 0; k < board.windows.size(); ++k) {
            const auto& w = board.windows[k];
            out << (k == 0 ? "" : ", ") << "{ kind = \""
                << (w.kind == boards::WindowKind::Memory ? "memory" : "ports")
                << "\", length = " << Hex(w.length, 0);
            if (w.logical >= 0) out << ", logical = " << w.logical;
            out << " }";
        }
        out << "]\n";
    }
    out << "bridge = " << Hex(board.bridge.value_or(defaults.bridge)) << "\n";
    out << "revision = " << Hex(board.revision.value_or(boards::kDefaultRevision), 2) << "\n";
    out << "programming_interface = " << Hex(board.programmingInterface.value_or(0), 2) << "\n";
    out << "interrupt = " << (board.interrupt.value_or(defaults.interrupt) ? "true" : "false") << "\n";
    if (!board.eeprom.empty()) {
        out << "eeprom = {";
        for (const auto& [address, word] : board.eeprom) {
            out << " " << address << " = " << Hex(word) << (address == board.eeprom.rbegin()->first ? " " : ",");
        }
        out << "}\n";
    }
    if (board.modules[0] || board.modules[1]) {
        out << "modules = [" << Hex(board.modules[0].value_or(boards::DigitalIo::kNoModuleCode), 2);
        if (board.modules[1]) out << ", " << Hex(*board.modules[1], 2);
        out << "]\n";
    }
    if (!board.inputs.empty()) {
        out << "inputs = [";
        for (auto it = board.inputs.begin(); it != board.inputs.end(); ++it) {
            out << (it == board.inputs.begin() ? "" : ", ") << *it;
        }
        out << "]\n";
    }
    if (!board.properties.empty() || !board.failingProperties.empty()) {
        out << "properties = {";
        bool first = true;
        for (const auto which : board.failingProperties) {
            out << (first ? " " : ", ") << PropertyKey(which) << " = \"fail\"";
            first = false;
        }
        for (const auto& [which, value] : board.properties) {
            out << (first ? " " : ", ") << PropertyKey(which) << " = " << Hex(value, 0);
            first = false;
        }
        out << " }\n";
    }
}

}  // namespace

void AddRackCommand(CLI::App& app, Context& context) {
    auto asWritten = std::make_shared<bool>(false);
    auto* command = app.add_subcommand(
        "rack", "Print the rack in use with every key's value in effect (boots nothing)");
    command->add_flag("--default", *asWritten, "Print the embedded default rack as written");
    command->callback([&context, asWritten] {
        if (*asWritten) {
            std::cout << rig::DefaultRackText();
            return;
        }
        context.Prepare();  // refuses a bad rack file
        const std::string path = rig::RackPathFromEnvironment();
        const std::vector<boards::BoardConfig> rack = rig::RackFromEnvironment();
        std::cout << "# rack: " << (path.empty() ? rig::kDefaultRackName : path) << "\n";
        for (size_t slot = 0; slot < rack.size(); ++slot) {
            std::cout << "\n";
            PrintBoard(std::cout, rack[slot], slot);
        }
    });
}

}  // namespace qeda_tool
