// Digital inputs and outputs of every board layout, through the whole stack:
// each case boots a machine with one board, sends the commands and checks
// which registers the driver touched (access log) and what the board's lines
// did (the digital-line model).
#include "dio_fixture.h"

#include <kernel/sim.h>
#include <wdm.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace diotest {
namespace {

using boards::BoardConfig;

constexpr Reg W(unsigned window, uint32_t offset) { return {window, offset}; }

// The first-generation boards of these tests (revision below 0x10, EEPROM
// word 50 = 0xFFFF) are what start-up takes for the older register layout.
TEST(DigitalIoBoards, FirstGenerationBoardsHaveMinver1) {
    // Each DioBoard is a temporary that ends with its own statement, so the two machines do not
    // exist at the same time.
    EXPECT_EQ(DioBoard(FirstGen(0xB414)).Device().m_Minver, 1);
    EXPECT_EQ(DioBoard(Model(0xB414)).Device().m_Minver, 2);
}

// ---- One-register, 16-line-bank and split layouts -----------------------------

struct LineCase {
    const char* name;
    BoardConfig config;
    // Empty and 0 are different: empty sends no usage command at all, while 0 sends code 0.
    std::optional<uint8_t> usage;  // sent with command 190 first
    int32_t line;
    // The complete list of registers the read may touch. One line can need two of them: with usage
    // 0 the 0xB301 reads both ports even for a single line.
    std::vector<Reg> reads;        // registers command 200 reads for the line
    // false: the board model has no such input, so the register is scripted.
    bool modelLine = true;
    Reg scripted = {};
    unsigned scriptedBit = 0;
};

const std::vector<LineCase>& InputLineCases() {
    static const std::vector<LineCase> cases = {
        {"B403 line 5", Model(0xB403), {}, 5, {W(1, 0x0)}},
        {"B403 line 20", Model(0xB403), {}, 20, {W(1, 0x4)}},
        {"B403 line 40", Model(0xB403), {}, 40, {W(1, 0x8)}},
        {"B403 line 63", Model(0xB403), {}, 63, {W(1, 0xC)}},
        {"B403 first generation line 40", FirstGen(0xB403), {}, 40, {W(3, 0x8)}},
        {"B404 line 17", Model(0xB404), {}, 17, {W(1, 0x4)}},
        {"B414 line 40", Model(0xB414), {}, 40, {W(1, 0x8)}},
        {"B414 first generation line 40", FirstGen(0xB414), {}, 40, {W(3, 0x8)}},
        {"B424 line 9", Model(0xB424), {}, 9, {W(1, 0x0)}},
        {"B502 line 2", Model(0xB502), {}, 2, {W(4, 0x0)}},
        {"C302 line 3", Model(0xC302), {}, 3, {W(2, 0x0)}},
        {"B101 (one register at window 3) line 7", Model(0xB101), {}, 7, {W(3, 0x0)}},
        {"C401 line 20", Model(0xC401), 0, 20, {W(3, 0x4)}},
        {"C401 usage 1 line 3", Model(0xC401), 1, 3, {W(3, 0x4)}},
        {"C401 first generation line 20", FirstGen(0xC401), 0, 20, {W(3, 0x0)}},
        {"C401 first generation usage 1 line 3 (bit 19)", FirstGen(0xC401), 1, 3, {W(3, 0x0)}},
        {"B301 usage 0 line 10 (port B)", Model(0xB301), 0, 10, {W(3, 0x0), W(3, 0x4)}},
        {"B301 usage 1 line 3 (port B)", Model(0xB301), 1, 3, {W(3, 0x4)}},
        {"B301 usage 2 line 3 (port A)", Model(0xB301), 2, 3, {W(3, 0x0)}},
    };
    return cases;
}

// Puts each line on and off in the board model and reads it with command 200. The value must
// follow the line, and only the listed registers may be read.
TEST(DigitalInputLine, ReadsTheRegisterThatCarriesTheLine) {
    for (const LineCase& c : InputLineCases()) {
        SCOPED_TRACE(c.name);
        DioBoard board(c.config);
        // The usage code has to be sent before the line is read, because it decides which register
        // or half carries the inputs.
        if (c.usage) {
            board.SetUsage(*c.usage);
        }
        // Both levels are needed: a read that returned a constant would pass one of them.
        for (const bool on : {true, false}) {
            if (c.modelLine) {
                board.Lines().SetInput(static_cast<unsigned>(c.line), on);
            } else {
                const uint32_t bit = 1u << c.scriptedBit;
                board.Hw().ScriptReadAlways(c.scripted.window, c.scripted.offset, on ? bit : ~bit);
            }
            // Mark starts a new stretch of the log, so the usage write and the previous round do
            // not count in the checks below.
            board.Mark();
            EXPECT_EQ(board.GetOne(c.line), on ? 1u : 0u) << "line level " << on;
            // The expected list is sorted here, so a case may name its registers in whatever order
            // reads best.
            EXPECT_EQ(board.Reads(), Sorted(c.reads));
            EXPECT_TRUE(board.Writes().empty());
        }
    }
}

struct OutputLineCase {
    const char* name;
    BoardConfig config;
    std::optional<uint8_t> usage;
    int32_t line;
    // Each cycle is window, offset and value. The board starts with all outputs off, so the value
    // shows the new line alone.
    std::vector<Cycle> writes;  // command 210 setting the line on a cleared board
    bool modelLine = true;
};

const std::vector<OutputLineCase>& OutputLineCases() {
    static const std::vector<OutputLineCase> cases = {
        {"B402 line 3", Model(0xB402), {}, 3, {{1, 0x0, 0x8}}},
        {"B402 line 40", Model(0xB402), {}, 40, {{1, 0x8, 0x100}}},
        {"B402 line 50", Model(0xB402), {}, 50, {{1, 0xC, 0x4}}},
        {"B414 line 40", Model(0xB414), {}, 40, {{1, 0x8, 0x100}}},
        {"B414 first generation line 40", FirstGen(0xB414), {}, 40, {{3, 0x8, 0x100}}},
        {"B404 line 20", Model(0xB404), {}, 20, {{1, 0x4, 0x10}}},
        // Lines from 32 on belong to group 1, which this board does not have:
        // the shadow takes the bit, the second bank is rewritten from group 0.
        {"B404 line 40", Model(0xB404), {}, 40, {{1, 0x4, 0x0}}, false},
        {"B424 line 9", Model(0xB424), {}, 9, {{1, 0x0, 0x200}}},
        {"B502 line 1", Model(0xB502), {}, 1, {{4, 0x0, 0x2}}},
        {"C302 line 2", Model(0xC302), {}, 2, {{2, 0x0, 0x4}}},
        {"B101 line 5", Model(0xB101), {}, 5, {{3, 0x0, 0x20}}},
        {"C401 line 3", Model(0xC401), {}, 3, {{3, 0x0, 0x8}}},
        {"C401 line 20", Model(0xC401), {}, 20, {{3, 0x4, 0x10}}},
        {"C401 first generation line 20", FirstGen(0xC401), {}, 20, {{3, 0x0, 0x100000}}},
    };
    return cases;
}

// Sets and clears one line with command 210. Three things must agree each time: the register
// write, the driver's shadow word and the line of the board model.
TEST(DigitalOutputLine, WritesTheRegisterThatHoldsTheLine) {
    for (const OutputLineCase& c : OutputLineCases()) {
        SCOPED_TRACE(c.name);
        DioBoard board(c.config);
        const uint32_t group = c.line < 32 ? 0 : 1;
        const uint32_t bit = 1u << (c.line % 32);

        board.PutOne(c.line, 1);
        EXPECT_EQ(board.Writes(), c.writes);
        EXPECT_TRUE(board.Reads().empty()) << "outputs are never read back from the board";
        EXPECT_EQ(board.Shadow(group), bit);
        EXPECT_EQ(board.Shadow(1 - group), 0u);
        // A case whose line the board does not have can be checked through the shadow only.
        if (c.modelLine) {
            EXPECT_TRUE(board.Lines().Output(static_cast<unsigned>(c.line)));
        }

        // Clearing starts from the shadow left by the first call. Only the shadow and the line are
        // checked here, not the register cycles.
        board.PutOne(c.line, 0);
        EXPECT_EQ(board.Shadow(group), 0u);
        if (c.modelLine) {
            EXPECT_FALSE(board.Lines().Output(static_cast<unsigned>(c.line)));
        }
    }
}

TEST(DigitalOutputLine, KeepsTheOtherLinesOfTheGroup) {
    DioBoard board(Model(0xB414));
    board.PutOne(2, 7);  // any nonzero state sets the line
    board.PutOne(18, 1);
    board.PutOne(33, 1);
    board.Mark();
    board.PutOne(2, 0);
    EXPECT_EQ(board.Writes(), (std::vector<Cycle>{{1, 0x0, 0x40000}}));
    EXPECT_EQ(board.Shadow(0), 0x40000u);
    EXPECT_EQ(board.Shadow(1), 0x2u);
    EXPECT_EQ(board.Lines().OutputGroup(0), 0x40000u);
    EXPECT_EQ(board.Lines().OutputGroup(1), 0x2u);
}

// Line and group numbers are not checked: bit positions are taken modulo 32
// and any nonzero group is group 1.
TEST(DigitalIoNumbers, LinesWrapModulo32AndNonzeroGroupsAreGroupOne) {
    DioBoard board(Model(0xB101));
    board.Hw().ScriptReadAlways(3, 0x0, 0x80000008);
    EXPECT_EQ(board.GetOne(-1), 1u) << "bit 31";
    EXPECT_EQ(board.GetOne(35), 1u) << "bit 3";
    EXPECT_EQ(board.GetOne(36), 0u);

    board.Mark();
    board.PutOne(35, 1);
    EXPECT_EQ(board.Writes(), (std::vector<Cycle>{{3, 0x0, 0x0}})) << "group 0's word";
    EXPECT_EQ(board.Shadow(1), 0x8u);
    // Group 5 must return the same word as group 1.
    EXPECT_EQ(board.Shadow(5), 0x8u);
    board.PutOne(-1, 1);
    // The group is chosen by a signed comparison with 32, so line -1 lands in group 0, as bit 31.
    EXPECT_EQ(board.Shadow(0), 0x80000000u);
    board.PutGroup(0xFFFFFFFF, 0x77);
    EXPECT_EQ(board.Shadow(1), 0x77u);
}

// The largest line numbers wrap like any other: on a first-generation
// 0xC401 with its inputs in the upper half, line + 16 is taken modulo 32
// without overflowing.
TEST(DigitalIoNumbers, TheLargestLinesWrapWithoutOverflow) {
    // The read has to add 16 to the line number, and 0x7FFFFFF0 + 16 does not fit a signed 32-bit
    // integer. Taken modulo 32 the sum is 0, and for 0x7FFFFFFF it is 15.
    DioBoard board(FirstGen(0xC401));
    board.SetUsage(1);
    // Bits 0 and 15 are set and bit 1 is clear, so the three reads below tell the wrapped
    // positions apart.
    board.Hw().ScriptReadAlways(3, 0x0, 0x00008001);
    EXPECT_EQ(board.GetOne(0x7FFFFFF0), 1u) << "bit 0";
    EXPECT_EQ(board.GetOne(0x7FFFFFFF), 1u) << "bit 15";
    EXPECT_EQ(board.GetOne(0x7FFFFFF1), 0u) << "bit 1";
}

struct GroupReadCase {
    const char* name;
    BoardConfig config;
    std::optional<uint8_t> usage;
    // Empty and 0 choose different commands here: 0 is command 202 with group 0, empty is command
    // 201, which takes no group.
    std::optional<uint32_t> group;  // command 202 with this group; none: command 201
    std::set<unsigned> linesOn;
    std::optional<uint32_t> word;   // none: nothing is stored
    std::vector<Reg> reads;
};

const std::vector<GroupReadCase>& GroupReadCases() {
    static const std::vector<GroupReadCase> cases = {
        {"B414 all inputs", Model(0xB414), {}, {}, {0, 17}, 0x00020001, {W(1, 0x0), W(1, 0x4)}},
        {"B414 group 1", Model(0xB414), {}, 1, {33, 47}, 0x8002, {W(1, 0x8), W(1, 0xC)}},
        {"B403 first generation group 1", FirstGen(0xB403), {}, 1, {48, 63}, 0x80010000,
         {W(3, 0x8), W(3, 0xC)}},
        {"B403 any nonzero group is group 1", Model(0xB403), {}, 7, {32}, 0x1, {W(1, 0x8), W(1, 0xC)}},
        {"B404 group 1 does not exist", Model(0xB404), {}, 1, {0}, std::nullopt, {}},
        {"B424 group 0", Model(0xB424), {}, 0, {3, 15}, 0x8008, {W(1, 0x0)}},
        {"B424 group 1 does not exist", Model(0xB424), {}, 1, {3}, std::nullopt, {}},
        {"B502 ignores the group", Model(0xB502), {}, 1, {1}, 0x2, {W(4, 0x0)}},
        {"C302 ignores the group", Model(0xC302), {}, 1, {3}, 0x8, {W(2, 0x0)}},
        {"B101 ignores the group", Model(0xB101), {}, 1, {7}, 0x80, {W(3, 0x0)}},
        {"C401 both halves", Model(0xC401), 0, {}, {0, 31}, 0x80000001, {W(3, 0x0), W(3, 0x4)}},
        {"C401 usage 1", Model(0xC401), 1, 1, {2}, 0x4, {W(3, 0x4)}},
        {"C401 first generation", FirstGen(0xC401), 0, {}, {20}, 0x100000, {W(3, 0x0)}},
        {"C401 first generation usage 1", FirstGen(0xC401), 1, {}, {2}, 0x4, {W(3, 0x0)}},
    };
    return cases;
}

// Switches on a set of input lines, reads the word with command 201 or 202 and checks both the
// value and the registers used for it.
TEST(DigitalInputGroup, BuildsTheWordFromTheGroupsRegisters) {
    for (const GroupReadCase& c : GroupReadCases()) {
        SCOPED_TRACE(c.name);
        DioBoard board(c.config);
        if (c.usage) {
            board.SetUsage(*c.usage);
        }
        board.Lines().SetInputs(c.linesOn);
        board.Mark();
        // Both helpers return an optional, so a missing word matches only when the driver stored
        // nothing. A stored 0 would not pass for it.
        EXPECT_EQ(c.group ? board.GetGroup(*c.group) : board.GetAll(), c.word);
        EXPECT_EQ(board.Reads(), Sorted(c.reads));
    }
}

struct GroupWriteCase {
    const char* name;
    BoardConfig config;
    std::optional<uint32_t> group;  // command 212 with this group; none: command 211
    uint32_t value;
    std::vector<Cycle> writes;
};

// The two halves differ, so a write to the second bank can be recognised as 0x1234.
constexpr uint32_t kWord = 0x12345678;

// The first register gets the whole word and the second one the word shifted right by 16. A board
// without a second group gets no write for group 1, whereas a board with one 32-bit register gets
// the word in one piece.
const std::vector<GroupWriteCase>& GroupWriteCases() {
    static const std::vector<GroupWriteCase> cases = {
        {"B414 all outputs", Model(0xB414), {}, kWord, {{1, 0x0, kWord}, {1, 0x4, 0x1234}}},
        {"B414 first generation group 1", FirstGen(0xB414), 1, kWord, {{3, 0x8, kWord}, {3, 0xC, 0x1234}}},
        {"B402 group 1", Model(0xB402), 1, kWord, {{1, 0x8, kWord}, {1, 0xC, 0x1234}}},
        {"B404 group 0", Model(0xB404), 0, kWord, {{1, 0x0, kWord}, {1, 0x4, 0x1234}}},
        {"B404 group 1 has no register", Model(0xB404), 1, kWord, {}},
        {"B424 group 0", Model(0xB424), 0, kWord, {{1, 0x0, kWord}}},
        {"B424 group 1 has no register", Model(0xB424), 1, kWord, {}},
        {"C401 both halves", Model(0xC401), 0, kWord, {{3, 0x0, kWord}, {3, 0x4, 0x1234}}},
        {"C401 first generation", FirstGen(0xC401), {}, kWord, {{3, 0x0, kWord}}},
    };
    return cases;
}

// Writes a whole group with command 211 or 212 and compares the register cycles, both shadow words
// and the lines of the board model.
TEST(DigitalOutputGroup, WritesTheGroupsRegistersFromTheShadow) {
    for (const GroupWriteCase& c : GroupWriteCases()) {
        SCOPED_TRACE(c.name);
        DioBoard board(c.config);
        if (c.group) {
            board.PutGroup(*c.group, c.value);
        } else {
            board.PutAll(c.value);
        }
        EXPECT_EQ(board.Writes(), c.writes);
        // Command 211 carries no group and acts on group 0, which is why an absent group counts as
        // 0.
        const uint32_t group = c.group.value_or(0) == 0 ? 0 : 1;
        EXPECT_EQ(board.Shadow(group), c.value) << "the shadow takes the value even without a register";
        EXPECT_EQ(board.Shadow(1 - group), 0u);
        // The check for writes also protects the subtraction below: a board without group 1 makes
        // no write for it, so the unsigned line count cannot drop below zero.
        if (!c.writes.empty() && board.Lines().OutputCount() > 0) {
            const uint32_t lines = board.Lines().OutputCount() - 32 * group;
            // Only lines the board has can be compared: 16 lines give the mask 0xFFFF. The test
            // for 32 is needed because shifting a 32-bit value by 32 is undefined.
            const uint32_t mask = lines >= 32 ? 0xFFFFFFFF : (1u << lines) - 1;
            EXPECT_EQ(board.Lines().OutputGroup(group), c.value & mask);
        }
    }
}

// A board with one group of 32 lines ignores the group of command 212: the
// value lands in group 1's shadow, but the register is rewritten from group 0.
TEST(DigitalOutputGroup, GroupOneOnA32LineBoardRewritesGroupZero) {
    constexpr uint32_t kGroup0 = 0x89AB4321;
    // Unlike the group 0 pattern in every digit, so a register written from the wrong shadow word
    // would show at once.
    constexpr uint32_t kGroup1 = 0x5555AAAA;
    const struct {
        const char* name;
        BoardConfig config;
        std::optional<uint8_t> usage;
        std::vector<Cycle> writes;
    } cases[] = {
        {"B502", Model(0xB502), {}, {{4, 0x0, kGroup0}}},
        {"C302", Model(0xC302), {}, {{2, 0x0, kGroup0}}},
        {"B101", Model(0xB101), {}, {{3, 0x0, kGroup0}}},
        {"C401", Model(0xC401), {}, {{3, 0x0, kGroup0}, {3, 0x4, 0x89AB}}},
        {"C401 first generation", FirstGen(0xC401), {}, {{3, 0x0, kGroup0}}},
        {"B301 usage 3", Model(0xB301), 3, {{3, 0x0, 0x21}, {3, 0x4, 0x89AB43}}},
    };
    // Group 0 is filled first and its writes are dropped from the log, so the cycles that remain
    // come from the group 1 command alone. With usage 3 the 0xB301 gets the low byte 0x21 in port
    // A and the word shifted right by 8, 0x89AB43, in port B.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DioBoard board(c.config);
        if (c.usage) {
            board.SetUsage(*c.usage);
        }
        board.PutAll(kGroup0);
        board.Mark();
        board.PutGroup(1, kGroup1);
        EXPECT_EQ(board.Writes(), c.writes);
        EXPECT_EQ(board.Shadow(0), kGroup0);
        EXPECT_EQ(board.Shadow(1), kGroup1);
    }
}

// Boards without inputs or without outputs have no register for them:
// reads store nothing, writes keep only the shadow, and the board is not
// touched (before, the missing side went to window 3 + 0x0, which those
// boards do not decode).
TEST(DigitalIoAbsent, ABoardWithoutTheLinesTouchesNoRegister) {
    // The two flags say which side the board has, and the test exercises the missing side. A board
    // without lines goes through both parts.
    const struct {
        const char* name;
        BoardConfig config;
        bool inputs;
        bool outputs;
    } cases[] = {
        {"B402 (outputs only)", Model(0xB402), false, true},
        {"B402 first generation", FirstGen(0xB402), false, true},
        {"B403 (inputs only)", Model(0xB403), true, false},
        {"B501 (outputs only)", Model(0xB501), false, true},
        {"C501 (no lines)", Model(0xC501), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DioBoard board(c.config);
        board.Mark();
        if (!c.inputs) {
            // Each of the three read commands has to succeed without storing a value, which the
            // helpers report as an empty optional.
            EXPECT_EQ(board.GetOne(4), std::nullopt);
            EXPECT_EQ(board.GetAll(), std::nullopt);
            EXPECT_EQ(board.GetGroup(1), std::nullopt);
            EXPECT_TRUE(board.Reads().empty());
        }
        if (!c.outputs) {
            // This sets bit 6 in group 0's shadow. The next call replaces the whole word, so the
            // shadow ends as exactly 0x1234.
            board.PutOne(6, 1);
            board.PutAll(0x1234);
            board.PutGroup(1, 0x5678);
            EXPECT_TRUE(board.Writes().empty());
            EXPECT_EQ(board.Shadow(0), 0x1234u);
            EXPECT_EQ(board.Shadow(1), 0x5678u);
        }
        // The board model must have recorded no fault either, which is a separate check from the
        // empty access lists.
        EXPECT_TRUE(board.TakeModelFaults().empty());
    }
}

// ---- 0xB301: the port pair and its usage codes --------------------------------

TEST(PortPairBoard, UsageCodeDecidesWhichPortIsReadAndWhichWritten) {
    constexpr Reg kPortA = W(3, 0x0);
    constexpr Reg kPortB = W(3, 0x4);
    const struct {
        uint8_t usage;
        std::vector<Reg> inputPorts;  // read for line 3 and for the word
        uint32_t wordWithLine3On;     // command 201 with input line 3 on
        std::vector<Cycle> line3Writes;  // command 210 line 3 on
        bool hasOutputs;
    } cases[] = {
        {0, {kPortA, kPortB}, 0x8, {}, false},
        {1, {kPortB}, 0x8, {{3, 0x0, 0x8}}, true},
        {2, {kPortA}, 0x8, {{3, 0x4, 0x8}}, true},
        {3, {}, 0, {{3, 0x0, 0x8}, {3, 0x4, 0x0}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "usage " << int{c.usage});
        DioBoard board(Model(0xB301));
        board.SetUsage(c.usage);
        // The usage command must write its code to the register at 0x8 and leave both ports alone.
        EXPECT_EQ(board.Writes(), (std::vector<Cycle>{{3, 0x8, c.usage}}));
        board.Lines().SetInput(3, true);

        // The log restarts before the first read, so the next check sees the registers of the
        // single-line command only.
        board.Mark();
        const std::optional<uint32_t> line = board.GetOne(3);
        EXPECT_EQ(board.Reads(), c.inputPorts);
        const std::optional<uint32_t> word = board.GetAll();
        const std::optional<uint32_t> group1 = board.GetGroup(1);
        // Without an input port there is nothing to read, so the three commands succeed but store
        // nothing. In the other cases a request for group 1 returns the same word as command 201.
        if (c.inputPorts.empty()) {
            EXPECT_EQ(line, std::nullopt) << "no input port: the variable keeps its content";
            EXPECT_EQ(word, std::nullopt);
            EXPECT_EQ(group1, std::nullopt);
        } else {
            EXPECT_EQ(line, 1u);
            EXPECT_EQ(word, c.wordWithLine3On);
            EXPECT_EQ(group1, c.wordWithLine3On) << "the group is ignored";
        }

        board.Mark();
        board.PutOne(3, 1);
        EXPECT_EQ(board.Writes(), c.line3Writes);
        EXPECT_EQ(board.Shadow(0), 0x8u) << "the shadow changes even without an output port";
        // With usage 0 the shadow has the bit but no port drives it, so the output line must stay
        // off.
        EXPECT_EQ(board.Lines().Output(3), c.hasOutputs);
    }
}

TEST(PortPairBoard, BothPortsAsInputsReadAsOneWord) {
    DioBoard board(Model(0xB301));
    board.SetUsage(0);
    board.Lines().SetInputs({1, 9, 15});
    EXPECT_EQ(board.GetAll(), 0x8202u);
    EXPECT_EQ(board.GetOne(9), 1u);
    EXPECT_EQ(board.GetOne(8), 0u);
}

// The low byte 0xA5 goes to port A and the next byte 0xC3 to port B, and the board model must join
// them to the same word again.
TEST(PortPairBoard, BothPortsAsOutputsSplitGroupZero) {
    DioBoard board(Model(0xB301));
    board.SetUsage(3);
    board.Mark();
    board.PutAll(0xC3A5);
    EXPECT_EQ(board.Writes(), (std::vector<Cycle>{{3, 0x0, 0xA5}, {3, 0x4, 0xC3}}));
    EXPECT_EQ(board.Lines().OutputGroup(0), 0xC3A5u);
}

// ---- 0xB434: base lines and two module slots ----------------------------------

constexpr uint8_t kIn16 = 0x21;
// A second code for a module with 16 inputs. Using both codes shows that the driver goes by the
// kind of module and not by one particular value.
constexpr uint8_t kIn16b = 0x34;
constexpr uint8_t kIn8 = 0x28;
constexpr uint8_t kOut16 = 0x50;
constexpr uint8_t kOut16b = 0x40;
constexpr std::optional<uint8_t> kEmpty = std::nullopt;
// A marker for a case's set of lines and no line number. The test replaces it with all input lines
// the board has, whose count depends on the modules.
constexpr unsigned kAllLines = ~0u;

// The board's lines are numbered through: 16 fixed lines first, then those of slot 0, then those
// of slot 1. A module of the other direction takes up no numbers.
struct ModularLineCase {
    std::optional<uint8_t> slot0;
    std::optional<uint8_t> slot1;
    int32_t line;
    std::optional<Reg> reg;  // none: the line does not exist
};

std::string Describe(std::optional<uint8_t> slot0, std::optional<uint8_t> slot1, int32_t line) {
    auto code = [](std::optional<uint8_t> c) {
        return c ? testing::PrintToString(int{*c}) : std::string("empty");
    };
    return "modules (" + code(slot0) + ", " + code(slot1) + ") line " + std::to_string(line);
}

// The registers carry the inverted level, while command 200 has to return the real one. Each line
// is tried on and off, and the one register that serves it must be the only one read.
TEST(ModularBoard, InputLinesFollowTheModulesAndReadInverted) {
    const ModularLineCase cases[] = {
        {kIn16, kOut16, 3, W(1, 0x8)},    {kIn16, kOut16, 12, W(1, 0xC)},
        {kIn16, kOut16, 16, W(1, 0x0)},   {kIn16, kOut16, 31, W(1, 0x4)},
        {kIn16, kOut16, 32, std::nullopt},
        {kIn8, kIn16, 20, W(1, 0x0)},     {kIn8, kIn16, 24, W(2, 0x0)},
        {kIn8, kIn16, 39, W(2, 0x4)},     {kIn8, kIn16, 40, std::nullopt},
        {kIn16, kIn16b, 32, W(2, 0x0)},   {kIn16, kIn16b, 47, W(2, 0x4)},
        {kIn16, kIn16b, 48, std::nullopt},
        {kOut16, kIn16, 16, W(2, 0x0)},   {kOut16, kIn16, 24, W(2, 0x4)},
        {kOut16, kIn16, 32, std::nullopt},
        {kEmpty, kIn8, 16, W(2, 0x0)},
        {kEmpty, kEmpty, 15, W(1, 0xC)},  {kEmpty, kEmpty, 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.slot0, c.slot1, c.line));
        DioBoard board(Modular(c.slot0, c.slot1));
        for (const bool on : {true, false}) {
            board.Lines().SetInput(static_cast<unsigned>(c.line), on);
            board.Mark();
            if (c.reg) {
                EXPECT_EQ(board.GetOne(c.line), on ? 1u : 0u) << "line level " << on;
                EXPECT_EQ(board.Reads(), std::vector<Reg>{*c.reg});
            } else {
                // No register is read for such a line, and the answer is 1 whatever level was
                // requested.
                EXPECT_EQ(board.GetOne(c.line), 1u) << "a line that does not exist reads 1";
                EXPECT_TRUE(board.Reads().empty());
            }
        }
    }
}

// Output numbering follows the same scheme with output modules only. Each register drives eight
// lines and gets the group's word shifted so that its first line is bit 0.
TEST(ModularBoard, OutputLinesGoToTheOutputModules) {
    const struct {
        std::optional<uint8_t> slot0;
        std::optional<uint8_t> slot1;
        int32_t line;
        std::vector<Cycle> writes;  // setting the line on a cleared board
    } cases[] = {
        {kIn16, kOut16, 3, {{1, 0x8, 0x8}}},
        {kIn16, kOut16, 12, {{1, 0xC, 0x10}}},
        {kIn16, kOut16, 16, {{2, 0x0, 0x1}}},
        {kIn16, kOut16, 31, {{2, 0x4, 0x80}}},
        {kIn16, kOut16, 32, {}},
        {kOut16, kOut16b, 16, {{1, 0x0, 0x1}}},
        {kOut16, kOut16b, 24, {{1, 0x4, 0x1}}},
        {kOut16, kOut16b, 32, {{2, 0x0, 0x1}}},
        {kOut16, kOut16b, 47, {{2, 0x4, 0x80}}},
        {kOut16, kOut16b, 48, {}},
        {kOut16, kEmpty, 20, {{1, 0x0, 0x10}}},
        {kIn8, kIn16, 16, {}},
        {kEmpty, kEmpty, 16, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.slot0, c.slot1, c.line));
        DioBoard board(Modular(c.slot0, c.slot1));
        board.PutOne(c.line, 1);
        EXPECT_EQ(board.Writes(), c.writes);
        EXPECT_EQ(board.Lines().Output(static_cast<unsigned>(c.line)), !c.writes.empty());
        EXPECT_EQ(board.Shadow(c.line < 32 ? 0 : 1), 1u << (c.line % 32));
    }
}

// Lines without an input module read as 1 in the word as well, and the driver must not touch
// registers that supply no line of the group.
TEST(ModularBoard, WordReadsCompleteTheRegistersSoAbsentLinesRead1) {
    const struct {
        const char* name;
        std::optional<uint8_t> slot0;
        std::optional<uint8_t> slot1;
        std::optional<uint32_t> group;  // none: command 201
        std::set<unsigned> linesOn;     // {kAllLines}: every input line of the board
        uint32_t word;
        std::vector<Reg> reads;
    } cases[] = {
        {"(2, 4) every input on", kIn16, kOut16, {}, {kAllLines},
         0xFFFFFFFF, {W(1, 0x0), W(1, 0x4), W(1, 0x8), W(1, 0xC)}},
        {"(2, 4) every input off", kIn16, kOut16, 0, {}, 0,
         {W(1, 0x0), W(1, 0x4), W(1, 0x8), W(1, 0xC)}},
        {"(2, 4) group 1 is empty", kIn16, kOut16, 1, {}, 0xFFFFFFFF, {}},
        {"(1, 2) group 0", kIn8, kIn16, 0, {0, 8, 16, 24}, 0x01010101,
         {W(1, 0x0), W(1, 0x8), W(1, 0xC), W(2, 0x0)}},
        {"(1, 2) group 1", kIn8, kIn16, 1, {32, 39}, 0xFFFFFF81, {W(2, 0x4)}},
        {"(2, 2) group 1", kIn16, kIn16b, 1, {}, 0xFFFF0000, {W(2, 0x0), W(2, 0x4)}},
        {"no modules, group 0", kEmpty, kEmpty, {}, {5}, 0xFFFF0020, {W(1, 0x8), W(1, 0xC)}},
        {"no modules, group 1", kEmpty, kEmpty, 1, {}, 0xFFFFFFFF, {}},
        {"(0, 2) group 0", kEmpty, kIn16, 0, {16, 31}, 0x80010000,
         {W(1, 0x8), W(1, 0xC), W(2, 0x0), W(2, 0x4)}},
        {"(4, 1) group 0", kOut16, kIn8, 0, {16}, 0xFF010000, {W(1, 0x8), W(1, 0xC), W(2, 0x0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DioBoard board(Modular(c.slot0, c.slot1));
        std::set<unsigned> on = c.linesOn;
        // The marker must be taken out before the set reaches the board model, because it is not a
        // valid line.
        if (on.count(kAllLines)) {
            on.clear();
            for (unsigned line = 0; line < board.Lines().InputCount(); ++line) {
                on.insert(line);
            }
        }
        board.Lines().SetInputs(on);
        board.Mark();
        EXPECT_EQ(c.group ? board.GetGroup(*c.group) : board.GetAll(), c.word);
        EXPECT_EQ(board.Reads(), Sorted(c.reads));
    }
}

// Slot 0 without an input module and an 8-input module in slot 1: lines
// 24-31 do not exist. The single-line read still takes them from slot 1's
// second register, the word read treats them as absent.
TEST(ModularBoard, Lines24To31OfAnEightInputModuleInSlot1) {
    for (const std::optional<uint8_t> slot0 : {kEmpty, std::optional<uint8_t>(kOut16)}) {
        SCOPED_TRACE(slot0 ? "output module in slot 0" : "slot 0 empty");
        DioBoard board(Modular(slot0, kIn8));
        board.Hw().ScriptReadAlways(2, 0x4, 0xFF);  // every bit high: inputs read 0

        board.Mark();
        // The 0 comes from inverting the scripted ones. A line treated as absent would return 1,
        // so this shows that the register was really used.
        EXPECT_EQ(board.GetOne(24), 0u);
        EXPECT_EQ(board.Reads(), std::vector<Reg>{W(2, 0x4)});

        board.Mark();
        const std::optional<uint32_t> word = board.GetAll();
        // The optional must hold a word before it is dereferenced below.
        ASSERT_TRUE(word);
        EXPECT_EQ(*word >> 24, 0xFFu) << "absent in the word";
        // Slot 1's second register must be missing from this list, in contrast to the single-line
        // read above.
        EXPECT_EQ(board.Reads(), Sorted({W(1, 0x8), W(1, 0xC), W(2, 0x0)}));
    }
}

// Sends a whole group with command 212. Every register that drives a line of the group gets its
// part, and a group without lines changes the shadow only.
TEST(ModularBoard, GroupWritesReachEveryOutputRegisterOfTheGroup) {
    // The value is shifted for each register but not cut to eight bits. For 0x87654321 the fixed
    // lines get the full word and 0x876543, and the module gets 0x8765 and 0x87. The cycles are
    // listed in order, fixed lines before modules.
    const struct {
        const char* name;
        std::optional<uint8_t> slot0;
        std::optional<uint8_t> slot1;
        uint32_t group;
        uint32_t value;
        std::vector<Cycle> writes;
    } cases[] = {
        {"(4, 4) group 0", kOut16, kOut16b, 0, 0x87654321,
         {{1, 0x8, 0x87654321}, {1, 0xC, 0x876543}, {1, 0x0, 0x8765}, {1, 0x4, 0x87}}},
        {"(4, 4) group 1", kOut16, kOut16b, 1, 0xBEEF, {{2, 0x0, 0xBEEF}, {2, 0x4, 0xBE}}},
        {"(2, 4) group 0", kIn16, kOut16, 0, 0x87654321,
         {{1, 0x8, 0x87654321}, {1, 0xC, 0x876543}, {2, 0x0, 0x8765}, {2, 0x4, 0x87}}},
        {"(2, 4) group 1", kIn16, kOut16, 1, 0xBEEF, {}},
        {"no modules, group 0", kEmpty, kEmpty, 0, 0x87654321,
         {{1, 0x8, 0x87654321}, {1, 0xC, 0x876543}}},
        {"no modules, group 1", kEmpty, kEmpty, 1, 0xBEEF, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DioBoard board(Modular(c.slot0, c.slot1));
        board.PutGroup(c.group, c.value);
        EXPECT_EQ(board.Writes(), c.writes);
        EXPECT_EQ(board.Shadow(c.group), c.value);
        const unsigned outputs = board.Lines().OutputCount();
        // The comparison avoids an unsigned underflow: 16 outputs and group 1 would give 16 - 32.
        // Zero lines produce the mask 0, so the model must then show no output.
        const unsigned lines = outputs > 32 * c.group ? outputs - 32 * c.group : 0;
        const uint32_t mask = lines >= 32 ? 0xFFFFFFFF : (1u << lines) - 1;
        EXPECT_EQ(board.Lines().OutputGroup(c.group), c.value & mask);
    }
}

// ---- Usage codes ---------------------------------------------------------------

// Memory-mapped boards show the width of each cycle: the usage register
// takes a byte, the line registers whole words.
BoardConfig MemoryMapped(uint16_t model) {
    // In port mode each access is a 32-bit cycle, so the width of a register access can be checked
    // only on a board in memory mode.
    BoardConfig config = Model(model);
    config.access = boards::AccessMode::Memory;
    return config;
}

TEST(DigitalIoUsage, CodesAreStoredFoldedAndWrittenAsOneByte) {
    // Some codes are folded before they are stored: on the 0xC401 code 2 becomes 1, and on the
    // 0xB502 codes 1 and 2 become 0. Others, such as 7 or 9, stay as they are. A model without a
    // usage register still stores its code but makes no bus cycle.
    const struct {
        uint16_t model;
        uint8_t code;
        uint8_t stored;
        std::optional<Reg> reg;
    } cases[] = {
        {0xB301, 2, 2, W(3, 0x8)}, {0xB301, 9, 9, W(3, 0x8)},
        {0xC401, 2, 1, W(4, 0x0)}, {0xC401, 1, 1, W(4, 0x0)}, {0xC401, 7, 7, W(4, 0x0)},
        {0xB502, 1, 0, W(4, 0x4)}, {0xB502, 2, 0, W(4, 0x4)}, {0xB502, 3, 3, W(4, 0x4)},
        {0xB424, 2, 2, std::nullopt}, {0xB101, 5, 5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.model << " code " << int{c.code});
        DioBoard board(MemoryMapped(c.model));
        // Only the low byte of the slot counts.
        board.Command(qeda::kCmdDioSetUsage, {0xABCD00u | c.code});
        const std::vector<boards::Access> log = board.Hw().AccessLog();
        // The register must receive the folded code in a single one-byte write. The count is
        // asserted first because log[0] is used below.
        if (c.reg) {
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].dir, boards::Direction::Write);
            EXPECT_EQ((Reg{log[0].window, log[0].offset}), *c.reg);
            EXPECT_EQ(log[0].width, 1u);
            EXPECT_EQ(log[0].value, c.stored);
        } else {
            EXPECT_TRUE(log.empty());
        }

        // The result goes to the second byte, so the bytes on both sides show whether the command
        // stored more than one.
        uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
        board.Command(qeda::kCmdDioGetUsage, {Addr(&bytes[1])});
        EXPECT_EQ(bytes[1], c.stored);
        EXPECT_EQ(bytes[0], 0x11);
        EXPECT_EQ(bytes[2], 0x33) << "command 191 stores one byte";
    }
}

TEST(DigitalIoUsage, LineRegistersAreWholeWordsOnMemoryMappedBoards) {
    DioBoard board(MemoryMapped(0xC401));
    // One line in each half, so both registers of the board are written with a nonzero value.
    board.PutAll(0x00010001);
    board.GetAll();
    for (const boards::Access& a : board.Hw().AccessLog()) {
        EXPECT_EQ(a.width, 4u) << (a.dir == boards::Direction::Write ? "write" : "read") << " at "
                               << Reg{a.window, a.offset};
    }
    // The lines must really have switched, which ties the widths checked above to writes that took
    // effect.
    EXPECT_EQ(board.Lines().OutputGroup(0), 0x00010001u);
}

// ---- Results through the caller's addresses --------------------------------------

TEST(DigitalIoResults, BadResultAddressFailsTheRequestAndLeavesTheBoardAlone) {
    // Covers each command that returns a value through an address, with 0 or 0x10 as an address
    // that cannot be written. Send reports the failure, and the shadow set beforehand must survive
    // it.
    DioBoard board(Model(0xB414));
    board.PutAll(0x5);
    board.Mark();
    EXPECT_FALSE(board.Send(qeda::kCmdDioGetUsage, {0}));
    EXPECT_FALSE(board.Send(qeda::kCmdDiGetOne, {3, 0}));
    EXPECT_FALSE(board.Send(qeda::kCmdDiGetAll, {0}));
    EXPECT_FALSE(board.Send(qeda::kCmdDiGetGroup, {1, 0x10}));
    EXPECT_FALSE(board.Send(qeda::kCmdDoReadBack, {0, 0}));
    // Only writes are ruled out here. The test makes no claim about whether a register was read
    // before the store failed.
    EXPECT_TRUE(board.Writes().empty());
    EXPECT_EQ(board.Shadow(0), 0x5u);
}

TEST(DigitalIoResults, ShadowsAndUsageAreZeroAfterStartUp) {
    for (const uint16_t model : {0xB414, 0xB434, 0xC401, 0xB101}) {
        SCOPED_TRACE(testing::Message() << std::hex << model);
        DioBoard board(Model(model));
        EXPECT_EQ(board.Shadow(0), 0u);
        EXPECT_EQ(board.Shadow(1), 0u);
        // Starts with a nonzero fill, so the 0 expected below must have been stored by the
        // command.
        uint8_t usage = 0xEE;
        board.Command(qeda::kCmdDioGetUsage, {Addr(&usage)});
        EXPECT_EQ(usage, 0);
    }
}

// ---- Locking ---------------------------------------------------------------------

// Shadow updates and the register writes that follow them are one step
// against other writers of the board: every write of a line or usage
// register happens with the register lock held, at DISPATCH_LEVEL.
TEST(DigitalIoLocking, EveryOutputAndUsageWriteHoldsTheRegisterLock) {
    // Lists the output registers of each board and its usage register where it has one, since each
    // of them needs its own hook.
    const struct {
        const char* name;
        BoardConfig config;
        std::vector<Reg> regs;
    } cases[] = {
        {"B414", Model(0xB414), {W(1, 0x0), W(1, 0x4), W(1, 0x8), W(1, 0xC)}},
        {"B434 (4, 4)", Modular(kOut16, kOut16b),
         {W(1, 0x8), W(1, 0xC), W(1, 0x0), W(1, 0x4), W(2, 0x0), W(2, 0x4)}},
        {"C401", Model(0xC401), {W(3, 0x0), W(3, 0x4), W(4, 0x0)}},
        {"B502", Model(0xB502), {W(4, 0x0), W(4, 0x4)}},
        {"B301", Model(0xB301), {W(3, 0x0), W(3, 0x4), W(3, 0x8)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DioBoard board(c.config);
        unsigned writes = 0;
        unsigned unlocked = 0;
        for (const Reg& reg : c.regs) {
            // The hook runs during the bus write itself, while the driver is still inside its
            // command, so it sees the lock state and interrupt level of that very moment.
            board.Hw().OnWrite(reg.window, reg.offset, [&](const boards::RegCycle&) {
                ++writes;
                // Both conditions are required. Taking a spin lock raises the processor to
                // DISPATCH_LEVEL, so a write at a lower level counts as unlocked.
                if (sim::SpinLocksHeld() == 0 || KeGetCurrentIrql() != DISPATCH_LEVEL) {
                    ++unlocked;
                }
            });
        }
        // Usage 3 has to come first: on the 0xB301 it turns both ports into outputs, so the
        // commands that follow write to both of them.
        board.SetUsage(3);
        board.PutOne(3, 1);
        board.PutOne(40, 1);
        board.PutAll(0x12345678);
        board.PutGroup(1, 0x9ABC);
        // Without this lower limit the test would also pass if no hook had run, because the count
        // of unlocked writes would then be 0 as well.
        EXPECT_GE(writes, 5u);
        EXPECT_EQ(unlocked, 0u);
    }
}

}  // namespace
}  // namespace diotest
