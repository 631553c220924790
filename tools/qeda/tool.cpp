// Shared pieces of the qeda tool (see tool.h).
#include "tool.h"

#include <rack.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

namespace qeda_tool {

namespace {

// What the driver reports as the vector of a board without an interrupt.
constexpr uint32_t kNoInterruptVector = 0xFFFFFFFF;

// The library answers "no such board" with this handle.
QEDA_HANDLE InvalidHandle() { return reinterpret_cast<QEDA_HANDLE>(static_cast<intptr_t>(-1)); }

// Table order sets the order in which FunctionNames returns names, and so the order shown in text
// and JSON alike. A mask bit without an entry here yields no name; it shows only in the printed
// mask.
constexpr struct {
    uint8_t bit;
    const char* name;
} kFunctions[] = {
    {QEDA_FN_ANALOG_IN, "analog input"},
    {QEDA_FN_ANALOG_OUT, "analog output"},
    {QEDA_FN_DIGITAL_IO, "digital I/O"},
    {QEDA_FN_COUNTER, "counters"},
    {QEDA_FN_COUNTER_BOARD, "counter board"},
};

// Quotes and escapes `text` for JSON. Bytes from 0x20 up other than the quote and the backslash
// are copied as they are, so the result is valid UTF-8 only if `text` is.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Writes plain decimal, since JSON has no hexadecimal numbers. An empty vector gives [], and 256
// and 512 give [256, 512].
std::string JsonNumbers(const std::vector<uint32_t>& values) {
    std::string out = "[";
    for (size_t k = 0; k < values.size(); ++k) {
        out += (k == 0 ? "" : ", ") + std::to_string(values[k]);
    }
    return out + "]";
}

std::string ModelNameOf(const QEDA_DevInfo& info) {
    // The record's name is NUL-terminated within its 20 bytes; guard anyway.
    return std::string(info.ModelName, strnlen(info.ModelName, sizeof info.ModelName));
}

// A mask of 0 gives an empty vector, which the JSON printers show as [] and PrintInfoText as
// "none".
std::vector<std::string> FunctionNames(uint8_t mask) {
    std::vector<std::string> names;
    for (const auto& f : kFunctions) {
        if ((mask & f.bit) != 0) {
            names.emplace_back(f.name);
        }
    }
    return names;
}

// The fields list and info share, as JSON members without braces.
std::string JsonRecordMembers(const QEDA_DevInfo& info, const std::string& indent) {
    // The string starts as the bracket alone, so a size above 1 means a name is already in and a
    // comma is due.
    std::string functions = "[";
    for (const auto& name : FunctionNames(info.FunctionMask)) {
        functions += (functions.size() > 1 ? ", " : "") + JsonString(name);
    }
    functions += "]";
    std::ostringstream out;
    // The unsigned{...} wrappers make the stream print numbers even where a field has a character
    // type. The last member ends without comma or newline, because PrintListJson closes the object
    // there while PrintInfoJson goes on with more members.
    out << indent << "\"board\": " << JsonString(NameOf(info)) << ",\n"
        << indent << "\"device_id\": " << info.DeviceId << ",\n"
        << indent << "\"instance\": " << info.Instance << ",\n"
        << indent << "\"model_name\": " << JsonString(ModelNameOf(info)) << ",\n"
        << indent << "\"function_mask\": " << unsigned{info.FunctionMask} << ",\n"
        << indent << "\"functions\": " << functions << ",\n"
        << indent << "\"analog_inputs\": " << unsigned{info.AnalogInputs} << ",\n"
        << indent << "\"analog_outputs\": " << unsigned{info.AnalogOutputs} << ",\n"
        << indent << "\"digital_inputs\": " << unsigned{info.DigitalInputs} << ",\n"
        << indent << "\"digital_outputs\": " << unsigned{info.DigitalOutputs} << ",\n"
        << indent << "\"counters\": " << unsigned{info.Counters};
    return out.str();
}

// Joins the bases with single spaces: 0xD000 and 0xD400 give "0xD000 0xD400".
std::string BasesText(const std::vector<uint32_t>& bases) {
    if (bases.empty()) {
        return "none";
    }
    std::string text;
    for (const uint32_t base : bases) {
        text += (text.empty() ? "" : " ") + Hex(base);
    }
    return text;
}

}  // namespace

// Throws instead of exiting, so the stack unwinds to a handler and an OpenBoard on the way is
// unloaded; RunScript can also put the script's name and line in front of the message.
void Fail(const std::string& message) { throw Failure(kExitFailure, message); }

void UsageError(const std::string& message) { throw Failure(kExitUsage, message); }

// The whole text must be digits: from_chars skips no blanks and takes no plus sign, nor a minus
// sign for an unsigned value. `what` names the argument in the messages, and `max` is itself
// allowed.
uint32_t ParseNumber(const std::string& text, const std::string& what, uint32_t max) {
    // The size test leaves a bare "0x" to the decimal branch, which stops at the x and so refuses
    // it.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    // Wider than the result, so that 4294967296 reaches the range check below and is refused
    // instead of wrapping to 0.
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    // Three refusals: nothing to read, no valid number at the start, and characters left over, as
    // in "12ms".
    if (first == last || error != std::errc{} || end != last) {
        UsageError(what + " '" + text + "' is not a number (decimal, or hexadecimal with 0x)");
    }
    if (value > max) {
        // The limit is repeated in hexadecimal only where the two notations differ: 255 gives "at
        // most 255 = 0xFF", 1 gives just "at most 1".
        UsageError(what + " " + text + " is too large (at most " + std::to_string(max) +
                   (max > 9 ? " = " + Hex(max, 0) : std::string()) + ")");
    }
    return static_cast<uint32_t>(value);
}

std::optional<double> ReadReal(const std::string& text) {
    size_t used = 0;
    double value = 0.0;
    try {
        // stod throws both when no number starts the text and when the value is out of a double's
        // range; either way the caller gets nullopt.
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // stod stops quietly at the first character it can't use: "2.5V" leaves `used` at 3 of 4 and
    // is refused. It also accepts "inf" and "nan", which the finite test turns away.
    if (used == 0 || used != text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

double ParseReal(const std::string& text, const std::string& what) {
    const std::optional<double> value = ReadReal(text);
    // UsageError never returns, so the dereference below runs only with a value present.
    if (!value) UsageError(what + " '" + text + "' is not a number");
    return *value;
}

// `digits` is a minimum width, filled with zeros; longer values are not cut. With 4 digits, 0x1F
// gives 0x001F and 0x12345 gives 0x12345.
std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// The instance is written even when it is 0, so "B101" parsed and printed again reads "B101:0".
std::string BoardName::Text() const {
    char text[32];
    std::snprintf(text, sizeof text, "%04X:%d", deviceId, instance);
    return text;
}

BoardName ParseBoardName(const std::string& text) {
    // Leaves by exception, so the code after each call to it deals only with input that passed the
    // check.
    const auto bad = [&text](const std::string& why) {
        UsageError("bad board name '" + text + "': " + why +
                   " (name a board by its device ID and an optional instance: B101, B101:1, "
                   "0xC401)");
    };
    const size_t colon = text.find(':');
    // Without a colon, `colon` is npos and substr takes the whole text, leaving the instance at
    // its default of 0.
    std::string id = text.substr(0, colon);
    const bool prefixed = id.size() > 2 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X');
    if (prefixed) {
        id = id.substr(2);
    }
    // Without 0x a device ID is exactly its four hex digits, so that a
    // model name or a decimal number is not taken for an ID by accident.
    const bool digitsOk = !id.empty() && id.size() <= 4 && (prefixed || id.size() == 4) &&
                          std::all_of(id.begin(), id.end(),
                                      [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // Past this check the ID is one to four hexadecimal digits, so stoul can't throw and the value
    // fits 16 bits. With the prefix fewer digits will do: 0x1 names device 0001.
    if (!digitsOk) {
        bad("the device ID must be four hexadecimal digits");
    }
    BoardName name;
    name.deviceId = static_cast<uint16_t>(std::stoul(id, nullptr, 16));
    if (colon != std::string::npos) {
        // A colon at the very end is legal for substr and gives an empty string, which the check
        // below refuses.
        const std::string instance = text.substr(colon + 1);
        int32_t value = 0;
        const auto [end, error] =
            std::from_chars(instance.data(), instance.data() + instance.size(), value, 10);
        // from_chars accepts a minus sign for a signed type, hence the separate test for negative
        // values. "1a" fails because `end` stops at the a, and 2147483648 because it overflows
        // int32_t.
        if (instance.empty() || error != std::errc{} || end != instance.data() + instance.size() ||
            value < 0) {
            bad("the instance must be a number 0, 1, 2, ...");
        }
        name.instance = value;
    }
    return name;
}

// Commands call this before they use the library. The lines of a script share one Context, so only
// the first call does the work and the later ones return at once.
void Context::Prepare() {
    if (m_prepared) {
        return;
    }
    m_prepared = true;
    // An empty path leaves the environment as it is, so a rack variable set by the caller stays in
    // force. A given path replaces it, and must do so before RackFromEnvironment reads it below.
    if (!rackPath.empty()) {
        // The library boots its machine from this variable at its first call.
        if (setenv(rig::kRackEnvironmentVariable, rackPath.c_str(), 1) != 0) {
            Fail(std::string("cannot set ") + rig::kRackEnvironmentVariable + ": " +
                 std::strerror(errno));
        }
    }
    // Read the rack here as well, so that a bad file is reported as a usage
    // error before any board starts, whatever the machine does with it.
    try {
        (void)rig::RackFromEnvironment();
    } catch (const rig::RackError& error) {
        UsageError(error.what());
    }
}

// The result is a copy, so it stays valid after the next call, but the static buffer makes this
// function unfit for concurrent calls.
std::vector<QEDA_DevInfo> ListBoards() {
    static QEDA_DevList list;  // about a kilobyte: not on the stack
    // Clears what an earlier call left in the static record.
    list = QEDA_DevList{};
    QEDA_GetAvailDevList(&list);
    // Keeps the copy inside the Devices array even if the reported count exceeds it.
    const size_t count = std::min<size_t>(list.Count, QEDA_MAX_DEVICES);
    return std::vector<QEDA_DevInfo>(list.Devices, list.Devices + count);
}

// Gives the form ParseBoardName reads, so a name from a listing can be typed back as an argument.
std::string NameOf(const QEDA_DevInfo& info) {
    return BoardName{info.DeviceId, info.Instance}.Text();
}

OpenBoard::OpenBoard(const BoardName& name) : m_name(name), m_handle(nullptr) {
    m_handle = QEDA_LoadDevice(name.deviceId, name.instance);
    // A throw from a constructor skips the destructor, so a failed load is never passed to
    // QEDA_UnloadDevice.
    if (m_handle == InvalidHandle() || m_handle == nullptr) {
        std::string present;
        for (const auto& info : ListBoards()) {
            present += (present.empty() ? "" : ", ") + NameOf(info);
        }
        Fail("no board " + name.Text() + " in the rack (" +
             (present.empty() ? "it has no boards" : "boards: " + present) + ")");
    }
}

// Runs only for a board that was loaded, and once per load since copying is deleted.
OpenBoard::~OpenBoard() { QEDA_UnloadDevice(m_handle); }

QEDA_DevInfo OpenBoard::Info() const {
    QEDA_DevInfo info{};
    QEDA_GetDevInfo(m_handle, &info);
    // Taken from the name the board was opened by, so NameOf on this record returns that same
    // name.
    info.Instance = m_name.instance;
    return info;
}

Resources QueryResources(const OpenBoard& board) {
    uint32_t ports[kMaxBases] = {};
    uint32_t memory[kMaxBases] = {};
    Resources resources;
    if (QEDA_GetResources(board.Handle(), &resources.interruptVector, ports, kMaxBases, memory,
                          kMaxBases) == 0) {
        Fail("the driver refused the resource query of " + board.Name().Text());
    }
    // Unused entries stay 0: no window sits at address 0.
    for (const uint32_t base : ports) {
        // Dropping zeros closes the gaps: entries 0xD000, 0, 0xD400 become two bases, so an index
        // into the vector is not a window number.
        if (base != 0) resources.portBases.push_back(base);
    }
    for (const uint32_t base : memory) {
        if (base != 0) resources.memoryBases.push_back(base);
    }
    return resources;
}

void PrintListTable(std::ostream& out, const std::vector<QEDA_DevInfo>& boards) {
    char line[128];
    // The column widths here and in the row format below must change together, or the headings no
    // longer stand over their values.
    std::snprintf(line, sizeof line, "%-8s %-12s %-9s %8s %4s %4s %4s %4s %4s\n", "BOARD", "MODEL",
                  "DEVICE ID", "INSTANCE", "AI", "AO", "DI", "DO", "CNT");
    out << line;
    for (const auto& info : boards) {
        // The temporary strings behind the c_str() calls live until the end of this full
        // expression, long enough for snprintf to copy them.
        std::snprintf(line, sizeof line, "%-8s %-12s %-9s %8d %4u %4u %4u %4u %4u\n",
                      NameOf(info).c_str(), ModelNameOf(info).c_str(), Hex(info.DeviceId).c_str(),
                      info.Instance, unsigned{info.AnalogInputs}, unsigned{info.AnalogOutputs},
                      unsigned{info.DigitalInputs}, unsigned{info.DigitalOutputs},
                      unsigned{info.Counters});
        out << line;
    }
}

void PrintListJson(std::ostream& out, const std::vector<QEDA_DevInfo>& boards) {
    out << "[";
    for (size_t k = 0; k < boards.size(); ++k) {
        // The separator goes in front of each object, so no comma trails the last one; an empty
        // list prints as [].
        out << (k == 0 ? "\n" : ",\n") << "  {\n" << JsonRecordMembers(boards[k], "    ") << "\n  }";
    }
    out << (boards.empty() ? "]\n" : "\n]\n");
}

void PrintInfoText(std::ostream& out, const QEDA_DevInfo& info, const Resources& resources) {
    std::string functions;
    for (const auto& name : FunctionNames(info.FunctionMask)) {
        functions += (functions.empty() ? "" : ", ") + name;
    }
    char line[160];
    const auto row = [&](const char* label, const std::string& value) {
        std::snprintf(line, sizeof line, "%-18s %s\n", label, value.c_str());
        out << line;
    };
    row("board", NameOf(info));
    row("model", ModelNameOf(info));
    row("device ID", Hex(info.DeviceId));
    row("instance", std::to_string(info.Instance));
    // A mask of 0 reads "none (mask 0x00)".
    row("functions", (functions.empty() ? "none" : functions) + " (mask " +
                         Hex(info.FunctionMask, 2) + ")");
    row("analog inputs", std::to_string(info.AnalogInputs));
    row("analog outputs", std::to_string(info.AnalogOutputs));
    row("digital inputs", std::to_string(info.DigitalInputs));
    row("digital outputs", std::to_string(info.DigitalOutputs));
    row("counters", std::to_string(info.Counters));
    row("interrupt vector", resources.interruptVector == kNoInterruptVector
                                ? "none (" + Hex(kNoInterruptVector, 8) + ")"
                                : std::to_string(resources.interruptVector));
    row("port bases", BasesText(resources.portBases));
    row("memory bases", BasesText(resources.memoryBases));
}

void PrintInfoJson(std::ostream& out, const QEDA_DevInfo& info, const Resources& resources) {
    out << "{\n"
        << JsonRecordMembers(info, "  ") << ",\n"
        << "  \"resources\": {\n"
        << "    \"interrupt_vector\": "
        << (resources.interruptVector == kNoInterruptVector ? std::string("null")
                                                           : std::to_string(resources.interruptVector))
        << ",\n"
        << "    \"port_bases\": " << JsonNumbers(resources.portBases) << ",\n"
        << "    \"memory_bases\": " << JsonNumbers(resources.memoryBases) << "\n"
        << "  }\n"
        << "}\n";
}

std::string ParseErrorMessage(const CLI::App& app, const CLI::ParseError& error) {
    // The deepest command the parser reached, for the --help hint; a
    // mistyped command reads better as such than as "a subcommand is
    // required" or "arguments were not expected".
    const CLI::App* level = &app;
    std::string path = "qeda";
    // Follows the subcommands that were recognised, one level at a time: for `sim now` the path
    // grows to "qeda sim now".
    while (!level->get_subcommands().empty()) {
        level = level->get_subcommands().front();
        path += " " + level->get_name();
    }
    const std::vector<std::string> remaining = app.remaining();
    // The walk ended at a command that still needs a subcommand, so the first leftover word is
    // taken for a mistyped one and named in the message.
    if (level->get_require_subcommand_min() > 0 && !remaining.empty()) {
        return "unknown command '" + remaining.front() + "' (" + path + " --help lists the commands)";
    }
    return std::string(error.what()) + " (" + path + " --help shows the usage)";
}

const char* Version() { return QEDA_VERSION; }

std::optional<boards::BoardConfig> RackEntry(const BoardName& name) {
    // Read once, at the first call, and kept for the life of the process. Context::Prepare must
    // have run by then, or the path given on the command line is not yet in the environment.
    static const std::vector<boards::BoardConfig> rack = rig::RackFromEnvironment();
    int32_t seen = 0;
    for (const boards::BoardConfig& board : rack) {
        if (board.model != name.deviceId) continue;
        // `seen` counts the earlier boards of the same model. In a rack of B101, C401, B101, the
        // name B101:1 skips the first board, passes over the second and returns the third.
        if (seen++ == name.instance) return board;
    }
    return std::nullopt;
}

std::vector<boards::WindowSpec> WindowsOf(const boards::BoardConfig& board) {
    // Windows listed in the rack entry win outright; `access` matters only when there are none.
    if (!board.windows.empty()) return board.windows;
    // An entry that gives no access mode is treated as port access.
    const boards::WindowKind kind = board.access.value_or(boards::AccessMode::Ports) == boards::AccessMode::Memory
                                        ? boards::WindowKind::Memory
                                        : boards::WindowKind::Port;
    return std::vector<boards::WindowSpec>(boards::kDefaultWindowCount,
                                           boards::WindowSpec{kind, boards::kDefaultWindowLength, -1});
}

uint32_t EepromWordsOf(const boards::BoardConfig& board) {
    // A bridge set in the rack entry overrides the model's default. DefaultsFor is called in both
    // cases, since value_or evaluates its argument first.
    const uint16_t bridge = board.bridge.value_or(boards::DefaultsFor(board.model).bridge);
    return bridge == boards::kBridge9030 ? 256 : 64;
}

}  // namespace qeda_tool
