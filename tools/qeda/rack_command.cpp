// qeda rack: the rack the machine would boot with, every key spelled out
// with the value in effect (the board model's default where the rack says
// nothing). The output is itself a rack file. With --default it prints the
// embedded default rack as written, a starting point for a rack of one's own.
// The [machine] table comes first, then the boards; signal keys are written
// inline, one line each.
// Nothing is booted: this only reads the rack.
#include "tool.h"

#include <rack.h>

#include <charconv>
#include <iostream>
#include <memory>
#include <string>
#include <variant>

namespace qeda_tool {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a DeviceProperty is added. The "?" is reached only by a value outside the three cases, and it is
// no usable key.
const char* PropertyKey(hw::DeviceProperty which) {
    switch (which) {
    case hw::DeviceProperty::UiNumber: return "ui_number";
    case hw::DeviceProperty::BusNumber: return "bus_number";
    case hw::DeviceProperty::Address: return "address";
    }
    return "?";
}

// The shortest text that reads back as the same double.
std::string Num(double value) {
    // The shortest round-trip form of a double takes at most 24 characters
    // (-2.2250738585072014e-308 is one such), so 32 always suffice.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating null, so the string is built from the end pointer it returns.
    return std::string(text, result.ptr);
}

// Merges several lambdas into one visitor by pulling in the call operator of each. std::visit then
// picks by the type the variant holds, and an alternative that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Gives the value part of one analog input: a constant is a bare number in volts, and any other
// source a table whose single key names its kind. A constant 2.5 gives 2.5; a ramp from 0 with
// slope 1.5 gives { ramp = { start = 0, slope = 1.5 } }.
std::string AnalogText(const boards::AnalogSource& source) {
    namespace src = boards::source;
    return std::visit(
        Overloaded{
            [](const src::Constant& s) { return Num(s.volts); },
            [](const src::Sine& s) {
                return "{ sine = { amplitude = " + Num(s.amplitude) + ", frequency = " + Num(s.frequency) +
                       ", offset = " + Num(s.offset) + ", phase = " + Num(s.phase) + " } }";
            },
            [](const src::Ramp& s) { return "{ ramp = { start = " + Num(s.start) + ", slope = " + Num(s.slope) + " } }"; },
            [](const src::Square& s) {
                return "{ square = { low = " + Num(s.low) + ", high = " + Num(s.high) +
                       ", frequency = " + Num(s.frequency) + " } }";
            },
            [](const src::Noise& s) {
                return "{ noise = { sigma = " + Num(s.sigma) + ", mean = " + Num(s.mean) +
                       ", seed = " + std::to_string(s.seed) + " } }";
            },
            [](const src::Output& s) {
                return "{ output = { slot = " + std::to_string(s.slot) + ", channel = " + std::to_string(s.channel) +
                       ", gain = " + Num(s.gain) + ", offset = " + Num(s.offset) + ", lag = " + Num(s.lag) + " } }";
            },
        },
        source);
}

// `hertz`: the input counts edges, so a square wave is written as its
// frequency and a constant level as 0 (no signal) or a frequency-less table.
std::string LogicText(const boards::LogicSource& source, bool hertz) {
    namespace src = boards::source;
    // std::visit needs one return type from all the lambdas. They spell out std::string because
    // some return bare literals, which would otherwise deduce as const char*.
    return std::visit(
        Overloaded{
            [hertz](const src::Level& s) -> std::string {
                // A bare 1 would mean a 1 Hz square wave on an edge-counting input, so a level
                // that is on becomes a single edge at time 0 instead.
                if (hertz) return s.on ? "{ edges = { at = [0] } }" : "0";
                return s.on ? "1" : "0";
            },
            [hertz](const src::Clock& s) -> std::string {
                // A 1000 Hz clock is written 1000 on a counter, but { square = { frequency = 1000
                // } } on a gate, where a bare number is a level.
                return hertz ? Num(s.frequency) : "{ square = { frequency = " + Num(s.frequency) + " } }";
            },
            [](const src::Edges& s) -> std::string {
                std::string at;
                for (double t : s.at) at += (at.empty() ? "" : ", ") + Num(t);
                return "{ edges = { at = [" + at + "] } }";
            },
            [](const src::Pulses& s) -> std::string {
                return "{ pulses = { slot = " + std::to_string(s.slot) + ", channel = " + std::to_string(s.channel) +
                       " } }";
            },
        },
        source);
}

// Writes one key for all inputs of the given kind, or nothing when the board has none. Counter 0
// at 1000 Hz and counter 2 held low give counter_inputs = { 0 = 1000, 2 = 0 }.
void PrintLogic(std::ostream& out, const boards::BoardConfig& board, const char* key, boards::LogicInput kind,
                bool hertz) {
    std::string entries;
    for (const auto& [input, source] : board.signals.logic) {
        if (input.first != kind) continue;
        // The external clock is written as a bare value without an input number, so the first
        // match completes the key.
        if (kind == boards::LogicInput::ExternalClock) {
            out << key << " = " << LogicText(source, true) << "\n";
            return;
        }
        entries += (entries.empty() ? " " : ", ") + std::to_string(input.second) + " = " + LogicText(source, hertz);
    }
    if (!entries.empty()) out << key << " = {" << entries << " }\n";
}

// Digital lines are left out here because PrintInputs merges them with the board's list of lines
// that are on.
void PrintSignals(std::ostream& out, const boards::BoardConfig& board) {
    using boards::LogicInput;
    PrintLogic(out, board, "external_clock", LogicInput::ExternalClock, true);
    PrintLogic(out, board, "counter_inputs", LogicInput::Counter, true);
    PrintLogic(out, board, "frequency_inputs", LogicInput::Frequency, true);
    PrintLogic(out, board, "gates", LogicInput::Gate, false);
    if (!board.signals.encoders.empty()) {
        out << "encoders = {";
        bool first = true;
        for (const auto& [channel, motion] : board.signals.encoders) {
            out << (first ? " " : ", ") << channel << " = { rate = " << Num(motion.rate)
                << ", index_every = " << motion.indexEvery << ", start = " << motion.start << " }";
            first = false;
        }
        out << " }\n";
    }
    if (!board.signals.analog.empty()) {
        out << "analog_inputs = {";
        bool first = true;
        for (const auto& [channel, source] : board.signals.analog) {
            out << (first ? " " : ", ") << channel << " = " << AnalogText(source);
            first = false;
        }
        out << " }\n";
    }
}

// Digital lines: the lines that are on as a list, as before; with sources
// on some lines, a table of every line given.
void PrintInputs(std::ostream& out, const boards::BoardConfig& board) {
    // Keyed by line number, so the output is in ascending order with one text per line.
    std::map<unsigned, std::string> lines;
    for (unsigned line : board.inputs) lines[line] = "1";
    for (const auto& [input, source] : board.signals.logic) {
        if (input.first == boards::LogicInput::Digital) lines[input.second] = LogicText(source, false);
    }
    if (lines.empty()) return;
    const bool plain = lines.size() == board.inputs.size();
    out << (plain ? "inputs = [" : "inputs = {");
    bool first = true;
    for (const auto& [line, text] : lines) {
        out << (first ? (plain ? "" : " ") : ", ") << line;
        if (!plain) out << " = " << text;
        first = false;
    }
    out << (plain ? "]\n" : " }\n");
}

// Writes one [[board]] entry. In TOML the keys after that header belong to it until the next
// header, so nested data has to stay inline: a sub-table header in between would capture the keys
// that follow it.
void PrintBoard(std::ostream& out, const boards::BoardConfig& board, size_t slot) {
    const boards::ModelInfo defaults = boards::DefaultsFor(board.model);
    out << "[[board]]  # slot " << slot << (boards::FindModel(board.model) ? "" : ", not a known model")
        << "\n";
    out << "model = " << Hex(board.model) << "\n";
    // Either access or windows is written, never both: an explicit window list already gives the
    // kind of each window.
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
            // A negative logical number stands for none given, so the key is omitted.
            if (w.logical >= 0) out << ", logical = " << w.logical;
            out << " }";
        }
        out << "]\n";
    }
    // An unset bridge or interrupt falls back to the model's default, while revision and
    // programming interface have fallbacks shared by all models.
    out << "bridge = " << Hex(board.bridge.value_or(defaults.bridge)) << "\n";
    out << "revision = " << Hex(board.revision.value_or(boards::kDefaultRevision), 2) << "\n";
    out << "programming_interface = " << Hex(board.programmingInterface.value_or(0), 2) << "\n";
    out << "interrupt = " << (board.interrupt.value_or(defaults.interrupt) ? "true" : "false") << "\n";
    if (!board.eeprom.empty()) {
        out << "eeprom = {";
        // The map is sorted with unique keys, so comparing with the last key tells when to close
        // with a space instead of a comma.
        for (const auto& [address, word] : board.eeprom) {
            out << " " << address << " = " << Hex(word) << (address == board.eeprom.rbegin()->first ? " " : ",");
        }
        out << "}\n";
    }
    // The position in the list identifies the module. If only the second is present, the first is
    // written as kNoModuleCode to hold its place; if only the first is, the list has one element.
    if (board.modules[0] || board.modules[1]) {
        out << "modules = [" << Hex(board.modules[0].value_or(boards::DigitalIo::kNoModuleCode), 2);
        if (board.modules[1]) out << ", " << Hex(*board.modules[1], 2);
        out << "]\n";
    }
    PrintInputs(out, board);
    PrintSignals(out, board);
    if (!board.properties.empty() || !board.failingProperties.empty()) {
        out << "properties = {";
        // One flag serves both loops, so a comma also separates the last failing property from the
        // first one with a value.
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
    // The parser stores the flag after this function has returned, so the callback's copy of the
    // shared pointer keeps the bool alive. The context is captured by reference and must outlive
    // the app.
    auto asWritten = std::make_shared<bool>(false);
    auto* command = app.add_subcommand(
        "rack", "Print the rack in use with every key's value in effect (boots nothing)");
    command->add_flag("--default", *asWritten, "Print the embedded default rack as written");
    command->callback([&context, asWritten] {
        // Returns before Prepare, so the default rack can be printed even when the rack file in
        // use is bad.
        if (*asWritten) {
            std::cout << rig::DefaultRackText();
            return;
        }
        // Runs ahead of the first output, so a refused rack leaves standard output empty.
        context.Prepare();  // refuses a bad rack file
        const std::string path = rig::RackPathFromEnvironment();
        const rig::Rack rack = rig::RackDocumentFromEnvironment();
        // Written as a TOML comment, so the source of the rack is visible while the output stays
        // readable as a rack file.
        std::cout << "# rack: " << (path.empty() ? rig::kDefaultRackName : path) << "\n";
        std::cout << "\n[machine]\nclock = \""
                  << (rack.machine.Clock() == rig::ClockMode::Paced ? "paced" : "stepped") << "\"\nspeed = "
                  << Num(rack.machine.Speed()) << "\nsystem = \""
                  << (rack.machine.System() == rig::MachineSystem::X86 ? "x86" : "wow64") << "\"\n";
        for (size_t slot = 0; slot < rack.boards.size(); ++slot) {
            std::cout << "\n";
            PrintBoard(std::cout, rack.boards[slot], slot);
        }
    });
}

}  // namespace qeda_tool
