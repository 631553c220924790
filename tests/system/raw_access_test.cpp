// Raw register, EEPROM and potentiometer access on the bases a board
// reports, and the transport's refusal outside them.
#include "system_fixture.h"

#include <kernel/sim.h>

namespace systest {
namespace {

constexpr uint32_t kUntouched = 0xA5A5A5A5;

struct Resources {
    uint32_t vector = kUntouched;
    uint32_t ports[6];
    uint32_t mems[6];
    int32_t result = 0;
};

Resources Report(QEDA_HANDLE h, int32_t portCount, int32_t memCount) {
    Resources r;
    std::fill(std::begin(r.ports), std::end(r.ports), kUntouched);
    std::fill(std::begin(r.mems), std::end(r.mems), kUntouched);
    r.result = QEDA_GetResources(h, &r.vector, r.ports, portCount, r.mems, memCount);
    return r;
}

size_t Accesses(boards::Board& b, unsigned window, uint32_t offset, boards::Direction dir) {
    return b.AccessLog({.window = window, .offset = offset, .dir = dir}).size();
}

TEST(RawAccess, PortBoardReportsItsBasesAndReachesThem) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    ASSERT_TRUE(board.Valid());
    boards::Board& model = *machine.BoardAt(0);
    const QEDA_HANDLE h = board.Get();

    // Counts above 5 fill five entries of each list.
    const Resources r = Report(h, 8, 8);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.vector, sim::VectorForLine(*machine.Bus()->LineOf(0)));
    const std::vector<hw::Resource> assigned = machine.Bus()->Resources(0);
    for (unsigned k = 0; k < 5; ++k) {
        ASSERT_EQ(assigned[k].kind, hw::Resource::Kind::Port);
        EXPECT_EQ(r.ports[k], assigned[k].start) << k;
        EXPECT_EQ(r.mems[k], 0u) << k;  // a port board has no memory ranges
    }
    EXPECT_EQ(r.ports[5], kUntouched);
    EXPECT_EQ(r.mems[5], kUntouched);
    // Counts of 0 and below store only the vector.
    const Resources none = Report(h, 0, -1);
    EXPECT_NE(none.vector, kUntouched);
    EXPECT_EQ(none.ports[0], kUntouched);
    EXPECT_EQ(none.mems[0], kUntouched);

    // Index k is the register at base + 4k of that window.
    const uint32_t base = r.ports[3];
    model.ClearAccessLog();
    EXPECT_EQ(QEDA_WriteIoPortDW(h, base, 1, 0x5A5A), 1);
    EXPECT_EQ(model.WrittenValues(3, 4), std::vector<uint32_t>{0x5A5A});
    model.ScriptReadAlways(3, 8, 0x12345678);
    EXPECT_EQ(QEDA_ReadIoPortDW(h, base, 2), 0x12345678u);

    // Outside the reported ranges nothing is accessed and the transport
    // fails; the readers then return 0.
    const uint32_t length = assigned[3].length;
    model.ClearAccessLog();
    EXPECT_EQ(QEDA_WriteIoPortDW(h, base, -1, 1), 0);
    EXPECT_EQ(QEDA_WriteIoPortDW(h, base, static_cast<int32_t>(length / 4), 1), 0);
    EXPECT_EQ(QEDA_WriteIoPortDW(h, base + 4, 0, 1), 0);
    EXPECT_EQ(QEDA_ReadIoPortDW(h, base + 4, 0), 0u);
    EXPECT_EQ(QEDA_ReadIoPortDW(h, base, static_cast<int32_t>(length / 4)), 0u);
    // A port board has no memory-mapped registers.
    EXPECT_EQ(QEDA_WriteMemPortDW(h, base, 0, 1), 0);
    EXPECT_EQ(QEDA_ReadMemPortDW(h, base, 2), 0u);
    EXPECT_TRUE(model.AccessLog().empty());
    // The last register of the range is inside it.
    EXPECT_EQ(QEDA_WriteIoPortDW(h, base, static_cast<int32_t>(length / 4) - 1, 7), 1);
    EXPECT_EQ(Accesses(model, 3, length - 4, boards::Direction::Write), 1u);

    // Neither offset is a register of this board: the writes reached it,
    // and it reports each as a model fault naming window and offset.
    const std::vector<boards::ModelFault> faults = machine.ExpectModelFaults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0].window, 3u);
    EXPECT_EQ(faults[0].offset, 4u);
    EXPECT_EQ(faults[1].offset, length - 4);
    EXPECT_EQ(faults[1].Line().rfind("board 0xB101 slot 0: write32 window 3 + 0xFC = 0x00000007", 0), 0u)
        << faults[1].Line();
}

TEST(RawAccess, MemoryBoardReachesItsRangesBothWays) {
    boards::BoardConfig config = Board(0xB404);
    config.access = boards::AccessMode::Memory;
    rig::Rig machine({config});
    Loaded board(0xB404);
    ASSERT_TRUE(board.Valid());
    boards::Board& model = *machine.BoardAt(0);
    const QEDA_HANDLE h = board.Get();

    const Resources r = Report(h, 5, 5);
    ASSERT_EQ(r.result, 1);
    for (unsigned k = 0; k < 5; ++k) {
        EXPECT_NE(r.mems[k], 0u) << k;
        EXPECT_EQ(r.ports[k], 0u) << k;
    }
    model.ScriptReadAlways(2, 0xC, 0xCAFEF00D);
    EXPECT_EQ(QEDA_ReadMemPortDW(h, r.mems[2], 3), 0xCAFEF00Du);
    // The board's access mode is memory: the port functions use it too.
    EXPECT_EQ(QEDA_ReadIoPortDW(h, r.mems[2], 3), 0xCAFEF00Du);
    model.ClearAccessLog();
    EXPECT_EQ(QEDA_WriteMemPortDW(h, r.mems[1], 0, 0x11), 1);
    EXPECT_EQ(QEDA_WriteIoPortDW(h, r.mems[1], 1, 0x22), 1);
    EXPECT_EQ(model.WrittenValues(1, 0), std::vector<uint32_t>{0x11});
    EXPECT_EQ(model.WrittenValues(1, 4), std::vector<uint32_t>{0x22});
    // A base inside a range is not a base.
    EXPECT_EQ(QEDA_WriteMemPortDW(h, r.mems[1] + 4, 0, 1), 0);
}

TEST(RawAccess, EepromWordsAndPotentiometers) {
    boards::BoardConfig config = Board(0xB104);  // calibration potentiometers in groups
    config.eeprom = {{60, 0x1234}};
    rig::Rig machine({config});
    Loaded board(0xB104);
    ASSERT_TRUE(board.Valid());
    const QEDA_HANDLE h = board.Get();
    EXPECT_EQ(QEDA_ReadEEPR(h, 60), 0x1234);
    EXPECT_EQ(QEDA_ReadEEPR(h, 61), 0xFFFF);
    EXPECT_EQ(QEDA_WriteEEPR(h, 61, 0xBEEF), 1);
    EXPECT_EQ(QEDA_ReadEEPR(h, 61), 0xBEEF);
    RequestLog log;
    EXPECT_EQ(QEDA_Write8402(h, 3, 1, 200), 1);
    const std::vector<Request> sent = log.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Command(), qeda::kCmdWritePot);
    EXPECT_EQ(sent[0].Slot(1), 3u);
    EXPECT_EQ(sent[0].Slot(2), 1u);
    EXPECT_EQ(sent[0].Slot(3), 200u);
}

}  // namespace
}  // namespace systest
