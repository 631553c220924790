// Register access: the six primitives in both access modes, and the
// information and raw-access commands built on them.
#include "core_fixture.h"

#include <optional>

namespace coretest {
namespace {

using boards::AccessMode;
using boards::Direction;

// A scratch register no board function owns.
constexpr unsigned kScratchWindow = 4;
// The offset is a multiple of 4, so the same register can take the 8-bit, 16-bit and 32-bit cycles
// of the cases below without a misaligned access.
constexpr uint32_t kScratchOffset = 0xF0;

// ---- Primitives.

enum class Op { Write8, Write16, Write32, Read8, Read16, Read32 };

// One primitive in one access mode. The test compares expected with the value on the bus for a
// write and with the return value for a read, so a port-mode Write8 of 0x5A expects 0x0000005A in
// a cycle of 4 bytes.
struct PrimitiveCase {
    const char* name;
    AccessMode mode;
    Op op;
    hw::Width cycleWidth;  // what the bus sees
    uint32_t expected;     // written value / value the primitive returns
};
// GoogleTest finds PrintTo through the namespace of its argument, so it has to stay beside the
// struct. Failures then show the case name instead of a dump of the struct's bytes.
void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.name; }

class PrimitiveTest : public ::testing::TestWithParam<PrimitiveCase> {};

// Runs one primitive on a register that only the test uses, then checks the single logged bus
// cycle: place, width, direction and value.
TEST_P(PrimitiveTest, OneBusCycleOfTheModesWidth) {
    const PrimitiveCase& c = GetParam();
    Machine machine({Model(0xB402, c.mode)});
    QedrixDevice& dev = Machine::Device(0);
    boards::Board& board = machine.Board(0);
    const uint64_t reg = dev.Reg(kScratchWindow, kScratchOffset);
    // The test's own register: the board has nothing at that offset.
    board.Declare(kScratchWindow, kScratchOffset, boards::RegSpec::Latch("scratch (test)"));
    // All four bytes differ, so a narrow read shows which part it returned: 8 bits must give 0x78
    // and 16 bits 0x5678.
    board.ScriptReadAlways(kScratchWindow, kScratchOffset, 0x12345678);
    // The log has to be cleared right before the primitive runs, because the check below allows
    // exactly one cycle.
    board.ClearAccessLog();
    uint32_t result = 0;
    switch (c.op) {
        case Op::Write8: dev.WriteReg8(reg, 0x5A); break;
        case Op::Write16: dev.WriteReg16(reg, 0xBEEF); break;
        case Op::Write32: dev.WriteReg32(reg, 0xCAFEF00D); break;
        case Op::Read8: result = dev.ReadReg8(reg); break;
        case Op::Read16: result = dev.ReadReg16(reg); break;
        case Op::Read32: result = dev.ReadReg32(reg); break;
    }
    const std::vector<boards::Access> log = board.AccessLog();
    // This is an ASSERT because the lines below index log[0], which an empty log does not have.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].window, kScratchWindow);
    EXPECT_EQ(log[0].offset, kScratchOffset);
    EXPECT_EQ(log[0].width, c.cycleWidth);
    // The direction comes from the operation, so a case cannot contradict itself. It also selects
    // which value is compared with expected.
    const bool write = c.op == Op::Write8 || c.op == Op::Write16 || c.op == Op::Write32;
    EXPECT_EQ(log[0].dir, write ? Direction::Write : Direction::Read);
    if (write) {
        EXPECT_EQ(log[0].value, c.expected);
    } else {
        EXPECT_EQ(result, c.expected);
    }
}

// The last argument turns a case into the end of the test's name. GoogleTest needs these names to
// be unique within the suite and made of plain letters and digits, so a new case must not have
// spaces in its name.
INSTANTIATE_TEST_SUITE_P(
    Modes, PrimitiveTest,
    ::testing::Values(
        // Port mode: every width is a 32-bit port cycle, values zero-extended.
        PrimitiveCase{"PortWrite8", AccessMode::Ports, Op::Write8, 4, 0x0000005A},
        PrimitiveCase{"PortWrite16", AccessMode::Ports, Op::Write16, 4, 0x0000BEEF},
        PrimitiveCase{"PortWrite32", AccessMode::Ports, Op::Write32, 4, 0xCAFEF00D},
        PrimitiveCase{"PortRead8", AccessMode::Ports, Op::Read8, 4, 0x78},
        PrimitiveCase{"PortRead16", AccessMode::Ports, Op::Read16, 4, 0x5678},
        PrimitiveCase{"PortRead32", AccessMode::Ports, Op::Read32, 4, 0x12345678},
        // Memory mode: exactly the stated width.
        PrimitiveCase{"MemoryWrite8", AccessMode::Memory, Op::Write8, 1, 0x5A},
        PrimitiveCase{"MemoryWrite16", AccessMode::Memory, Op::Write16, 2, 0xBEEF},
        PrimitiveCase{"MemoryWrite32", AccessMode::Memory, Op::Write32, 4, 0xCAFEF00D},
        PrimitiveCase{"MemoryRead8", AccessMode::Memory, Op::Read8, 1, 0x78},
        PrimitiveCase{"MemoryRead16", AccessMode::Memory, Op::Read16, 2, 0x5678},
        PrimitiveCase{"MemoryRead32", AccessMode::Memory, Op::Read32, 4, 0x12345678}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- Command 0.

TEST(DeviceIdTest, TheModelCodeOfEachBoard) {
    // Two different models are booted together, so a handle that reached the wrong device would
    // return the other board's code.
    Machine machine({Model(0xB101), Model(0xC401)});
    Handle first(0);
    Handle second(1);
    uint32_t ids[2] = {kUntouched, kUntouched};
    EXPECT_EQ(Send(first, qeda::kCmdGetDeviceId, {Addr(&ids[0])}).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(second, qeda::kCmdGetDeviceId, {Addr(&ids[1])}).status, STATUS_SUCCESS);
    // The upper half 0xA5A5 is the fill left in the variable: the command stores only 16 bits, and
    // a 32-bit store would fail here.
    EXPECT_EQ(ids[0], 0xA5A5B101u);
    EXPECT_EQ(ids[1], 0xA5A5C401u);
}

// ---- Command 501.

struct ResourceCase {
    const char* name;
    // The counts are signed, as the caller states them. The command clamps each one to the range 0
    // to 5, so 8 stores five entries, 2 stores two and -1 stores none.
    int32_t portCount;
    int32_t memoryCount;
    // The number of entries expected in the caller's array after clamping. It may exceed the
    // number of ranges the board has, since the remaining entries are stored as 0.
    size_t portsStored;
    size_t memoriesStored;
};
void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.name; }

class ResourceReportTest : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(ResourceReportTest, CountsAreClampedToFive) {
    const ResourceCase& c = GetParam();
    // Two memory ranges and three port ranges: a port-mode board that has
    // both lists.
    boards::BoardConfig config = Model(0xB101);
    // The two kinds are interleaved, so position in a list and window number differ. Memory
    // entries 2 to 4 must be 0, hence the second memory range, which is window 2, cannot sit at
    // index 2 of its list.
    config.windows = {{boards::WindowKind::Memory}, {boards::WindowKind::Port}, {boards::WindowKind::Memory},
                      {boards::WindowKind::Port}, {boards::WindowKind::Port}};
    Machine machine({config});
    Handle handle(0);
    const QedrixDevice& dev = Machine::Device(0);
    uint32_t vector = kUntouched;
    // Eight elements are more than the five a list can hold, so a store past the clamp lands in
    // the fill and is noticed.
    uint32_t ports[8];
    uint32_t memories[8];
    std::fill(std::begin(ports), std::end(ports), kUntouched);
    std::fill(std::begin(memories), std::end(memories), kUntouched);
    // The cast sends -1 as 0xFFFFFFFF, without sign extension into the wider argument. The command
    // has to read it back as a negative count and not as a huge one.
    EXPECT_EQ(Send(handle, qeda::kCmdGetResources,
                   {Addr(&vector), Addr(ports), static_cast<uint32_t>(c.portCount), Addr(memories),
                    static_cast<uint32_t>(c.memoryCount)})
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(vector, dev.m_IrqVector);
    // The loop covers all eight elements: those below the stored count must match the device's own
    // list, and the others must still hold the fill.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(ports[i], i < c.portsStored ? static_cast<uint32_t>(dev.m_PortBase[i]) : kUntouched) << i;
        EXPECT_EQ(memories[i], i < c.memoriesStored ? static_cast<uint32_t>(dev.m_MemBase[i]) : kUntouched) << i;
    }
    // Entries beyond the board's two memory ranges are reported as 0.
    for (size_t i = 2; i < c.memoriesStored; ++i) EXPECT_EQ(memories[i], 0u) << i;
}

// EightAndEight and FiveAndFive must store the same amount, which pins the limit at five, and
// ZeroAndMinusOne covers both ways of asking for nothing.
INSTANTIATE_TEST_SUITE_P(Counts, ResourceReportTest,
                         ::testing::Values(ResourceCase{"EightAndEight", 8, 8, 5, 5},
                                           ResourceCase{"ZeroAndMinusOne", 0, -1, 0, 0},
                                           ResourceCase{"TwoAndOne", 2, 1, 2, 1},
                                           ResourceCase{"FiveAndFive", 5, 5, 5, 5}),
                         [](const auto& param) { return std::string(param.param.name); });

// Both list counts are 0, so no entry is stored and the list addresses can be 0 as well without
// failing the request.
TEST(ResourceReportTest, ABoardWithoutInterruptReportsAllOnes) {
    Machine machine({Model(0xB402), Model(0xB101)});
    Handle noInterrupt(0);
    Handle withInterrupt(1);
    uint32_t vectors[2] = {kUntouched, kUntouched};
    EXPECT_EQ(Send(noInterrupt, qeda::kCmdGetResources, {Addr(&vectors[0]), 0, 0, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(Send(withInterrupt, qeda::kCmdGetResources, {Addr(&vectors[1]), 0, 0, 0, 0}).status, STATUS_SUCCESS);
    EXPECT_EQ(vectors[0], 0xFFFFFFFFu);
    // The expected vector is worked out from the interrupt line the bus gave to the second board,
    // independently of what the driver recorded.
    EXPECT_EQ(vectors[1], sim::VectorForLine(*machine.Bus().LineOf(1)));
}

// ---- Commands 502, 503, 504, 507.

enum class Base { Port0, Port4, Memory0, Memory4, NotABase, HighHalfSet };

// One raw-access request. The base is symbolic because the real address is known only once the
// machine has booted, and the index counts 32-bit units, so index 3 means byte offset 12.
struct RawCase {
    const char* name;
    AccessMode mode;
    int32_t command;
    Base base;
    int32_t index;
    bool accepted;
    hw::Width cycleWidth = 4;
};
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawAccessTest : public ::testing::TestWithParam<RawCase> {};

// Translates the symbolic base, sends the command and checks one of two outcomes: a single 32-bit
// cycle at the right offset, or a refusal that leaves the board and the caller's variable alone.
TEST_P(RawAccessTest, OnlyInsideAReportedRange) {
    const RawCase& c = GetParam();
    Machine machine({Model(0xB402, c.mode)});
    Handle handle(0);
    const QedrixDevice& dev = Machine::Device(0);
    uint64_t base = 0;
    unsigned window = 0;
    // The window matters only for accepted cases, so the two bases that must be refused leave it
    // at 0.
    switch (c.base) {
        case Base::Port0: base = static_cast<uint32_t>(dev.m_PortBase[0]); window = 0; break;
        case Base::Port4: base = static_cast<uint32_t>(dev.m_PortBase[4]); window = 4; break;
        case Base::Memory0: base = static_cast<uint32_t>(dev.m_MemBase[0]); window = 0; break;
        case Base::Memory4: base = static_cast<uint32_t>(dev.m_MemBase[4]); window = 4; break;
        // This address lies inside the first range but is not its start. It must be refused even
        // with index 0, as the command compares bases exactly.
        case Base::NotABase: base = static_cast<uint32_t>(dev.m_Window[0]) + 4; break;
        // The low 32 bits are a valid base and only bit 32 is wrong. A command that cut the
        // argument to 32 bits would accept it.
        case Base::HighHalfSet: base = (uint64_t{1} << 32) | static_cast<uint32_t>(dev.m_Window[0]); break;
    }
    // The index is made unsigned before the multiplication, so -1 and 0x7FFFFFFF wrap to
    // 0xFFFFFFFC without signed overflow. Only accepted cases use the result.
    const uint32_t offset = static_cast<uint32_t>(c.index) * 4;
    const bool reads = c.command == qeda::kCmdReadPortDw || c.command == qeda::kCmdReadMemDw;
    // The test's own register where the command lands: raw access reaches
    // any offset of a range, whatever the board decodes there.
    if (c.accepted) machine.Board(0).Declare(window, offset, boards::RegSpec::Latch("scratch (test)"));
    if (c.accepted && reads) machine.Board(0).ScriptReadAlways(window, offset, 0x600DF00D);
    machine.Board(0).ClearAccessLog();

    uint32_t result = kUntouched;
    // The third argument depends on the direction: a read takes the address for its result, a
    // write takes the value itself.
    const uint64_t third = reads ? Addr(&result) : 0x13572468;
    const Reply reply = Send(handle, c.command, {base, static_cast<uint32_t>(c.index), third});
    const std::vector<boards::Access> log = machine.Board(0).AccessLog();
    // A refusal has to come before any register access, so the log must be empty in addition to
    // the error status.
    if (!c.accepted) {
        EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(result, kUntouched);
        return;
    }
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].window, window);
    EXPECT_EQ(log[0].offset, offset);
    EXPECT_EQ(log[0].width, c.cycleWidth);
    if (reads) {
        EXPECT_EQ(log[0].dir, Direction::Read);
        EXPECT_EQ(result, 0x600DF00Du);
    } else {
        EXPECT_EQ(log[0].dir, Direction::Write);
        EXPECT_EQ(log[0].value, 0x13572468u);
    }
}

// The first two commands act on ranges of the board's own access mode, so both the port and the
// memory cases use them. The other two accept memory ranges only.
constexpr int32_t kWrite = qeda::kCmdWritePortDw;
constexpr int32_t kRead = qeda::kCmdReadPortDw;
constexpr int32_t kWriteMem = qeda::kCmdWriteMemDw;
constexpr int32_t kReadMem = qeda::kCmdReadMemDw;
// The index of the last whole 32-bit unit in a window. A window of 0x100 bytes, for example, would
// give 63.
constexpr int32_t kLastIndex = boards::kDefaultWindowLength / 4 - 1;

// The last index must pass and the next one fail, which pins the limit from both sides. Times 4,
// the indexes -1 and 0x7FFFFFFF both become 0xFFFFFFFC in 32 bits, and adding the 4 bytes of the
// access wraps to 0, so a check on a wrapped end offset would let them through.
INSTANTIATE_TEST_SUITE_P(
    Bounds, RawAccessTest,
    ::testing::Values(
        // The board's own access mode: ports.
        RawCase{"PortReadFirst", AccessMode::Ports, kRead, Base::Port0, 0, true},
        RawCase{"PortReadIndexOne", AccessMode::Ports, kRead, Base::Port0, 1, true},
        RawCase{"PortReadLast", AccessMode::Ports, kRead, Base::Port4, kLastIndex, true},
        RawCase{"PortReadPastEnd", AccessMode::Ports, kRead, Base::Port0, kLastIndex + 1, false},
        RawCase{"PortReadMinusOne", AccessMode::Ports, kRead, Base::Port0, -1, false},
        RawCase{"PortReadHugeIndex", AccessMode::Ports, kRead, Base::Port0, 0x7FFFFFFF, false},
        RawCase{"PortWriteLast", AccessMode::Ports, kWrite, Base::Port4, kLastIndex, true},
        RawCase{"PortWritePastEnd", AccessMode::Ports, kWrite, Base::Port4, kLastIndex + 1, false},
        RawCase{"PortNotABase", AccessMode::Ports, kRead, Base::NotABase, 0, false},
        RawCase{"PortHighHalfSet", AccessMode::Ports, kWrite, Base::HighHalfSet, 0, false},
        // Memory-only commands on a board without memory ranges.
        RawCase{"PortBoardMemoryRead", AccessMode::Ports, kReadMem, Base::Port0, 0, false},
        RawCase{"PortBoardMemoryWrite", AccessMode::Ports, kWriteMem, Base::Port0, 0, false},
        // Memory mode: the mode's commands and the memory-only ones agree.
        RawCase{"MemoryReadFirst", AccessMode::Memory, kRead, Base::Memory0, 0, true},
        RawCase{"MemoryReadLast", AccessMode::Memory, kRead, Base::Memory4, kLastIndex, true},
        RawCase{"MemoryReadPastEnd", AccessMode::Memory, kRead, Base::Memory0, kLastIndex + 1, false},
        RawCase{"MemoryWriteFirst", AccessMode::Memory, kWrite, Base::Memory0, 0, true},
        RawCase{"MemoryWriteMinusOne", AccessMode::Memory, kWrite, Base::Memory0, -1, false},
        RawCase{"MemoryOnlyRead", AccessMode::Memory, kReadMem, Base::Memory4, 3, true},
        RawCase{"MemoryOnlyWrite", AccessMode::Memory, kWriteMem, Base::Memory0, kLastIndex, true},
        RawCase{"MemoryOnlyPastEnd", AccessMode::Memory, kWriteMem, Base::Memory0, kLastIndex + 1, false},
        RawCase{"MemoryNotABase", AccessMode::Memory, kReadMem, Base::NotABase, 0, false},
        RawCase{"MemoryHighHalfSet", AccessMode::Memory, kReadMem, Base::HighHalfSet, 0, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(RawAccessTest, MemoryCommandsReachTheMemoryRangeOfAPortModeBoard) {
    // One memory range, two port ranges: the board runs on ports, but its
    // memory range stays reachable with the memory-only commands.
    boards::BoardConfig config = Model(0xB402);
    config.windows = {{boards::WindowKind::Memory}, {boards::WindowKind::Port}, {boards::WindowKind::Port}};
    Machine machine({config});
    Handle handle(0);
    const QedrixDevice& dev = Machine::Device(0);
    // The rest of the test makes sense only if the mixed board really chose ports, so it stops
    // here otherwise.
    ASSERT_EQ(dev.m_UseMemory, 0);
    const uint32_t memory = static_cast<uint32_t>(dev.m_MemBase[0]);
    const uint32_t port = static_cast<uint32_t>(dev.m_PortBase[0]);
    machine.Board(0).ClearAccessLog();
    EXPECT_EQ(Send(handle, kWriteMem, {memory, 2, 0x1234}).status, STATUS_SUCCESS);
    // The memory base is not a base of the board's own mode.
    EXPECT_EQ(Send(handle, kWrite, {memory, 2, 0x1234}).status, STATUS_INVALID_PARAMETER);
    // The reverse mix-up: a valid port base is no memory range, so the memory-only command refuses
    // it.
    EXPECT_EQ(Send(handle, kWriteMem, {port, 2, 0x1234}).status, STATUS_INVALID_PARAMETER);
    // One cycle in total: the accepted write made it, and the two refused requests reached no
    // register.
    EXPECT_EQ(machine.Board(0).AccessLog().size(), 1u);
}

// ---- Command 5011.

struct ModuleCase {
    const char* name;
    // The module code that the slot's register returns. An empty optional leaves the register
    // unscripted.
    std::optional<uint8_t> slot0;
    std::optional<uint8_t> slot1;
    // Totals for the whole board: 16 inputs and 16 outputs of the fixed part plus whatever the two
    // modules add.
    uint8_t inputs;
    uint8_t outputs;
    // The kind recorded for each slot: 1 for 8 inputs, 2 for 16 inputs, 4 for 16 outputs, or the
    // preset 7 where the code adds nothing.
    uint32_t kind0;
    uint32_t kind1;
};
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

class ModuleCountTest : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleCountTest, LinesOfTheFixedPartAndTheModules) {
    const ModuleCase& c = GetParam();
    Machine machine({Model(0xB434)});
    Handle handle(0);
    QedrixDevice& dev = Machine::Device(0);
    // A slot whose code adds nothing keeps the kind it had.
    dev.m_DioModule[0] = 7;
    dev.m_DioModule[1] = 7;
    // Only the low byte holds the code. The upper 24 bits are set to ones, so a driver that
    // compared the whole word would recognise no module.
    if (c.slot0) machine.Board(0).ScriptReadAlways(1, 0x10, 0xFFFFFF00u | *c.slot0);
    if (c.slot1) machine.Board(0).ScriptReadAlways(2, 0x10, 0xFFFFFF00u | *c.slot1);
    uint8_t record[0x40];
    // The fill makes stray stores visible: the command may change only bytes 0x1F and 0x20 of the
    // record.
    std::memset(record, 0xEE, sizeof record);
    EXPECT_EQ(Send(handle, qeda::kCmdCountDioModules, {Addr(record)}).status, STATUS_SUCCESS);
    EXPECT_EQ(record[0x1F], c.inputs);
    EXPECT_EQ(record[0x20], c.outputs);
    for (size_t i = 0; i < sizeof record; ++i) {
        if (i != 0x1F && i != 0x20) {
            EXPECT_EQ(record[i], 0xEE) << "byte " << i;
        }
    }
    EXPECT_EQ(dev.m_DioModule[0], c.kind0);
    EXPECT_EQ(dev.m_DioModule[1], c.kind1);
}

// InputsAndOutputs: 0x21 adds 16 inputs and 0x50 adds 16 outputs to the fixed 16 and 16, giving 32
// and 32. MixedKnownUnknown: 0x2C adds 8 inputs, giving 24, while 0x00 adds nothing and its slot
// keeps kind 7.
INSTANTIATE_TEST_SUITE_P(Codes, ModuleCountTest,
                         ::testing::Values(ModuleCase{"InputsAndOutputs", 0x21, 0x50, 32, 32, 2, 4},
                                           ModuleCase{"EightInputsTwice", 0x28, 0x3D, 32, 16, 1, 1},
                                           ModuleCase{"SixteenInputsTwice", 0x35, 0x24, 48, 16, 2, 2},
                                           ModuleCase{"SixteenOutputsTwice", 0x41, 0x51, 16, 48, 4, 4},
                                           ModuleCase{"UnknownCodes", 0x30, 0x42, 16, 16, 7, 7},
                                           ModuleCase{"MixedKnownUnknown", 0x2C, 0x00, 24, 16, 1, 7}),
                         [](const auto& param) { return std::string(param.param.name); });

// Counts that cannot reach the caller record no kind either.
TEST(ModuleCount, AFailedStoreRecordsNoKind) {
    Machine machine({Model(0xB434)});
    Handle handle(0);
    QedrixDevice& dev = Machine::Device(0);
    dev.m_DioModule[0] = 7;
    dev.m_DioModule[1] = 7;
    // Both codes are known ones that would record kinds 2 and 4, so a 7 that survives shows that
    // the failed store held the update back.
    machine.Board(0).ScriptReadAlways(1, 0x10, 0x21);
    machine.Board(0).ScriptReadAlways(2, 0x10, 0x50);
    Page page;
    // The address was valid until the page was unmapped, so the store itself fails and the status
    // is an access violation.
    const uint64_t gone = page.Unmap();
    EXPECT_EQ(Send(handle, qeda::kCmdCountDioModules, {gone}).status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(dev.m_DioModule[0], 7u);
    EXPECT_EQ(dev.m_DioModule[1], 7u);
}

// Only the modular board has module slots: elsewhere window 1 or 2 + 0x10
// is another function's register, so nothing is read and the caller's
// record keeps the counts it has.
TEST(ModuleCount, OtherBoardsReadNothingAndStoreNothing) {
    for (const uint16_t model : {0xB101, 0xB414, 0xC401, 0xC501}) {
        SCOPED_TRACE(::testing::Message() << std::hex << model);
        Machine machine({Model(model)});
        Handle handle(0);
        // Cycles logged before this point would break the check for an empty log below.
        machine.Board(0).ClearAccessLog();
        uint8_t record[0x40];
        std::memset(record, 0xEE, sizeof record);
        EXPECT_EQ(Send(handle, qeda::kCmdCountDioModules, {Addr(record)}).status, STATUS_SUCCESS);
        for (size_t i = 0; i < sizeof record; ++i) EXPECT_EQ(record[i], 0xEE) << "byte " << i;
        EXPECT_TRUE(machine.Board(0).AccessLog().empty());
        // No kind was preset here, so 0 shows that neither start-up nor the command recorded a
        // module.
        EXPECT_EQ(Machine::Device(0).m_DioModule[0], 0u);
        EXPECT_EQ(Machine::Device(0).m_DioModule[1], 0u);
    }
}

}  // namespace
}  // namespace coretest
