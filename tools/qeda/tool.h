// Shared pieces of the qeda tool: exit codes and failures, board names,
// number parsing, opened boards, and the printers that both the commands
// and the demo use.
//
// Data goes to standard output, messages to standard error. Every failure
// is a Failure exception that main turns into "qeda: <message>" and the
// failure's exit status, so commands read top to bottom without error
// plumbing.
#pragma once

#include <qedalib.h>

#include <boards/board_factory.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qeda_tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a board is missing or a request failed
constexpr int kExitUsage = 2;    // bad arguments, bad board name, bad rack file

class Failure : public std::runtime_error {
public:
    Failure(int exitCode, const std::string& message)
        : std::runtime_error(message), m_exitCode(exitCode) {}
    int ExitCode() const { return m_exitCode; }

private:
    int m_exitCode;
};

[[noreturn]] void Fail(const std::string& message);
[[noreturn]] void UsageError(const std::string& message);

// Numbers on the command line: decimal, or hexadecimal with 0x. Leading
// zeros are decimal, never octal.
uint32_t ParseNumber(const std::string& text, const std::string& what, uint32_t max);
// A finite real number, the whole of `text` (decimal, exponent allowed):
// ReadReal gives nothing otherwise, ParseReal refuses it.
std::optional<double> ReadReal(const std::string& text);
double ParseReal(const std::string& text, const std::string& what);

std::string Hex(uint32_t value, int digits = 4);

// A board as users name it: device ID in hexadecimal and an optional
// instance, e.g. B101, B101:1, 0xC401.
struct BoardName {
    uint16_t deviceId = 0;
    int32_t instance = 0;

    std::string Text() const;  // "B101:1"
};

BoardName ParseBoardName(const std::string& text);

// What the whole tool shares: the rack to boot. Prepare() must run before
// the first library call, because the library boots its machine then.
class Context {
public:
    std::string rackPath;

    void Prepare();

private:
    bool m_prepared = false;
};

// Every board present, as QEDA_GetAvailDevList lists them (sorted).
std::vector<QEDA_DevInfo> ListBoards();

// A board opened by name for the length of a command.
class OpenBoard {
public:
    explicit OpenBoard(const BoardName& name);
    ~OpenBoard();
    OpenBoard(const OpenBoard&) = delete;
    OpenBoard& operator=(const OpenBoard&) = delete;

    QEDA_HANDLE Handle() const { return m_handle; }
    const BoardName& Name() const { return m_name; }
    // The device-information record, with the instance filled in.
    QEDA_DevInfo Info() const;

private:
    BoardName m_name;
    QEDA_HANDLE m_handle;
};

constexpr int kMaxBases = 5;

struct Resources {
    uint32_t interruptVector = 0;
    std::vector<uint32_t> portBases;    // nonzero bases in window order
    std::vector<uint32_t> memoryBases;
};

Resources QueryResources(const OpenBoard& board);

// Printers shared by list, info and demo.
void PrintListTable(std::ostream& out, const std::vector<QEDA_DevInfo>& boards);
void PrintListJson(std::ostream& out, const std::vector<QEDA_DevInfo>& boards);
void PrintInfoText(std::ostream& out, const QEDA_DevInfo& info, const Resources& resources);
void PrintInfoJson(std::ostream& out, const QEDA_DevInfo& info, const Resources& resources);
std::string NameOf(const QEDA_DevInfo& info);  // "B101:0"

// The whole command tree; every command line gets a fresh one.
std::unique_ptr<CLI::App> MakeApp(Context& context);

// Each command adds itself to the application.
void AddListCommand(CLI::App& app, Context& context);
void AddInfoCommand(CLI::App& app, Context& context);
void AddDioCommand(CLI::App& app, Context& context);
void AddEepromCommand(CLI::App& app, Context& context);
void AddRegsCommand(CLI::App& app, Context& context);
void AddDemoCommand(CLI::App& app, Context& context);
void AddRackCommand(CLI::App& app, Context& context);
void AddRunCommand(CLI::App& app, Context& context);
void AddCounterCommand(CLI::App& app, Context& context);  // counter.cpp
void AddFreqCommand(CLI::App& app, Context& context);     // freq.cpp
void AddEncoderCommand(CLI::App& app, Context& context);  // encoder.cpp
void AddPulseCommand(CLI::App& app, Context& context);    // pulse.cpp
void AddAnalogCommands(CLI::App& app, Context& context);  // ai, ao
void AddScanCommand(CLI::App& app, Context& context);
void AddScanFileCommands(CLI::App& app, Context& context);  // convert
void AddSimCommand(CLI::App& app, Context& context);  // sim.cpp
void AddIntCommand(CLI::App& app, Context& context);  // int, help-page (interrupts.cpp)
void AddWfmCommand(CLI::App& app, Context& context);      // wfm.cpp
void AddPidCommand(CLI::App& app, Context& context);      // pid.cpp

// Scan files: an argument of info that names a file of at least a header's
// length is one; its header is printed as text or JSON.
bool LooksLikeScanFile(const std::string& argument);
void PrintScanFileInfo(std::ostream& out, const std::string& path, bool json);

// The message for a command line CLI11 refused, without "qeda: ": the same
// for the command line and for a line of a script.
std::string ParseErrorMessage(const CLI::App& app, const CLI::ParseError& error);

// The version the tool reports (the project's).
const char* Version();

// What the rack says about a board the machine runs: instance k of a device
// ID is the k-th board of that ID in slot order, the order the bus
// enumerates them in. Null when the rack has no such board. The rack is the
// one Context::Prepare checked.
std::optional<boards::BoardConfig> RackEntry(const BoardName& name);
// Its register windows in BAR order, and the words of its serial EEPROM
// (256 behind the 0x9030 PCI interface, 64 behind the others).
std::vector<boards::WindowSpec> WindowsOf(const boards::BoardConfig& board);
uint32_t EepromWordsOf(const boards::BoardConfig& board);

}  // namespace qeda_tool
