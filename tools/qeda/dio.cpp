// qeda dio: digital inputs and outputs of one board.
//
//   dio read BOARD [-l LINE | -g GROUP]        inputs: one line, one group, or all
//   dio write BOARD (-l LINE | -g GROUP) VALUE  outputs: one line or one group
//   dio outputs BOARD [-l LINE | -g GROUP]     read back what the outputs were set to
//   dio usage BOARD [CODE]                     show or set the line usage code
//
// A group is 32 lines: group g holds lines 32g to 32g + 31, bit k of its
// value is line 32g + k. Lines and groups are checked against the most any
// board has before the machine boots, then against the board's own counts:
// the driver answers a line the board lacks with whatever its register
// holds, which would pass for a reading. What a line means on a board is
// the driver's business.
#include "tool.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

namespace qeda_tool {

namespace {

constexpr uint32_t kMaxLine = 63;   // boards have up to 64 lines of a kind
constexpr uint32_t kMaxGroup = 1;
constexpr unsigned kGroupLines = 32;

struct Selection {
    std::string board;
    std::string line;
    std::string group;
    std::string value;  // write: the state or the group value; usage: the code
};

CLI::App* AddBoardCommand(CLI::App& parent, const char* name, const char* description,
                          Selection& selection) {
    auto* command = parent.add_subcommand(name, description);
    command->add_option("BOARD", selection.board, "The board, e.g. B101, B101:1, 0xC401")
        ->required();
    return command;
}

void AddLineAndGroup(CLI::App& command, Selection& selection) {
    auto* line = command.add_option("-l,--line", selection.line, "One line (0-63)")
                     ->type_name("LINE");
    auto* group = command.add_option("-g,--group", selection.group, "One group of 32 lines (0-1)")
                      ->type_name("GROUP");
    line->excludes(group);
}

std::optional<uint32_t> Line(const Selection& s) {
    if (s.line.empty()) return std::nullopt;
    return ParseNumber(s.line, "line", kMaxLine);
}

std::optional<uint32_t> Group(const Selection& s) {
    if (s.group.empty()) return std::nullopt;
    return ParseNumber(s.group, "group", kMaxGroup);
}

// Groups that hold the board's lines; always at least group 0.
uint32_t GroupCount(unsigned lines) {
    return std::max(1u, (lines + kGroupLines - 1) / kGroupLines);
}

void PrintGroup(uint32_t group, uint32_t value) {
    std::cout << "group " << group << ": " << Hex(value, 8) << "\n";
}

// Refuses a line or group the board does not have (`kind` "input" or
// "output", `lines` the board's count of them).
void CheckSelection(const OpenBoard& board, const char* kind, unsigned lines,
                    const std::optional<uint32_t>& line, const std::optional<uint32_t>& group) {
    const std::string name = board.Name().Text();
    if (lines == 0) {
        UsageError(name + " has no digital " + kind + "s");
    }
    const std::string has = name + " has " + std::to_string(lines) + " digital " + kind + " lines (0-" +
                            std::to_string(lines - 1) + ")";
    if (line && *line >= lines) {
        UsageError(has + ", so there is no " + kind + " line " + std::to_string(*line));
    }
    if (group && *group >= GroupCount(lines)) {
        UsageError(has + ", all in group 0, so there is no " + kind + " group " + std::to_string(*group));
    }
}

// Single-line readers return what the driver stored: 0 or 1, or a negative
// status when the board cannot do it.
int32_t CheckedLineState(const OpenBoard& board, int32_t state, const std::string& what) {
    if (state < 0) {
        Fail(what + " on " + board.Name().Text() + " failed with driver status " +
             std::to_string(state));
    }
    return state;
}

// The library's readers for one kind of line; inputs and outputs are read
// back the same way.
struct LineReaders {
    const char* kind;  // "input" or "output", for messages
    decltype(&QEDA_DI_GetOne) getOne;
    decltype(&QEDA_DI_GetAll) getAll;
    decltype(&QEDA_DI_GetAllEx) getAllEx;
    uint8_t QEDA_DevInfo::*lineCount;
};

constexpr LineReaders kInputs{"input", QEDA_DI_GetOne, QEDA_DI_GetAll, QEDA_DI_GetAllEx,
                              &QEDA_DevInfo::DigitalInputs};
constexpr LineReaders kOutputs{"output", QEDA_DO_GetOne, QEDA_DO_GetAll, QEDA_DO_GetAllEx,
                               &QEDA_DevInfo::DigitalOutputs};

void ReadLines(Context& context, const Selection& s, const LineReaders& readers) {
    const BoardName name = ParseBoardName(s.board);
    const auto line = Line(s);
    const auto group = Group(s);
    context.Prepare();
    OpenBoard board(name);
    const unsigned lines = board.Info().*readers.lineCount;
    CheckSelection(board, readers.kind, lines, line, group);
    if (line) {
        const int32_t state = readers.getOne(board.Handle(), static_cast<int32_t>(*line));
        std::cout << CheckedLineState(board, state, std::string("reading ") + readers.kind + " line " + s.line)
                  << "\n";
    } else if (group) {
        std::cout << Hex(readers.getAllEx(board.Handle(), static_cast<int32_t>(*group)), 8) << "\n";
    } else {
        const uint32_t groups = GroupCount(lines);
        PrintGroup(0, readers.getAll(board.Handle()));
        for (uint32_t g = 1; g < groups; ++g) {
            PrintGroup(g, readers.getAllEx(board.Handle(), static_cast<int32_t>(g)));
        }
    }
}

void WriteOutputs(Context& context, const Selection& s) {
    const BoardName name = ParseBoardName(s.board);
    const auto line = Line(s);
    const auto group = Group(s);
    if (!line && !group) {
        UsageError("dio write needs --line LINE or --group GROUP");
    }
    const uint32_t value = line ? ParseNumber(s.value, "state", 1)
                                : ParseNumber(s.value, "group value", 0xFFFFFFFF);
    context.Prepare();
    OpenBoard board(name);
    CheckSelection(board, "output", board.Info().DigitalOutputs, line, group);
    if (line) {
        // The library reports success for a single line whatever happens.
        QEDA_DO_PutOne(board.Handle(), static_cast<int32_t>(*line), static_cast<int32_t>(value));
    } else if (QEDA_DO_PutAllEx(board.Handle(), static_cast<int32_t>(*group), value) == 0) {
        Fail("the driver refused to write output group " + s.group + " of " + name.Text());
    }
}

void Usage(Context& context, const Selection& s) {
    const BoardName name = ParseBoardName(s.board);
    const std::optional<uint32_t> code =
        s.value.empty() ? std::nullopt : std::optional(ParseNumber(s.value, "usage code", 0xFF));
    context.Prepare();
    OpenBoard board(name);
    if (code) {
        if (QEDA_DIO_SetUsage(board.Handle(), static_cast<uint8_t>(*code)) == 0) {
            Fail("the driver refused usage code " + s.value + " on " + name.Text());
        }
        return;
    }
    std::cout << Hex(QEDA_DIO_GetUsage(board.Handle()), 2) << "\n";
}

}  // namespace

void AddDioCommand(CLI::App& app, Context& context) {
    auto* dio = app.add_subcommand("dio", "Digital inputs and outputs");
    dio->require_subcommand(1);

    auto read = std::make_shared<Selection>();
    auto* readCommand = AddBoardCommand(*dio, "read", "Read inputs: one line, one group, or all groups", *read);
    AddLineAndGroup(*readCommand, *read);
    readCommand->callback([&context, read] { ReadLines(context, *read, kInputs); });

    auto write = std::make_shared<Selection>();
    auto* writeCommand = AddBoardCommand(*dio, "write", "Set one output line (VALUE 0 or 1) or one group", *write);
    AddLineAndGroup(*writeCommand, *write);
    writeCommand->add_option("VALUE", write->value, "Line state 0/1, or the 32-bit group value")
        ->required();
    writeCommand->callback([&context, write] { WriteOutputs(context, *write); });

    auto outputs = std::make_shared<Selection>();
    auto* outputsCommand = AddBoardCommand(*dio, "outputs", "Read back the outputs: one line, one group, or all groups", *outputs);
    AddLineAndGroup(*outputsCommand, *outputs);
    outputsCommand->callback([&context, outputs] { ReadLines(context, *outputs, kOutputs); });

    auto usage = std::make_shared<Selection>();
    auto* usageCommand = AddBoardCommand(*dio, "usage", "Show the line usage code, or set it to CODE", *usage);
    usageCommand->add_option("CODE", usage->value, "The usage code to set (0-255)");
    usageCommand->callback([&context, usage] { Usage(context, *usage); });
}

}  // namespace qeda_tool
