// Opening boards by device ID and instance, describing them, and the list
// of every board present.
#include "system_fixture.h"

#include <string>

namespace systest {
namespace {

// The defaulted comparison covers all three fields, so an EXPECT_EQ on two vectors of Listed
// checks ID, instance, name and order at once.
struct Listed {
    uint16_t id;
    int32_t instance;
    std::string name;
    bool operator==(const Listed&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The stream
// goes back to decimal after the ID, since std::hex is sticky and would otherwise apply to the
// instance too.
void PrintTo(const Listed& l, std::ostream* os) {
    *os << std::hex << "{0x" << l.id << std::dec << ", " << l.instance << ", " << l.name << "}";
}

// Uses EXPECT rather than ASSERT because the fatal macros return without a value and so compile
// only in void functions.
std::vector<Listed> ListBoards() {
    QEDA_DevList list;
    // With the memory zeroed, a name that the call leaves unwritten reads as an empty string. The
    // test for the unknown ID 0xB1FF relies on this.
    std::memset(&list, 0, sizeof list);
    EXPECT_EQ(QEDA_GetAvailDevList(&list), 1);
    std::vector<Listed> out;
    for (unsigned k = 0; k < list.Count; ++k)
        out.push_back({list.Devices[k].DeviceId, list.Devices[k].Instance, list.Devices[k].ModelName});
    return out;
}

boards::BoardConfig WithInputs(uint16_t model, std::set<unsigned> on) {
    boards::BoardConfig c = Board(model);
    c.inputs = std::move(on);
    return c;
}

TEST(DeviceList, SortedByIdWithInstancesInEnumerationOrder) {
    // The second 0xB101 has input line 0 on, so the two can be told apart.
    rig::Rig machine({Board(0xC401), Board(0xB101), Board(0xB402), WithInputs(0xB101, {0})});
    // The boards are fitted as 0xC401, 0xB101, 0xB402, 0xB101 and listed by ascending ID.
    // Instances count from 0 within each ID, so the plain 0xB101 is instance 0 and the one with an
    // input on is instance 1.
    EXPECT_EQ(ListBoards(), (std::vector<Listed>{{0xB101, 0, "QEDA-LV101"},
                                                 {0xB101, 1, "QEDA-LV101"},
                                                 {0xB402, 0, "QEDA-LV402"},
                                                 {0xC401, 0, "QEDA-RK401"}}));

    // QEDA_LoadDevice counts instances the same way.
    {
        Loaded first(0xB101, 0);
        Loaded second(0xB101, 1);
        ASSERT_TRUE(first.Valid());
        ASSERT_TRUE(second.Valid());
        EXPECT_EQ(QEDA_DI_GetOne(first.Get(), 0), 0);
        EXPECT_EQ(QEDA_DI_GetOne(second.Get(), 0), 1);
    }
    // Past the last instance, an ID that is not fitted, a negative instance.
    for (auto [id, instance] : {std::pair<uint16_t, int32_t>{0xB101, 2}, {0xB402, 1}, {0xC401, 1}, {0xB404, 0}, {0xB101, -1}})
        EXPECT_EQ(QEDA_LoadDevice(id, instance), NoBoard()) << std::hex << id << " " << std::dec << instance;
}

TEST(DeviceList, RecordsCarryTheModelTable) {
    rig::Rig machine({Board(0xB301), Board(0xC101), Board(0xB502)});
    QEDA_DevList list;
    // A non-zero fill makes untouched bytes recognisable: the reserved bytes must still hold 0xEE
    // after the call.
    std::memset(&list, 0xEE, sizeof list);
    ASSERT_EQ(QEDA_GetAvailDevList(&list), 1);
    // Fatal, because the loop below reads three records and any the call had not filled would hold
    // only the 0xEE pattern.
    ASSERT_EQ(list.Count, 3);
    struct Row {
        uint16_t id;
        const char* name;
        uint8_t mask, ai, ao, di, dout, counters;
    };
    // Rows are in ascending ID order, not in the order fitted above, so that row k matches record
    // k of the list.
    const Row expected[] = {
        {0xB301, "QEDA-LV301", 14, 0, 8, 8, 8, 2},
        {0xB502, "QEDA-LV502", 28, 0, 0, 3, 3, 10},
        {0xC101, "QEDA-RK101", 15, 8, 1, 8, 8, 1},
    };
    for (unsigned k = 0; k < 3; ++k) {
        const QEDA_DevInfo& d = list.Devices[k];
        const Row& r = expected[k];
        EXPECT_EQ(d.DeviceId, r.id);
        EXPECT_STREQ(d.ModelName, r.name);
        EXPECT_EQ(d.FunctionMask, r.mask);
        EXPECT_EQ(d.AnalogInputs, r.ai);
        EXPECT_EQ(d.AnalogOutputs, r.ao);
        EXPECT_EQ(d.DigitalInputs, r.di);
        EXPECT_EQ(d.DigitalOutputs, r.dout);
        EXPECT_EQ(d.Counters, r.counters);
        EXPECT_EQ(d.Instance, 0);
        // Padding is never written.
        EXPECT_EQ(d.Reserved0[0], 0xEE);
        EXPECT_EQ(d.Reserved1[1], 0xEE);
    }
}

TEST(DeviceList, NoBoardsGiveAnEmptyListAndNoHandle) {
    rig::Rig machine(std::vector<boards::BoardConfig>{});
    QEDA_DevList list;
    // Starts non-zero so that the 0 checked below can only come from the call.
    list.Count = 7;
    EXPECT_EQ(QEDA_GetAvailDevList(&list), 1);
    EXPECT_EQ(list.Count, 0);
    EXPECT_EQ(QEDA_LoadDevice(0xB101, 0), NoBoard());
}

TEST(DeviceInfo, UnknownIdKeepsNameAndMaskAndHasNoChannels) {
    // In the family, so qedrix serves it, but not in the model table.
    rig::Rig machine({Board(0xB1FF)});
    Loaded board(0xB1FF);
    ASSERT_TRUE(board.Valid());
    QEDA_DevInfo info;
    // Every count starts at 9, so the zeros expected below prove that the call writes them. The
    // name, mask and instance then get values of their own, which must survive.
    std::memset(&info, 9, sizeof info);
    std::strcpy(info.ModelName, "keep me");
    info.FunctionMask = 0x5A;
    info.Instance = 77;
    EXPECT_EQ(QEDA_GetDevInfo(board.Get(), &info), 1);
    EXPECT_EQ(info.DeviceId, 0xB1FF);
    EXPECT_STREQ(info.ModelName, "keep me");
    EXPECT_EQ(info.FunctionMask, 0x5A);
    EXPECT_EQ(info.Instance, 77);
    for (uint8_t count : {info.AnalogInputs, info.AnalogOutputs, info.DigitalInputs, info.DigitalOutputs, info.Counters})
        EXPECT_EQ(count, 0);
    // Listed like any other board; the list record's name is what the
    // caller's memory held.
    EXPECT_EQ(ListBoards(), (std::vector<Listed>{{0xB1FF, 0, ""}}));
    // The driver closes it as a board of its family, with registers this
    // generic board does not have.
    board.Unload();
    EXPECT_FALSE(machine.ExpectModelFaults().empty());
}

TEST(DeviceInfo, ModularBoardCountsItsModules) {
    boards::BoardConfig fitted = Board(0xB434);
    // Only the first board gets modules. The second reports 16 inputs and 16 outputs without any;
    // the two modules together raise both figures to 32.
    fitted.modules = {std::optional<uint8_t>{0x21}, std::optional<uint8_t>{0x50}};
    rig::Rig machine({fitted, Board(0xB434)});
    struct Case {
        int32_t instance;
        uint8_t inputs, outputs;
    };
    for (const Case& c : {Case{0, 32, 32}, Case{1, 16, 16}}) {
        Loaded board(0xB434, c.instance);
        ASSERT_TRUE(board.Valid());
        QEDA_DevInfo info{};
        QEDA_GetDevInfo(board.Get(), &info);
        EXPECT_STREQ(info.ModelName, "QEDA-LV434");
        EXPECT_EQ(info.FunctionMask, QEDA_FN_DIGITAL_IO);
        EXPECT_EQ(info.DigitalInputs, c.inputs) << c.instance;
        EXPECT_EQ(info.DigitalOutputs, c.outputs) << c.instance;
    }
}

TEST(DeviceInfo, Rk401VariantIsNamedFromItsEeprom) {
    boards::BoardConfig variant = Board(0xC401);
    // Differs from the plain board's word, 0xFFFF, in the lowest bit alone, and that is enough to
    // change the listed name.
    variant.eeprom = {{50, 0xFFFE}};
    rig::Rig machine({Board(0xC401), variant});
    EXPECT_EQ(ListBoards(), (std::vector<Listed>{{0xC401, 0, "QEDA-RK401"}, {0xC401, 1, "QEDA-RK401a"}}));
    Loaded plain(0xC401, 0);
    Loaded marked(0xC401, 1);
    // The word comes back zero-extended.
    EXPECT_EQ(QEDA_ReadEEPR(plain.Get(), 50), 0xFFFF);
    // 0xFFFE is 65534 when zero-extended; sign extension from 16 bits would give -2.
    EXPECT_EQ(QEDA_ReadEEPR(marked.Get(), 50), 65534);
}

TEST(DeviceInfo, ApplyingTheTableToAStaleIdWithoutABoard) {
    QEDA_DevInfo info{};
    // With no board behind the handle, the ID already in the record selects the table row. The
    // rest starts at zero, so the name and the 32 inputs come from the call.
    info.DeviceId = 0xB203;
    EXPECT_EQ(QEDA_GetDevInfo(NoBoard(), &info), 1);
    EXPECT_EQ(info.DeviceId, 0xB203);
    EXPECT_STREQ(info.ModelName, "QEDA-LV203");
    EXPECT_EQ(info.AnalogInputs, 32);
}

}  // namespace
}  // namespace systest
