// Rack files: TOML text to board configurations, checked key by key.
//
// Every value is checked against what the board it describes can take
// before the rack is handed back, and the first problem ends the parse with
// the file and line of the offending key. Checks that depend on the board
// (how many input lines, how many EEPROM words) ask a scratch board built
// from the entry, so the rack accepts exactly what the board models have and
// the two cannot drift apart.
#include "rack.h"

#include <boards/digital_io.h>
#include <boards/serial_eeprom.h>
#include <boards/virtual_clock.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>

namespace rig {

namespace {

// Register windows a rack may describe explicitly.
constexpr size_t kMaxWindowCount = boards::kMaxWindows;
// Limits for the length of an explicit window, both ends included. ReadWindows picks the upper one
// by the window's kind and also insists on a multiple of 4, so the shortest window is one 32-bit
// word.
constexpr int64_t kMinWindowLength = 4;
constexpr int64_t kMaxPortWindowLength = 0x100;  // the largest I/O range a PCI function claims
constexpr int64_t kMaxMemoryWindowLength = 0x10000;

// An empty module slot reads this code; a rack may write it to leave slot 0
// empty and fill slot 1.
constexpr int64_t kEmptySlotCode = boards::DigitalIo::kNoModuleCode;

// This text goes through the same reader as a user's file, so a change here must satisfy every
// check below or the default rack throws when it is asked for. The TOML comments are part of the
// string and come back from DefaultRackText as well.
constexpr std::string_view kDefaultRack = R"(# The default rack: a board of each LV function group, the RK multifunction
# and digital boards, and a second LV multifunction board with memory-mapped
# windows, so that instance numbers and both kinds of window can be seen.

[[board]]                 # LV multifunction: analog in and out, digital I/O, counters
model = 0xB101
inputs = { 0 = 1, 3 = 1 }

[[board]]                 # LV analog input
model = 0xB201

[[board]]                 # LV analog output with calibration potentiometers
model = 0xB301

[[board]]                 # LV digital output, 64 lines
model = 0xB402

[[board]]                 # LV modular digital I/O: a 16-line input and a 16-line output module
model = 0xB434            # input 3 rises every 10 ms, for its interrupt channel 3
modules = [0x20, 0x40]
inputs = { 3 = { square = { frequency = 100.0 } }, 16 = 1, 31 = 1 }

[[board]]                 # LV counters
model = 0xB501

[[board]]                 # RK multifunction
model = 0xC101

[[board]]                 # RK digital I/O, marked as the "a" variant in EEPROM word 50
model = 0xC401
eeprom = { 50 = 0xFFFE }
inputs = { 1 = 1 }

[[board]]                 # a second LV multifunction board, memory-mapped
model = 0xB101
access = "memory"
)";

// digits is the least number of hex digits, filled with zeros; 0 means no filling. Hex(0x20) gives
// 0x0020, Hex(0x20, 2) gives 0x20 and Hex(5, 0) gives 0x5. The longest 64-bit value takes 2 + 16
// characters and the terminator, which fits the buffer.
std::string Hex(uint64_t value, int digits = 4) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string ModelName(uint16_t model) { return Hex(model); }

// A line of 0 stands for no known position; RackError then leaves the number out of its text.
unsigned LineOf(const toml::source_region& where) { return where.begin.line; }

// Reads one rack document. Each Read* routine checks one key and fails with
// the line of the value (or of the key, when the key itself is wrong).
class RackReader {
public:
    // The name is kept by reference, so the string must outlive the reader. ParseRackDocument uses
    // the reader as a temporary within one expression, while its name argument is still alive.
    explicit RackReader(const std::string& name) : m_name(name) {}

    // Turns the parsed document into a Rack. Boards are appended in file order, and that position
    // is the slot number other entries refer to. A document without a machine table keeps the
    // MachineConfig defaults, and one without board tables gives a rack with no boards. References
    // between boards are checked last, when the number of boards is known.
    Rack Read(const toml::table& root) {
        Rack rack;
        for (const auto& [key, node] : root) {
            if (key.str() == "machine") {
                rack.machine = ReadMachine(node);
                continue;
            }
            if (key.str() != "board") {
                Fail(key.source(), "unknown key '" + std::string(key.str()) +
                                       "': a rack holds [[board]] tables and a [machine] table");
            }
            const toml::array* boards = node.as_array();
            if (boards == nullptr || !boards->is_array_of_tables()) {
                Fail(node.source(), "'board' must be written as [[board]] tables, one per board");
            }
            for (const auto& entry : *boards) {
                // Tested before the board is read, so the entry that goes over the limit is the
                // one reported and its contents are not looked at.
                if (rack.boards.size() == kMaxRackBoards) {
                    Fail(entry.source(), "too many boards: a rack holds at most " +
                                             std::to_string(kMaxRackBoards));
                }
                // The dereference relies on the is_array_of_tables test above: each entry is known
                // to be a table.
                rack.boards.push_back(ReadBoard(*entry.as_table()));
            }
        }
        CheckReferences(rack.boards);
        return rack;
    }

private:
    // One key a board takes and the routine that reads it. A null read marks a key that is known
    // but handled elsewhere, as model is.
    struct Key {
        const char* name;
        void (RackReader::*read)(const toml::node&, boards::BoardConfig&);
    };

    // Throws and so never returns. The readers depend on that: after a failed check they go
    // straight on to use the pointer they just tested, with no else branch.
    [[noreturn]] void Fail(const toml::source_region& where, const std::string& message) const {
        throw RackError(m_name, LineOf(where), message);
    }

    // Builds one configuration in three steps: the model, then a search for unknown keys, then the
    // values. Values are read in the order of kKeys, not of the file, so when two of them are
    // wrong the one earlier in kKeys is reported, wherever it stands in the text.
    boards::BoardConfig ReadBoard(const toml::table& table) {
        // The model comes first: what every other key may hold depends on it.
        const toml::node* model = table.get("model");
        if (model == nullptr) {
            Fail(table.source(), "board has no model (its device ID, e.g. model = 0xB101)");
        }
        // Starts from the defaults of BoardConfig; a key that is absent from the table leaves its
        // field as it is here.
        boards::BoardConfig config;
        config.model = static_cast<uint16_t>(
            Integer(*model, "model", 0, 0xFFFF, "a 16-bit device ID such as 0xB101"));

        static constexpr Key kKeys[] = {
            {"model", nullptr},
            {"access", &RackReader::ReadAccess},
            {"bridge", &RackReader::ReadBridge},
            {"revision", &RackReader::ReadRevision},
            {"programming_interface", &RackReader::ReadProgrammingInterface},
            {"interrupt", &RackReader::ReadInterrupt},
            {"windows", &RackReader::ReadWindows},
            {"properties", &RackReader::ReadProperties},
            {"modules", &RackReader::ReadModules},
            // These two depend on the bridge and the modules, read above.
            {"eeprom", &RackReader::ReadEeprom},
            {"inputs", &RackReader::ReadInputs},
            // Signals on the board's inputs.
            {"analog_inputs", &RackReader::ReadAnalogInputs},
            {"external_clock", &RackReader::ReadExternalClock},
            {"counter_inputs", &RackReader::ReadCounterInputs},
            {"frequency_inputs", &RackReader::ReadFrequencyInputs},
            {"gates", &RackReader::ReadGates},
            {"encoders", &RackReader::ReadEncoders},
        };
        // Tables iterate in key order; the first unknown key in the file is
        // the one a reader expects to hear about.
        const toml::key* unknown = nullptr;
        for (const auto& [key, node] : table) {
            const bool known = std::any_of(std::begin(kKeys), std::end(kKeys),
                                           [&key](const Key& k) { return key.str() == k.name; });
            if (!known && (unknown == nullptr || LineOf(key.source()) < LineOf(unknown->source()))) {
                unknown = &key;
            }
        }
        if (unknown != nullptr) {
            std::string names;
            // The list in the message is built from kKeys, so a key added to the table shows up
            // here without further work.
            for (const auto& k : kKeys) {
                names += names.empty() ? "" : ", ";
                names += k.name;
            }
            Fail(unknown->source(), "unknown key '" + std::string(unknown->str()) +
                                        "' (a board takes " + names + ")");
        }
        // Walks kKeys rather than the document to keep the order that later readers need. If
        // eeprom ran before bridge, for example, its addresses would be checked against the EEPROM
        // size that goes with the model's default bridge.
        for (const auto& k : kKeys) {
            if (const toml::node* node = table.get(k.name); node != nullptr && k.read != nullptr) {
                (this->*k.read)(*node, config);
            }
        }
        // Both settings decide the kind of window, so giving the two together is refused.
        // config.access is set by the access key alone, so looking that key up again for its line
        // finds it.
        if (config.access && !config.windows.empty()) {
            Fail(table.get("access")->source(),
                 "give either access or windows: explicit windows carry their own kind");
        }
        return config;
    }

    // --- Scalar values ---------------------------------------------------------

    int64_t Integer(const toml::node& node, const std::string& key, int64_t low, int64_t high,
                    const std::string& what) const {
        // Only a TOML integer counts: 1.0 or "1" is refused with the description in what, which
        // completes the sentence "key must be ...".
        const auto* value = node.as_integer();
        if (value == nullptr) {
            Fail(node.source(), key + " must be " + what);
        }
        const int64_t v = value->get();
        // Both limits are allowed values. Callers rely on this range check when they cast the
        // result to 8, 16 or 32 bits.
        if (v < low || v > high) {
            // Answer in the notation the user wrote the value in.
            const bool hex = (value->flags() & toml::value_flags::format_as_hexadecimal) !=
                             toml::value_flags::none;
            // revision = 0x1FF is answered with "0x1FF is out of range (0x0 to 0xFF)", revision =
            // 511 with "511 is out of range (0 to 255)". Negative numbers are shown in decimal in
            // either case, since Hex takes an unsigned value.
            const auto show = [hex](int64_t n) {
                return hex && n >= 0 ? Hex(static_cast<uint64_t>(n), 0) : std::to_string(n);
            };
            Fail(node.source(), key + " " + show(v) + " is out of range (" + show(low) + " to " +
                                    show(high) + ")");
        }
        return v;
    }

    // Checks the type only; which words are allowed is up to the caller. The what text lists them
    // for the message.
    std::string String(const toml::node& node, const std::string& key,
                       const std::string& what) const {
        const auto* value = node.as_string();
        if (value == nullptr) {
            Fail(node.source(), key + " must be " + what);
        }
        return value->get();
    }

    // Returns a reference into the parsed document, valid as long as the document is. The example
    // is shown after "key = " in the message, so it should be text a user can paste into a rack.
    const toml::table& Table(const toml::node& node, const std::string& key,
                             const std::string& example) const {
        const toml::table* table = node.as_table();
        if (table == nullptr) {
            Fail(node.source(), key + " must be a table, e.g. " + key + " = " + example);
        }
        return *table;
    }

    // Table keys that stand for numbers (EEPROM addresses, line numbers):
    // decimal, or hexadecimal with 0x.
    unsigned NumberKey(const toml::key& key, const std::string& table,
                       const std::string& what) const {
        const std::string_view text = key.str();
        unsigned value = 0;
        // More than two characters are asked for, so a bare "0x" is tried as decimal, stops at the
        // x and is refused. A leading zero alone does not change the base: 010 is ten.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const char* first = text.data() + (hex ? 2 : 0);
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
        // The whole text must be used up. 0x1F gives 31; 12a stops before the a and is refused, as
        // are a minus sign and a number too large for unsigned.
        if (text.empty() || error != std::errc{} || end != last) {
            Fail(key.source(), table + ": '" + std::string(text) + "' is not " + what +
                                   " (decimal, or hexadecimal with 0x)");
        }
        return value;
    }

    // --- Keys ------------------------------------------------------------------

    void ReadAccess(const toml::node& node, boards::BoardConfig& config) {
        // The word must match exactly, capitals included. Without this key config.access stays
        // unset, which ReadBoard uses to tell whether access and windows were both given.
        const std::string access = String(node, "access", "\"ports\" or \"memory\"");
        if (access == "ports") {
            config.access = boards::AccessMode::Ports;
        } else if (access == "memory") {
            config.access = boards::AccessMode::Memory;
        } else {
            Fail(node.source(), "access \"" + access + "\" is neither \"ports\" nor \"memory\"");
        }
    }

    // Stays unset when the key is absent; BridgeOf then falls back to the model's own bridge.
    void ReadBridge(const toml::node& node, boards::BoardConfig& config) {
        config.bridge = static_cast<uint16_t>(
            Integer(node, "bridge", 0, 0xFFFF, "the 16-bit device ID of the PCI interface"));
    }

    void ReadRevision(const toml::node& node, boards::BoardConfig& config) {
        config.revision =
            static_cast<uint8_t>(Integer(node, "revision", 0, 0xFF, "an 8-bit revision ID"));
    }

    void ReadProgrammingInterface(const toml::node& node, boards::BoardConfig& config) {
        config.programmingInterface = static_cast<uint8_t>(
            Integer(node, "programming_interface", 0, 0xFF, "an 8-bit value"));
    }

    // Takes a TOML boolean and nothing else: 0 and 1 are refused here, although the levels in
    // inputs accept them.
    void ReadInterrupt(const toml::node& node, boards::BoardConfig& config) {
        const auto* value = node.as_boolean();
        if (value == nullptr) {
            Fail(node.source(), "interrupt must be true or false");
        }
        config.interrupt = value->get();
    }

    void ReadWindows(const toml::node& node, boards::BoardConfig& config) {
        const toml::array* windows = node.as_array();
        // An empty array is refused too: to get the standard windows the key is left out
        // altogether.
        if (windows == nullptr || windows->empty() || windows->size() > kMaxWindowCount) {
            Fail(node.source(), "windows must be an array of 1 to " +
                                    std::to_string(kMaxWindowCount) +
                                    " tables, e.g. windows = [{ kind = \"memory\", length = 0x100 }]");
        }
        for (const auto& entry : *windows) {
            const toml::table& table =
                Table(entry, "windows", "[{ kind = \"ports\", length = 0x100 }]");
            boards::WindowSpec window;
            // This pass settles the kind and refuses unknown names. The length has to wait until
            // it is done because its limit depends on the kind: 0x200 is fine for memory but over
            // the 0x100 allowed for ports.
            for (const auto& [key, value] : table) {
                if (key.str() == "kind") {
                    const std::string kind = String(value, "kind", "\"ports\" or \"memory\"");
                    if (kind != "ports" && kind != "memory") {
                        Fail(value.source(),
                             "window kind \"" + kind + "\" is neither \"ports\" nor \"memory\"");
                    }
                    window.kind = kind == "memory" ? boards::WindowKind::Memory
                                                   : boards::WindowKind::Port;
                } else if (key.str() != "length" && key.str() != "logical") {
                    Fail(key.source(), "unknown window key '" + std::string(key.str()) +
                                           "' (a window takes kind, length, logical)");
                }
            }
            // The kind is the one required key of a window. Without length or logical the window
            // keeps the WindowSpec defaults for them.
            if (table.get("kind") == nullptr) {
                Fail(entry.source(), "window has no kind (\"ports\" or \"memory\")");
            }
            if (const toml::node* length = table.get("length")) {
                const int64_t high = window.kind == boards::WindowKind::Memory
                                         ? kMaxMemoryWindowLength
                                         : kMaxPortWindowLength;
                const int64_t bytes = Integer(*length, "window length", kMinWindowLength, high,
                                              "a byte count, a multiple of 4");
                // The range check alone would let 6 through; 6 % 4 = 2, so it is refused here.
                if (bytes % 4 != 0) {
                    Fail(length->source(), "window length " + Hex(static_cast<uint64_t>(bytes), 0) +
                                               " is not a multiple of 4 bytes");
                }
                window.length = static_cast<uint32_t>(bytes);
            }
            if (const toml::node* logical = table.get("logical")) {
                // The limits are those of an index into the register windows, so the highest value
                // is one less than their number.
                window.logical = static_cast<int>(Integer(*logical, "window logical", 0,
                                                          kMaxWindowCount - 1,
                                                          "the register window it decodes"));
            }
            config.windows.push_back(window);
        }
    }

    // Each property goes to one of two places: a number into config.properties, the word "fail"
    // into config.failingProperties. With { ui_number = 3, address = "fail" } the first holds
    // UiNumber = 3 and the second holds Address.
    void ReadProperties(const toml::node& node, boards::BoardConfig& config) {
        static constexpr struct {
            const char* name;
            hw::DeviceProperty which;
        } kProperties[] = {
            {"ui_number", hw::DeviceProperty::UiNumber},
            {"bus_number", hw::DeviceProperty::BusNumber},
            {"address", hw::DeviceProperty::Address},
        };
        const toml::table& table = Table(node, "properties", "{ ui_number = 3 }");
        for (const auto& [key, value] : table) {
            const auto* property = std::find_if(
                std::begin(kProperties), std::end(kProperties),
                [&key](const auto& p) { return key.str() == p.name; });
            if (property == std::end(kProperties)) {
                Fail(key.source(), "unknown property '" + std::string(key.str()) +
                                       "' (properties are ui_number, bus_number, address)");
            }
            if (value.is_string()) {
                if (value.as_string()->get() != "fail") {
                    Fail(value.source(), "property " + std::string(key.str()) +
                                             " must be a number or \"fail\"");
                }
                config.failingProperties.insert(property->which);
            } else {
                // 0xFFFFFFFF passes as a positive number because TOML integers have 64 bits; the
                // cast to 32 bits then loses nothing.
                config.properties[property->which] = static_cast<uint32_t>(
                    Integer(value, "property " + std::string(key.str()), 0, 0xFFFFFFFF,
                            "a 32-bit number or \"fail\""));
            }
        }
    }

    // The position in the array is the slot. An array shorter than the number of slots leaves the
    // remaining ones as BoardConfig has them. Boards whose digital part is not modular are refused
    // whatever the value, before its type is looked at.
    void ReadModules(const toml::node& node, boards::BoardConfig& config) {
        if (boards::DefaultsFor(config.model).dio.layout != boards::DioLayout::Modular) {
            Fail(node.source(), "modules: " + ModelName(config.model) +
                                    " has no module slots (only the modular digital board 0xB434 has)");
        }
        const toml::array* modules = node.as_array();
        if (modules == nullptr || modules->size() > boards::DigitalIo::kModuleSlots) {
            Fail(node.source(), "modules must be an array of at most " +
                                    std::to_string(boards::DigitalIo::kModuleSlots) +
                                    " module codes, slot 0 first, e.g. modules = [0x20, 0x40]");
        }
        for (size_t slot = 0; slot < modules->size(); ++slot) {
            const toml::node& entry = *modules->get(slot);
            const int64_t code = Integer(entry, "module code", 0, 0xFF, "an 8-bit module code");
            // Tested before the code is looked up, so an empty slot does not end in the
            // unknown-module error below. The slot's entry in config is left untouched, and the
            // loop goes on to the next position.
            if (code == kEmptySlotCode) {
                continue;
            }
            if (boards::DigitalIo::KindOfModule(static_cast<uint8_t>(code)) ==
                boards::ModuleKind::None) {
                std::string known;
                // The codes in the message are found by asking the digital model about each one in
                // turn, so a module type added there is listed without a change here.
                for (unsigned c = 0; c < 0xFF; ++c) {
                    if (boards::DigitalIo::KindOfModule(static_cast<uint8_t>(c)) !=
                        boards::ModuleKind::None) {
                        known += (known.empty() ? "" : ", ") + Hex(c, 2);
                    }
                }
                Fail(entry.source(), "module code " + Hex(static_cast<uint64_t>(code), 2) +
                                         " is not a module (codes: " + known + "; " +
                                         Hex(kEmptySlotCode, 2) + " for an empty slot)");
            }
            config.modules[slot] = static_cast<uint8_t>(code);
        }
    }

    // Fills config.eeprom with just the words the rack names. Addresses count 16-bit words, not
    // bytes.
    void ReadEeprom(const toml::node& node, boards::BoardConfig& config) {
        const toml::table& table = Table(node, "eeprom", "{ 50 = 0xFFFE }");
        // The scratch board is a temporary that lives to the end of this statement, so the count
        // must be copied out here; a reference to the part would dangle on the next line.
        const size_t words = PartOf<boards::SerialEeprom>(*ScratchBoard(config)).WordCount();
        for (const auto& [key, value] : table) {
            const unsigned address = NumberKey(key, "eeprom", "an EEPROM word address");
            // Addresses run from 0 to words - 1: with 64 words, 63 or 0x3F is the last one
            // accepted and 64 is refused. This bound is checked before the address is narrowed to
            // 16 bits below.
            if (address >= words) {
                Fail(key.source(), "eeprom: address " + std::string(key.str()) +
                                       " is past the end of the EEPROM (" + std::to_string(words) +
                                       " words with bridge " + Hex(BridgeOf(config)) + ")");
            }
            config.eeprom[static_cast<uint16_t>(address)] = static_cast<uint16_t>(Integer(
                value, "eeprom word " + std::string(key.str()), 0, 0xFFFF, "a 16-bit word"));
        }
    }

    // Takes two forms: a list of the lines that are on, or a table from line to level or source.
    // [0, 3] means the same as { 0 = 1, 3 = 1 }.
    void ReadInputs(const toml::node& node, boards::BoardConfig& config) {
        const unsigned lines = PartOf<boards::DigitalIo>(*ScratchBoard(config)).InputCount();
        // The case of no lines comes first, since lines - 1 in the second message would wrap round
        // to a huge number. The line arrives as 64 bits and is narrowed only after the comparison.
        const auto checkLine = [&](const toml::source_region& where, uint64_t line) {
            if (lines == 0) {
                Fail(where, "inputs: " + ModelName(config.model) + " has no digital inputs");
            }
            if (line >= lines) {
                Fail(where, "inputs: line " + std::to_string(line) + " is not an input of " +
                                ModelName(config.model) + " (lines 0 to " +
                                std::to_string(lines - 1) + ")");
            }
            return static_cast<unsigned>(line);
        };
        if (const toml::array* list = node.as_array()) {
            for (const auto& entry : *list) {
                // The wide upper limit here mainly keeps out negative numbers; the real limit is
                // the board's line count in checkLine.
                const int64_t line = Integer(entry, "inputs line", 0,
                                             std::numeric_limits<int32_t>::max(), "a line number");
                config.inputs.insert(checkLine(entry.source(), static_cast<uint64_t>(line)));
            }
            return;
        }
        const toml::table& table = Table(node, "inputs", "{ 0 = 1, 2 = 1 }");
        for (const auto& [key, value] : table) {
            const unsigned line = checkLine(key.source(), NumberKey(key, "inputs", "a line number"));
            if (value.is_table()) {
                config.signals.logic[{boards::LogicInput::Digital, line}] =
                    LogicSourceOf(value, "inputs: line " + std::string(key.str()), false);
                continue;
            }
            bool on = false;
            if (const auto* flag = value.as_boolean()) {
                on = flag->get();
            } else {
                const auto* level = value.as_integer();
                if (level == nullptr || (level->get() != 0 && level->get() != 1)) {
                    Fail(value.source(), "inputs: line " + std::string(key.str()) +
                                             " must be 1 (on) or 0 (off), true or false, or a "
                                             "source such as { square = { frequency = 10.0 } }");
                }
                on = level->get() == 1;
            }
            // The set holds lines that are on, so 0 or false stores nothing and equals leaving the
            // line out. Its line number and value have still been checked.
            if (on) {
                config.inputs.insert(line);
            }
        }
    }

    // --- Signals -----------------------------------------------------------------

    // A reference to another board's output, checked once the whole rack is
    // read (the board may come later in the file).
    struct Reference {
        toml::source_region where;
        std::string what;  // "output" or "pulses"
        unsigned slot;
        unsigned channel;
    };

    // Accepts floating-point and whole numbers, so 2 and 2.0 mean the same. TOML can also write
    // inf and nan; these are refused here, which lets callers compare against limits without a NaN
    // slipping past both tests.
    double Number(const toml::node& node, const std::string& key, const std::string& what) const {
        if (const auto* f = node.as_floating_point()) {
            if (!std::isfinite(f->get())) {
                Fail(node.source(), key + " must be a finite number");
            }
            return f->get();
        }
        if (const auto* i = node.as_integer()) {
            return static_cast<double>(i->get());
        }
        Fail(node.source(), key + " must be " + what);
    }

    // Both limits are allowed values. A plain 0 for an edge-counting input does not come this way:
    // LogicSourceOf turns it into a steady level first.
    double Frequency(const toml::node& node, const std::string& key) const {
        const double hz = Number(node, key, "a frequency in Hz");
        if (hz < boards::kMinSourceFrequency || hz > boards::kMaxSourceFrequency) {
            Fail(node.source(), key + " " + Show(hz) + " Hz is out of range (" +
                                    Show(boards::kMinSourceFrequency) + " to " +
                                    Show(boards::kMaxSourceFrequency) + " Hz)");
        }
        return hz;
    }

    // Stream formatting keeps six significant digits and drops trailing zeros: 2.5 is shown as 2.5
    // and 1000000 as 1e+06.
    static std::string Show(double value) {
        std::ostringstream text;
        text << value;
        return text.str();
    }

    // The fields of a source table: each read by name; any other is refused.
    class Fields {
    public:
        // The check for unknown names runs on construction, so a misspelt field is reported before
        // the missing one it was meant to be. The reader and the table are held by reference, so a
        // Fields object is for use within one read routine. The list of names is used here only
        // and not kept.
        Fields(const RackReader& reader, const toml::table& table, std::string context,
               std::initializer_list<const char*> names)
            : m_reader(reader), m_table(table), m_context(std::move(context)) {
            for (const auto& [key, value] : table) {
                const bool known = std::any_of(names.begin(), names.end(), [&key](const char* n) {
                    return key.str() == n;
                });
                if (!known) {
                    std::string list;
                    for (const char* n : names) {
                        list += (list.empty() ? "" : ", ") + std::string(n);
                    }
                    m_reader.Fail(key.source(), m_context + ": unknown key '" +
                                                    std::string(key.str()) + "' (it takes " +
                                                    list + ")");
                }
            }
        }
        // For optional fields: returns null when the field is absent, so the caller must test or
        // know that it is there.
        const toml::node* Get(const char* name) const { return m_table.get(name); }
        // For required fields: the returned node exists. A missing field has no line of its own,
        // so the message gives the line of the table around it.
        const toml::node& Need(const char* name) const {
            const toml::node* node = m_table.get(name);
            if (node == nullptr) {
                m_reader.Fail(m_table.source(), m_context + " needs " + name);
            }
            return *node;
        }
        // Without a fallback the field is required, and Need reports its absence. With one it is
        // optional; node can be null only in that case, so *fallback holds a value whenever it is
        // read.
        double Number(const char* name, std::optional<double> fallback = std::nullopt) const {
            const toml::node* node = fallback ? Get(name) : &Need(name);
            return node ? m_reader.Number(*node, Key(name), "a number") : *fallback;
        }
        // Builds the full name used in messages, such as "analog_inputs: channel 0 sine
        // frequency".
        std::string Key(const char* name) const { return m_context + " " + name; }

    private:
        const RackReader& m_reader;
        const toml::table& m_table;
        std::string m_context;
    };

    // { kind = { ... } }: the one key names the kind of source.
    std::pair<std::string, const toml::table*> SourceTable(const toml::node& node,
                                                           const std::string& context,
                                                           const std::string& kinds) const {
        const toml::table* table = node.as_table();
        // Exactly one key is allowed, so a table naming both sine and ramp is refused rather than
        // one of them picked. The size test also makes it valid to read the first key below.
        if (table == nullptr || table->size() != 1) {
            Fail(node.source(), context + " must be a number or one source (" + kinds + ")");
        }
        const std::string kind(table->cbegin()->first.str());
        const toml::node* body = table->get(kind);
        const toml::table* fields = body->as_table();
        if (fields == nullptr) {
            Fail(body->source(), context + ": " + kind + " must be a table, e.g. { " + kind +
                                     " = { ... } }");
        }
        // The kind is returned as written. Each caller compares it with the sources it knows and
        // refuses the rest; fields points into the parsed document.
        return {kind, fields};
    }

    // The limit is the largest rack allowed, not this one. Whether a board really sits in the slot
    // is found out by CheckReferences.
    unsigned SlotField(const Fields& fields, const char* name) const {
        return static_cast<unsigned>(Integer(fields.Need(name), fields.Key(name), 0,
                                             static_cast<int64_t>(kMaxRackBoards) - 1,
                                             "a slot number (0 for the first board)"));
    }

    // A coarse limit as for the slot; the number of outputs on the board referred to is applied in
    // CheckReferences.
    unsigned ChannelField(const Fields& fields, const char* name) const {
        return static_cast<unsigned>(Integer(fields.Need(name), fields.Key(name), 0, 255,
                                             "a channel number"));
    }

    // A plain number is a constant voltage; otherwise the single key of the table picks the
    // waveform. Each branch lists the fields it takes, so a field of another waveform is refused.
    // The routine is not const because an output source adds to m_references.
    boards::AnalogSource AnalogSourceOf(const toml::node& node, const std::string& context) {
        if (node.is_number()) {
            return boards::source::Constant{Number(node, context, "volts")};
        }
        const auto [kind, table] =
            SourceTable(node, context, "sine, ramp, square, noise or output");
        const std::string where = context + " " + kind;
        if (kind == "sine") {
            // amplitude and frequency must be given, while offset and phase default to 0. So {
            // sine = { amplitude = 1.0, frequency = 50.0 } } is a complete source.
            const Fields f(*this, *table, where, {"amplitude", "frequency", "offset", "phase"});
            return boards::source::Sine{f.Number("amplitude"),
                                        Frequency(f.Need("frequency"), f.Key("frequency")),
                                        f.Number("offset", 0.0), f.Number("phase", 0.0)};
        }
        if (kind == "ramp") {
            // slope is the one field that must be given; start defaults to 0.
            const Fields f(*this, *table, where, {"start", "slope"});
            return boards::source::Ramp{f.Number("start", 0.0), f.Number("slope")};
        }
        if (kind == "square") {
            const Fields f(*this, *table, where, {"low", "high", "frequency"});
            return boards::source::Square{f.Number("low"), f.Number("high"),
                                          Frequency(f.Need("frequency"), f.Key("frequency"))};
        }
        if (kind == "noise") {
            const Fields f(*this, *table, where, {"sigma", "mean", "seed"});
            boards::source::Noise noise{f.Number("sigma"), f.Number("mean", 0.0), 0};
            // A sigma of 0 is accepted. Need is called again just to get the line of the value; it
            // cannot fail here, because the field was read a moment ago.
            if (noise.sigma < 0.0) {
                Fail(f.Need("sigma").source(), f.Key("sigma") + " must not be negative");
            }
            // Read as an integer and not through Number: a double holds whole numbers exactly only
            // up to 2^53, and a larger seed would be rounded. The seed is 0 when absent.
            if (const toml::node* seed = f.Get("seed")) {
                noise.seed = static_cast<uint64_t>(Integer(
                    *seed, f.Key("seed"), 0, std::numeric_limits<int64_t>::max(), "a whole number"));
            }
            return noise;
        }
        if (kind == "output") {
            const Fields f(*this, *table, where, {"slot", "channel", "gain", "offset", "lag"});
            boards::source::Output output{SlotField(f, "slot"), ChannelField(f, "channel"),
                                          f.Number("gain", 1.0), f.Number("offset", 0.0),
                                          f.Number("lag", 0.0)};
            // A negative lag can only have come from the file, since the fallback is 0, so Get
            // finds the node here.
            if (output.lag < 0.0) {
                Fail(f.Get("lag")->source(), f.Key("lag") + " must not be negative (0 = a wire)");
            }
            // The target is noted, not checked, because the slot may belong to a board further
            // down the file. The position stored is that of this source, so a later error points
            // at the line that made the reference.
            m_references.push_back({node.source(), "output", output.slot, output.channel});
            return output;
        }
        Fail(table->source(), context + ": unknown source '" + kind +
                                  "' (sine, ramp, square, noise or output)");
    }

    // A two-level input. A plain number is a frequency in Hz where the input
    // counts edges (`hertz`), else a level 0 or 1.
    boards::LogicSource LogicSourceOf(const toml::node& node, const std::string& context,
                                      bool hertz) {
        // For inputs that count edges, 1000.0 becomes a 1000 Hz clock. Zero means no edges, so it
        // becomes a steady low level instead of going through the frequency limits. A boolean is
        // not a number and falls through to the error in SourceTable.
        if (hertz && node.is_number()) {
            if (Number(node, context, "a frequency in Hz") == 0.0) {
                return boards::source::Level{false};
            }
            return boards::source::Clock{Frequency(node, context)};
        }
        // Whole numbers and booleans only: 1.0 is not taken as a level and is refused by
        // SourceTable.
        if (!hertz && (node.is_integer() || node.is_boolean())) {
            if (const auto* flag = node.as_boolean()) {
                return boards::source::Level{flag->get()};
            }
            const int64_t level = node.as_integer()->get();
            if (level != 0 && level != 1) {
                Fail(node.source(), context + " must be 1 (on) or 0 (off), or a source");
            }
            return boards::source::Level{level == 1};
        }
        const auto [kind, table] = SourceTable(node, context, "square, edges or pulses");
        const std::string where = context + " " + kind;
        if (kind == "square") {
            // Takes a frequency alone; the low and high fields of the analog square have no
            // meaning for a two-level signal and are refused.
            const Fields f(*this, *table, where, {"frequency"});
            return boards::source::Clock{Frequency(f.Need("frequency"), f.Key("frequency"))};
        }
        if (kind == "edges") {
            const Fields f(*this, *table, where, {"at"});
            const toml::node& atNode = f.Need("at");
            const toml::array* at = atNode.as_array();
            if (at == nullptr) {
                Fail(atNode.source(), f.Key("at") + " must be a list of times in seconds");
            }
            boards::source::Edges edges;
            for (const auto& entry : *at) {
                // Whole and fractional seconds are both accepted, and the limits 0 and 1e9 are
                // themselves allowed.
                const double t = Number(entry, f.Key("at"), "a time in seconds");
                if (t < 0.0 || t > 1e9) {
                    Fail(entry.source(), f.Key("at") + " " + Show(t) +
                                             " s is out of range (0 to 1e9 s)");
                }
                // Times must strictly increase: [0.5, 1.0] is accepted, [0.5, 0.5] is not. The
                // test for an empty list comes first because back() needs an element. A list
                // without any times passes and gives a source with no edges.
                if (!edges.at.empty() && t <= edges.at.back()) {
                    Fail(entry.source(), f.Key("at") + ": times must increase (" + Show(t) +
                                             " s follows " + Show(edges.at.back()) + " s)");
                }
                edges.at.push_back(t);
            }
            return edges;
        }
        if (kind == "pulses") {
            const Fields f(*this, *table, where, {"slot", "channel"});
            boards::source::Pulses pulses{SlotField(f, "slot"), ChannelField(f, "channel")};
            // As for an analog output source, the board and its pulse output are checked once all
            // boards are read; "pulses" tells CheckReferences which kind of output to count.
            m_references.push_back({node.source(), "pulses", pulses.slot, pulses.channel});
            return pulses;
        }
        Fail(table->source(),
             context + ": unknown source '" + kind + "' (square, edges or pulses)");
    }

    // A table of channel = source for one kind of input.
    template <class Each>
    void ReadChannels(const toml::node& node, const boards::BoardConfig& config,
                      const std::string& key, const std::string& example, unsigned count,
                      const std::string& noun, Each each) {
        const toml::table& table = Table(node, key, example);
        for (const auto& [name, value] : table) {
            // Standing inside the loop, this test lets an empty table pass on a board without such
            // inputs. It also keeps count - 1 in the next message from wrapping round at 0.
            if (count == 0) {
                Fail(name.source(), key + ": " + ModelName(config.model) + " has no " + noun + "s");
            }
            const unsigned channel = NumberKey(name, key, "a channel number");
            if (channel >= count) {
                // The first letter of the noun picks the article, giving "an encoder" but "a gate
                // input".
                Fail(name.source(), key + ": channel " + std::string(name.str()) + " is not " +
                                        (std::string_view("aeiou").find(noun[0]) != std::string_view::npos ? "an " : "a ") + noun + " of " +
                                        ModelName(config.model) + " (channels 0 to " +
                                        std::to_string(count - 1) + ")");
            }
            // The channel is in range by now. The callback stores the value and gets a context
            // such as "gates: channel 0" to put in front of its own errors.
            each(channel, value, key + ": channel " + std::string(name.str()));
        }
    }

    // All two-level inputs share one map, keyed by kind and channel, so counter input 0 and gate 0
    // are separate entries. hertz decides what a plain number means and which example the error
    // message shows.
    void ReadLogicChannels(const toml::node& node, boards::BoardConfig& config,
                           const std::string& key, boards::LogicInput kind, unsigned count,
                           const std::string& noun, bool hertz) {
        ReadChannels(node, config, key, hertz ? "{ 0 = 1000.0 }" : "{ 0 = 1 }", count, noun,
                     [&](unsigned channel, const toml::node& value, const std::string& context) {
                         config.signals.logic[{kind, channel}] =
                             LogicSourceOf(value, context, hertz);
                     });
    }

    // The channel count comes from the model alone, so no scratch board is needed, unlike for
    // digital inputs.
    void ReadAnalogInputs(const toml::node& node, boards::BoardConfig& config) {
        ReadChannels(node, config, "analog_inputs", "{ 0 = 2.5 }",
                     boards::SignalChannelsOf(config.model).analogInputs, "analog input",
                     [&](unsigned channel, const toml::node& value, const std::string& context) {
                         config.signals.analog[channel] = AnalogSourceOf(value, context);
                     });
    }

    void ReadExternalClock(const toml::node& node, boards::BoardConfig& config) {
        if (!boards::SignalChannelsOf(config.model).externalClock) {
            Fail(node.source(), "external_clock: " + ModelName(config.model) +
                                    " has no analog-input converter to clock");
        }
        // A board has one such input, so the value is the source itself and not a table of
        // channels; it is stored as channel 0. A plain number is a frequency: external_clock =
        // 1000.0 is a 1000 Hz clock.
        config.signals.logic[{boards::LogicInput::ExternalClock, 0}] =
            LogicSourceOf(node, "external_clock", true);
    }

    // Counter inputs count edges, so a plain number is a frequency in Hz, as it is for the
    // frequency inputs below.
    void ReadCounterInputs(const toml::node& node, boards::BoardConfig& config) {
        ReadLogicChannels(node, config, "counter_inputs", boards::LogicInput::Counter,
                          boards::SignalChannelsOf(config.model).counters, "counter input", true);
    }

    void ReadFrequencyInputs(const toml::node& node, boards::BoardConfig& config) {
        ReadLogicChannels(node, config, "frequency_inputs", boards::LogicInput::Frequency,
                          boards::SignalChannelsOf(config.model).frequency,
                          "frequency-counter input", true);
    }

    // Gates are levels, so plain values are 0 or 1. The same 1 under counter_inputs would be read
    // as 1 Hz.
    void ReadGates(const toml::node& node, boards::BoardConfig& config) {
        ReadLogicChannels(node, config, "gates", boards::LogicInput::Gate,
                          boards::SignalChannelsOf(config.model).gates, "gate input", false);
    }

    void ReadEncoders(const toml::node& node, boards::BoardConfig& config) {
        ReadChannels(
            node, config, "encoders", "{ 0 = { rate = 4000.0 } }",
            boards::SignalChannelsOf(config.model).encoders, "encoder",
            [&](unsigned channel, const toml::node& value, const std::string& context) {
                const toml::table& table = Table(value, context, "{ rate = 4000.0 }");
                // All three fields are optional. An empty table is accepted: the rate is then 0,
                // and the index and start keep the EncoderMotion defaults.
                const Fields f(*this, table, context, {"rate", "index_every", "start"});
                boards::EncoderMotion motion;
                motion.rate = f.Number("rate", 0.0);
                if (const toml::node* every = f.Get("index_every")) {
                    // The largest value, 0xFFFFFF, is 24 bits and fits the 32-bit field without
                    // loss.
                    motion.indexEvery = static_cast<uint32_t>(
                        Integer(*every, f.Key("index_every"), 0, 0xFFFFFF, "a count (0: none)"));
                }
                if (const toml::node* start = f.Get("start")) {
                    // The range is 2^40 counts either way, 1099511627776. It is read as an
                    // integer, so a fractional start is refused.
                    motion.start = Integer(*start, f.Key("start"), -(int64_t{1} << 40),
                                           int64_t{1} << 40, "a count");
                }
                config.signals.encoders[channel] = motion;
            });
    }

    // Every reference names a board of the rack and an output it has.
    void CheckReferences(const std::vector<boards::BoardConfig>& rack) const {
        for (const Reference& ref : m_references) {
            // Must come before rack[ref.slot] is read. In a rack of two boards, slot 2 is answered
            // with "is not in the rack (slots 0 to 1)". The size is at least 1 here, because a
            // reference can only come from a board.
            if (ref.slot >= rack.size()) {
                Fail(ref.where, ref.what + ": slot " + std::to_string(ref.slot) +
                                    " is not in the rack (" +
                                    (rack.size() == 1 ? std::string("slot 0")
                                                      : "slots 0 to " +
                                                            std::to_string(rack.size() - 1)) +
                                    ")");
            }
            const uint16_t model = rack[ref.slot].model;
            const boards::SignalChannels channels = boards::SignalChannelsOf(model);
            // Any what other than "output" is counted against the pulse outputs, so a new kind of
            // reference needs its own case here.
            const bool analog = ref.what == "output";
            const unsigned count = analog ? channels.analogOutputs : channels.pulseOutputs;
            const std::string noun = analog ? "analog output" : "pulse output";
            // Channels run from 0 to count - 1. A board with no such output gets its own wording,
            // which also avoids working out count - 1 from 0.
            if (ref.channel >= count) {
                Fail(ref.where,
                     ref.what + ": slot " + std::to_string(ref.slot) + " (" + ModelName(model) +
                         ") " +
                         (count == 0 ? "has no " + noun + "s"
                                     : "has no " + noun + " " + std::to_string(ref.channel) +
                                           " (channels 0 to " + std::to_string(count - 1) + ")"));
            }
        }
    }

    // Each key is optional and replaces one default of MachineConfig. Unlike in ReadBoard, an
    // unknown key is reported when the loop reaches it, so a bad value met earlier is reported
    // first.
    MachineConfig ReadMachine(const toml::node& node) const {
        const toml::table& table = Table(node, "machine", "{ clock = \"stepped\" }");
        MachineConfig machine;
        for (const auto& [key, value] : table) {
            if (key.str() == "clock") {
                const std::string clock = String(value, "clock", "\"paced\" or \"stepped\"");
                if (clock == "paced") {
                    machine.clock = ClockMode::Paced;
                } else if (clock == "stepped") {
                    machine.clock = ClockMode::Stepped;
                } else {
                    Fail(value.source(),
                         "clock \"" + clock + "\" is neither \"paced\" nor \"stepped\"");
                }
            } else if (key.str() == "speed") {
                const double speed = Number(value, "speed", "virtual seconds per wall second");
                // Both limits are allowed. A speed of 2 lets two virtual seconds pass in one wall
                // second.
                if (speed < kMinMachineSpeed || speed > kMaxMachineSpeed) {
                    Fail(value.source(), "speed " + Show(speed) + " is out of range (" +
                                             Show(kMinMachineSpeed) + " to " +
                                             Show(kMaxMachineSpeed) + ")");
                }
                machine.speed = speed;
            } else if (key.str() == "system") {
                const std::string system = String(value, "system", "\"wow64\" or \"x86\"");
                if (system == "wow64") {
                    machine.system = MachineSystem::Wow64;
                } else if (system == "x86") {
                    // A 64-bit process has no 32-bit system to run on.
                    if (sizeof(void*) == 8) {
                        Fail(value.source(), "system \"x86\" needs the 32-bit (i386) build");
                    }
                    machine.system = MachineSystem::X86;
                } else {
                    Fail(value.source(), "system \"" + system + "\" is neither \"wow64\" nor \"x86\"");
                }
            } else {
                Fail(key.source(), "unknown key '" + std::string(key.str()) +
                                       "' ([machine] takes clock, speed, system)");
            }
        }
        return machine;
    }

    // Every board MakeBoard builds has an EEPROM and digital lines.
    template <class Part>
    static const Part& PartOf(const boards::Board& board) {
        // A missing part is a mistake in the board models, not in the rack, so it is a logic_error
        // without file and line and not a RackError.
        const Part* part = board.FindPart<Part>();
        if (part == nullptr) {
            throw std::logic_error("a board model lacks a part every board has");
        }
        return *part;
    }

    // The bridge the board will really have: the one from the rack, else the model's default. The
    // EEPROM message names it because the word count follows from it.
    static uint16_t BridgeOf(const boards::BoardConfig& config) {
        return config.bridge.value_or(boards::DefaultsFor(config.model).bridge);
    }

    // A board built from the entry so far, to ask how many input lines and
    // EEPROM words it has (the modular board's depend on its modules, the
    // EEPROM's size on the bridge).
    std::unique_ptr<boards::Board> ScratchBoard(const boards::BoardConfig& config) {
        // Works on a copy, so the entry being built keeps its inputs and signals. They are cleared
        // since neither affects how many lines or words there are; the modules and the bridge,
        // which do, stay in.
        boards::BoardConfig plain = config;
        plain.inputs.clear();
        plain.signals = {};
        return boards::MakeBoard(plain, m_scratchClock);
    }

    const std::string& m_name;
    // MakeBoard needs a clock. The scratch boards are temporaries that are gone before the reader
    // and this clock are.
    boards::VirtualClock m_scratchClock;
    // Filled by AnalogSourceOf and LogicSourceOf and gone through by CheckReferences. It is not
    // emptied in between, so a reader is for one document: a second Read would check the first
    // one's references against the wrong rack.
    std::vector<Reference> m_references;
};

}  // namespace

// The text reads "lab.toml:7: board has no model", or without the number when the line is 0, as
// for a file that cannot be opened. File, line and message are also kept apart.
RackError::RackError(const std::string& file, unsigned line, const std::string& message)
    : std::runtime_error(file + (line != 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                         message),
      m_file(file), m_line(line), m_message(message) {}

// Syntax errors from the TOML parser are turned into RackError, so text that is not TOML and text
// that is not a rack reach the caller as the same type. The name is used for messages only;
// nothing is opened here.
Rack ParseRackDocument(std::string_view text, const std::string& name) {
    toml::table root;
    try {
        root = toml::parse(text, name);
    } catch (const toml::parse_error& error) {
        throw RackError(name, LineOf(error.source()),
                        "not valid TOML: " + std::string(error.description()));
    }
    return RackReader(name).Read(root);
}

// For callers that want only the boards. The machine table is still read and checked, so a mistake
// in it throws here as well.
std::vector<boards::BoardConfig> ParseRack(std::string_view text, const std::string& name) {
    return ParseRackDocument(text, name).boards;
}

Rack LoadRackDocument(const std::string& path) {
    // A directory opens as a stream and reads as nothing, which would boot
    // an empty rack; a pipe or device could block or change between reads.
    std::error_code error;
    // The error-code form does not throw. When the status cannot be had, both tests below are
    // skipped and the attempt to open the file reports the reason.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!error && std::filesystem::is_directory(status)) {
        throw RackError(path, 0, "is a directory, not a rack file");
    }
    if (!error && !std::filesystem::is_regular_file(status)) {
        throw RackError(path, 0, "is not a regular file, so it is not read as a rack file");
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw RackError(path, 0, std::string("cannot read the rack file: ") + std::strerror(errno));
    }
    std::ostringstream text;
    // An empty file sets the fail bit of text, not of file, so it passes as empty text and parses
    // to a rack with no boards.
    text << file.rdbuf();
    if (file.bad()) {
        throw RackError(path, 0, std::string("cannot read the rack file: ") + std::strerror(errno));
    }
    return ParseRackDocument(text.str(), path);
}

std::vector<boards::BoardConfig> LoadRackFile(const std::string& path) {
    return LoadRackDocument(path).boards;
}

// The view refers to a string literal and stays valid for the life of the process.
std::string_view DefaultRackText() { return kDefaultRack; }

// Parsed afresh on each call, so a caller may change the vector it gets.
std::vector<boards::BoardConfig> DefaultRack() { return ParseRack(kDefaultRack, kDefaultRackName); }

// An unset variable and one set to nothing give the same result, and RackDocumentFromEnvironment
// takes both as a request for the default rack.
std::string RackPathFromEnvironment() {
    const char* path = std::getenv(kRackEnvironmentVariable);
    return path != nullptr ? std::string(path) : std::string();
}

std::vector<boards::BoardConfig> RackFromEnvironment() { return RackDocumentFromEnvironment().boards; }

// Reads the variable and the file again on each call, so two calls can differ if either changes in
// between. A named rack that cannot be read throws; it is not replaced by the default one.
Rack RackDocumentFromEnvironment() {
    const std::string path = RackPathFromEnvironment();
    return path.empty() ? ParseRackDocument(kDefaultRack, kDefaultRackName) : LoadRackDocument(path);
}

}  // namespace rig
