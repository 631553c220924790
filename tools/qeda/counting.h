// What the counting commands of qeda share (counter, freq, encoder, pulse):
// signed and decimal arguments, --wait, and one-line JSON results.
#pragma once

#include "tool.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace qeda_tool {

// A signed 32-bit number: decimal (with a sign) or 0x hexadecimal.
int32_t ParseSigned(const std::string& text, const std::string& what, int64_t min, int64_t max);
// A frequency in hertz: a decimal number above 0.
double ParseHertz(const std::string& text, const std::string& what);

// Lets virtual time run on by `ms` milliseconds before a command reads:
// the machine's clock is advanced (or, on a machine paced against the wall
// clock, the tool waits that long).
void WaitMs(uint32_t ms);
void AddWaitOption(CLI::App& command, std::string& wait);
void WaitFor(const std::string& wait);

// One JSON object on one line: {"board": "B101:0", "k": v, ...}; values are
// written as given (numbers or already-quoted text).
void PrintJson(std::ostream& out, const OpenBoard& board,
               const std::vector<std::pair<std::string, std::string>>& members);

// The positional arguments every counting command starts with.
CLI::App* AddCountingCommand(CLI::App& parent, const char* name, const char* description, std::string& board);

}  // namespace qeda_tool
