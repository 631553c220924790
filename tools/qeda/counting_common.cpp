// Helpers of the counting commands (counting.h).
#include "counting.h"

#include <rig.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace qeda_tool {

namespace {

// Shared groundwork for the counting commands: checked number parsing, waiting in board time, JSON
// output and the common BOARD argument. Option values stay text until a command runs; the parsers
// then turn them into numbers or end in a usage error. A wait prefers the simulator's own clock,
// looked up at run time, and sleeps in real time only as a last resort.
constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint32_t kMaxWaitMs = 3'600'000;  // an hour of virtual time

}  // namespace

int32_t ParseSigned(const std::string& text, const std::string& what, int64_t min, int64_t max) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    // The magnitude is capped by the bound on its own side of zero: with -8 to 7, "-8" passes as 8
    // but "8" is refused.
    const uint64_t limit = static_cast<uint64_t>(negative ? -min : max);
    const uint32_t magnitude = ParseNumber(digits, what, static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFFFFFF)));
    const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // Still needed when zero lies outside the range: with 5 to 10, "3" passes the magnitude cap.
    if (value < min || value > max) {
        UsageError(what + " " + text + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
    }
    return static_cast<int32_t>(value);
}

double ParseHertz(const std::string& text, const std::string& what) {
    const std::optional<double> hz = ReadReal(text);
    // Written as a negated comparison so that NaN is refused too.
    if (!hz || !(*hz > 0.0)) UsageError(what + " '" + text + "' is not a frequency above 0 Hz");
    return *hz;
}

void WaitMs(uint32_t ms) {
    // Widened first, since an hour is 3.6e12 ns and overflows 32 bits.
    const uint64_t ns = uint64_t{ms} * kNsPerMs;
    using Advance = int32_t (*)(uint64_t);
    using Now = uint64_t (*)();
    // A stepped machine is moved on; a paced one moves by itself, so the
    // wait lasts until its clock has passed the span (at any speed).
    if (auto advance = reinterpret_cast<Advance>(dlsym(RTLD_DEFAULT, "QedaSim_AdvanceNs"))) {
        if (advance(ns) == 0) return;
        if (auto now = reinterpret_cast<Now>(dlsym(RTLD_DEFAULT, "QedaSim_NowNs"))) {
            const uint64_t until = now() + ns;
            for (uint64_t t = now(); t < until; t = now()) {
                // Sleeping at most 10 ms at a time limits the overshoot when the board clock
                // outruns real time.
                std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(until - t, 10 * kNsPerMs)));
            }
            return;
        }
    }
    if (rig::Rig* machine = rig::DefaultMachine(); machine != nullptr && !machine->Clock().Paced()) {
        machine->StepBy(ns);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void AddWaitOption(CLI::App& command, std::string& wait) {
    command.add_option("-w,--wait", wait, "Let MS milliseconds of board time pass first")->type_name("MS");
}

void WaitFor(const std::string& wait) {
    if (!wait.empty()) WaitMs(ParseNumber(wait, "wait", kMaxWaitMs));
}

// Values are written verbatim, so a string value must arrive already quoted and escaped.
void PrintJson(std::ostream& out, const OpenBoard& board,
               const std::vector<std::pair<std::string, std::string>>& members) {
    out << "{\"board\": \"" << board.Name().Text() << "\"";
    for (const auto& [key, value] : members) out << ", \"" << key << "\": " << value;
    out << "}\n";
}

// The option keeps a reference to `board`, which must outlive parsing.
CLI::App* AddCountingCommand(CLI::App& parent, const char* name, const char* description, std::string& board) {
    auto* command = parent.add_subcommand(name, description);
    command->add_option("BOARD", board, "The board, e.g. C501, B101:1, 0xB501")->required();
    return command;
}

}  // namespace qeda_tool
