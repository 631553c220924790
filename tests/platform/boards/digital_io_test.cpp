// Digital lines: for each layout, an input line set on is seen at the
// register bit (and polarity) the board carries it on, and a write of an
// output register bit drives the right output line.
#include <boards/board_factory.h>
#include <boards/digital_io.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace boards {
namespace {

// Builds a board from a configuration, moves one line at a time through DigitalIo or a register
// write, and checks the result from the opposite side. The table pairs a configuration with the
// place one input and one output line should occupy, and the parameterised test runs the same
// steps on every row. Further tests cover accesses outside the register map, the writes start-up
// makes before the model is known, and inputs and module codes given at build time. Every board
// gets its own clock, which is not stepped, so results depend on register accesses alone.
struct RegWrite {
    unsigned window;
    uint32_t offset;
    uint32_t value;
};
struct LineAt {
    unsigned line;
    unsigned window;
    uint32_t offset;
    unsigned bit;
};
// An empty input or output skips that half of the test, which doesn't mean the layout has no such
// lines: B434In8In16 leaves output empty yet expects 16 outputs. The name becomes part of the test
// name, so it must be unique and use characters valid there.
struct DioCase {
    std::string name;
    BoardConfig config;
    std::vector<RegWrite> setup;  // e.g. the usage register
    std::optional<LineAt> input;
    bool inverted;
    std::optional<LineAt> output;
    unsigned inputs;
    unsigned outputs;
};

constexpr uint8_t kOlder = 0x01;  // below 0x10, with EEPROM word 50 erased: mark 1
constexpr uint8_t k16In = DigitalIo::kCodeInputs16;
constexpr uint8_t k8In = DigitalIo::kCodeInputs8;
constexpr uint8_t k16Out = DigitalIo::kCodeOutputs16;

const DioCase kCases[] = {
    {"Default", {.model = 0xB101}, {}, LineAt{7, 3, 0x0, 7}, false, LineAt{7, 3, 0x0, 7}, 8, 8},
    {"B301BothInputs", {.model = 0xB301}, {}, LineAt{9, 3, 0x4, 1}, false, std::nullopt, 16, 0},
    {"B301AOut", {.model = 0xB301}, {{3, 0x8, 1}}, LineAt{3, 3, 0x4, 3}, false, LineAt{2, 3, 0x0, 2}, 8, 8},
    {"B301BOut", {.model = 0xB301}, {{3, 0x8, 2}}, LineAt{3, 3, 0x0, 3}, false, LineAt{7, 3, 0x4, 7}, 8, 8},
    {"B301BothOut", {.model = 0xB301}, {{3, 0x8, 3}}, std::nullopt, false, LineAt{9, 3, 0x4, 1}, 0, 16},
    {"B414Newer", {.model = 0xB414}, {}, LineAt{40, 1, 0x8, 8}, false, LineAt{40, 1, 0x8, 8}, 48, 48},
    {"B414Older", {.model = 0xB414, .revision = kOlder}, {}, LineAt{40, 3, 0x8, 8}, false,
     LineAt{40, 3, 0x8, 8}, 48, 48},
    {"B414MarkFromEeprom", {.model = 0xB414, .revision = kOlder, .eeprom = {{50, 0xFFFE}}}, {},
     LineAt{17, 1, 0x4, 1}, false, LineAt{63 - 16, 1, 0x8, 15}, 48, 48},
    {"B403", {.model = 0xB403}, {}, LineAt{63, 1, 0xC, 15}, false, std::nullopt, 64, 0},
    {"B402", {.model = 0xB402}, {}, std::nullopt, false, LineAt{33, 1, 0x8, 1}, 0, 64},
    {"B424", {.model = 0xB424}, {}, LineAt{15, 1, 0x0, 15}, false, LineAt{15, 1, 0x0, 15}, 16, 16},
    {"B434Base", {.model = 0xB434}, {}, LineAt{12, 1, 0xC, 4}, true, LineAt{5, 1, 0x8, 5}, 16, 16},
    {"B434In16Out16", {.model = 0xB434, .modules = {k16In, k16Out}}, {}, LineAt{28, 1, 0x4, 4}, true,
     LineAt{20, 2, 0x0, 4}, 32, 32},
    {"B434In8In16", {.model = 0xB434, .modules = {k8In, k16In}}, {}, LineAt{32, 2, 0x4, 0}, true,
     std::nullopt, 40, 16},
    {"B434EmptyIn8", {.model = 0xB434, .modules = {std::nullopt, k8In}}, {}, LineAt{23, 2, 0x0, 7},
     true, std::nullopt, 24, 16},
    {"B434Out16Out16", {.model = 0xB434, .modules = {k16Out, k16Out}}, {}, std::nullopt, true,
     LineAt{47, 2, 0x4, 7}, 16, 48},
    {"B502", {.model = 0xB502}, {}, LineAt{2, 4, 0x0, 2}, false, LineAt{2, 4, 0x0, 2}, 3, 3},
    {"C302", {.model = 0xC302}, {}, LineAt{3, 2, 0x0, 3}, false, LineAt{3, 2, 0x0, 3}, 4, 4},
    {"C401Older", {.model = 0xC401, .revision = kOlder}, {}, LineAt{20, 3, 0x0, 20}, false,
     LineAt{20, 3, 0x0, 20}, 32, 32},
    {"C401OlderInputsHigh", {.model = 0xC401, .revision = kOlder}, {{4, 0x0, 1}},
     LineAt{3, 3, 0x0, 19}, false, LineAt{3, 3, 0x0, 3}, 16, 32},
    {"C401Newer", {.model = 0xC401}, {}, LineAt{20, 3, 0x4, 4}, false, LineAt{20, 3, 0x4, 4}, 32, 32},
    {"C401NewerInputsHigh", {.model = 0xC401}, {{4, 0x0, 1}}, LineAt{3, 3, 0x4, 3}, false,
     LineAt{3, 3, 0x0, 3}, 16, 32},
    {"Unknown", {.model = 0xB999}, {}, LineAt{31, 3, 0x0, 31}, false, LineAt{0, 3, 0x0, 0}, 32, 32},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of DioCase;
// otherwise failures would show the parameter as raw bytes.
void PrintTo(const DioCase& c, std::ostream* os) { *os << c.name; }

class DigitalIoTest : public ::testing::TestWithParam<DioCase> {};

TEST_P(DigitalIoTest, LinesSitWhereTheLayoutPutsThem) {
    const DioCase& c = GetParam();
    VirtualClock clock;
    auto board = MakeBoard(c.config, clock);
    auto* dio = board->FindPart<DigitalIo>();
    ASSERT_NE(dio, nullptr);
    // Set-up comes before the counts are read because it can change them: on 0xB301, writing 1 to
    // window 3 + 0x8 turns 16 inputs and no outputs into 8 and 8.
    for (const auto& w : c.setup) {
        board->Write(w.window, w.offset, 1, w.value);
    }
    EXPECT_EQ(dio->InputCount(), c.inputs);
    EXPECT_EQ(dio->OutputCount(), c.outputs);

    if (c.input) {
        const LineAt& in = *c.input;
        const uint32_t bit = 1u << in.bit;
        dio->SetInput(in.line, true);
        const uint32_t onValue = board->Read(in.window, in.offset, 4);
        // On an inverted layout a line that is on reads as 0, so the expected bit is the opposite
        // of the flag here and equal to it once the line is off.
        EXPECT_EQ((onValue & bit) != 0, !c.inverted) << "line on";
        dio->SetInput(in.line, false);
        const uint32_t offValue = board->Read(in.window, in.offset, 4);
        EXPECT_EQ((offValue & bit) != 0, c.inverted) << "line off";
        // The exclusive-or cancels whatever the other bits hold, so they need not be zero, merely
        // unchanged between the two reads.
        EXPECT_EQ(onValue ^ offValue, bit) << "only the line's own bit moves";
    }
    if (c.output) {
        const LineAt& out = *c.output;
        board->Write(out.window, out.offset, 4, 1u << out.bit);
        EXPECT_TRUE(dio->Output(out.line));
        EXPECT_EQ(dio->OutputGroup(out.line / 32), 1u << (out.line % 32));
        // Sets every other bit of the register, so the line must follow its own bit and not merely
        // a nonzero write.
        board->Write(out.window, out.offset, 4, ~(1u << out.bit));
        EXPECT_FALSE(dio->Output(out.line));
    }
    // Indices start at 0, so the count itself is the first index past the end; it must read as
    // off, not fail.
    EXPECT_FALSE(dio->Output(c.outputs));  // past the last line
}

INSTANTIATE_TEST_SUITE_P(Layouts, DigitalIoTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return p.param.name; });

// Two layouts' maps: reading an output register, writing an input register
// and touching an offset the board does not decode are each a model fault
// that names board, window and offset.
TEST(DigitalIoBoardTest, AccessesOutsideTheMapAreModelFaults) {
    struct Case {
        BoardConfig config;
        unsigned window;
        uint32_t offset;
        Direction dir;
        std::string line;
    };
    // The expected texts are compared whole, so they fix the access width, the register name and
    // the time, which is 0.000 because the clock stands still. Write texts also carry the value 1
    // that the loop writes.
    const Case cases[] = {
        {{.model = 0xB402}, 1, 0x8, Direction::Read,
         "board 0xB402: read32 window 1 + 0x8 at 0.000 us: read of write-only register 'output bank 2'"},
        {{.model = 0xB403}, 1, 0xC, Direction::Write,
         "board 0xB403: write32 window 1 + 0xC = 0x00000001 at 0.000 us: write to read-only register 'input bank 3'"},
        {{.model = 0xB403}, 3, 0x0, Direction::Write,
         "board 0xB403: write32 window 3 + 0x0 = 0x00000001 at 0.000 us: no register declared there"},
        {{.model = 0xB434, .modules = {k16In, k16Out}}, 2, 0x4, Direction::Read,
         "board 0xB434: read32 window 2 + 0x4 at 0.000 us: read of write-only register 'module 1 lines 8-15'"},
        {{.model = 0xB434, .modules = {k16In, k16Out}}, 2, 0x10, Direction::Write,
         "board 0xB434: write32 window 2 + 0x10 = 0x00000001 at 0.000 us: write to read-only register 'module 1 code'"},
        {{.model = 0xB434}, 1, 0x80, Direction::Read,
         "board 0xB434: read32 window 1 + 0x80 at 0.000 us: no register declared there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        VirtualClock clock;
        auto board = MakeBoard(c.config, clock);
        // A write case leaves this at 0 without touching the board, since an extra read could add
        // a second fault and break the count below.
        const uint32_t read = c.dir == Direction::Read ? board->Read(c.window, c.offset, 4) : 0;
        if (c.dir == Direction::Write) {
            board->Write(c.window, c.offset, 4, 1);
        }
        const auto faults = board->ModelFaults();
        // Must be an ASSERT: with an empty list, indexing the first fault would be out of bounds.
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].Line(), c.line);
        // Answered harmlessly: the undriven bus, and a write that goes nowhere.
        if (c.dir == Direction::Read) {
            EXPECT_EQ(read, 0xFFFFFFFFu);
        } else {
            // The value written was 1, so a latch of 0 shows that it was not stored.
            EXPECT_EQ(board->Latch(c.window, c.offset), 0u);
        }
    }
}

// Start-up clears the 64-line board's first group on every model before it
// knows the model; boards that have inputs (or nothing) there ignore it.
TEST(DigitalIoBoardTest, StartUpsProvisionalClearIsNoFault) {
    for (const uint16_t model : KnownModels()) {
        SCOPED_TRACE(::testing::Message() << std::hex << model);
        VirtualClock clock;
        auto board = MakeBoard({.model = model}, clock);
        // The test above expects a fault when 0xB403's input bank at window 1 + 0xC is written, so
        // the tolerance for these two offsets must not spread to that one.
        board->Write(1, 0x0, 4, 1);
        board->Write(1, 0x4, 4, 0);
        EXPECT_TRUE(board->ModelFaults().empty());
    }
}

// Inputs a rack sets at build time, and the module code registers.
TEST(DigitalIoBoardTest, RackInputsAndModuleCodes) {
    VirtualClock clock;
    auto board = MakeBoard({.model = 0xB434, .modules = {0x21, std::nullopt}, .inputs = {0, 16}}, clock);
    EXPECT_EQ(board->Read(1, 0x8, 4) & 0xFF, 0xFEu);  // line 0 on, inverted
    EXPECT_EQ(board->Read(1, 0x0, 4) & 0xFF, 0xFEu);  // line 16: first module line
    EXPECT_EQ(board->Read(1, 0x10, 4) & 0xFF, 0x21u);
    EXPECT_EQ(board->Read(2, 0x10, 4) & 0xFF, DigitalIo::kNoModuleCode);
    board->Write(1, 0x10, 4, 0);  // start-up clears it; the code stays
    EXPECT_EQ(board->Read(1, 0x10, 4) & 0xFF, 0x21u);
}

}  // namespace
}  // namespace boards
