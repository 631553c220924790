// Rack files: which boards sit in the simulated computer's slots.
//
// A rack is a TOML document of [[board]] tables in slot order, which is the
// order the bus enumerates them in, and an optional [machine] table. Each table becomes one BoardConfig; keys
// left out keep the board model's own default (boards::DefaultsFor), so a
// rack names only what differs from the stock board. docs/rack.md describes
// every key.
//
// A rack is checked completely before anything is built from it: a file with
// a syntax error, an unknown key or a value the board cannot take is refused
// with a RackError whose text reads "FILE:LINE: what is wrong", so a machine
// never starts with a rack other than the one its user wrote.
#pragma once

#include <boards/board_factory.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

// Names a rack file for applications and the tool; empty or unset means the
// embedded default rack.
constexpr const char* kRackEnvironmentVariable = "QEDA_RACK";

// The library's device list has room for this many boards.
constexpr size_t kMaxRackBoards = 32;

// Shown as the file name of the embedded rack in messages.
constexpr const char* kDefaultRackName = "(default rack)";

class RackError : public std::runtime_error {
public:
    // `line` 0: the problem is the file as a whole (it cannot be read).
    RackError(const std::string& file, unsigned line, const std::string& message);

    const std::string& File() const { return m_file; }
    unsigned Line() const { return m_line; }
    // What is wrong, without the file and line.
    const std::string& Message() const { return m_message; }

private:
    std::string m_file;
    unsigned m_line;
    std::string m_message;
};

// How the machine's virtual clock moves: with the wall clock (scaled by
// `speed` virtual seconds per wall second), or only when stepped.
enum class ClockMode : uint8_t { Paced, Stepped };

// The system the machine simulates: a 64-bit one, where the 32-bit build's
// library runs under WOW64, or (32-bit build only) a 32-bit one.
enum class MachineSystem : uint8_t { Wow64, X86 };

constexpr double kMinMachineSpeed = 1e-3;
constexpr double kMaxMachineSpeed = 1e3;

// The [machine] table; unset keys keep the machine's defaults (paced,
// speed 1.0).
struct MachineConfig {
    std::optional<ClockMode> clock;
    std::optional<double> speed;
    std::optional<MachineSystem> system;

    ClockMode Clock() const { return clock.value_or(ClockMode::Paced); }
    double Speed() const { return speed.value_or(1.0); }
    MachineSystem System() const { return system.value_or(MachineSystem::Wow64); }
};

// A whole rack file.
struct Rack {
    std::vector<boards::BoardConfig> boards;
    MachineConfig machine;
};

// Parses rack text; `name` is the file name used in error messages.
Rack ParseRackDocument(std::string_view text, const std::string& name);
std::vector<boards::BoardConfig> ParseRack(std::string_view text, const std::string& name);

// Reads and parses a rack file.
Rack LoadRackDocument(const std::string& path);
std::vector<boards::BoardConfig> LoadRackFile(const std::string& path);

// The embedded default rack: a representative board of each function group
// (docs/rack.md lists them), as TOML text and parsed.
std::string_view DefaultRackText();
std::vector<boards::BoardConfig> DefaultRack();

// The rack file QEDA_RACK names, or an empty string for the default rack.
std::string RackPathFromEnvironment();

// The rack an application's machine boots with: the file QEDA_RACK names,
// else the default rack. Throws RackError when that file is bad.
std::vector<boards::BoardConfig> RackFromEnvironment();
Rack RackDocumentFromEnvironment();

}  // namespace rig
