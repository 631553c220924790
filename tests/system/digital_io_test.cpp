// Digital I/O through the exports: each export reaches its command with its
// arguments, and the lines behave on real board layouts.
#include "system_fixture.h"

#include <functional>

namespace systest {
namespace {

constexpr uint64_t kAddress = ~uint64_t{0};  // "a full address of this process"

struct Reach {
    const char* name;
    std::function<void(QEDA_HANDLE)> call;
    int32_t command;
    std::vector<uint64_t> slots;  // after the command code
};

TEST(DigitalIo, EveryExportReachesItsCommand) {
    rig::Rig machine({Board(0xB402)});
    Loaded board(0xB402);
    ASSERT_TRUE(board.Valid());
    const Reach table[] = {
        {"DIO_SetUsage", [](QEDA_HANDLE h) { QEDA_DIO_SetUsage(h, 0x81); }, qeda::kCmdDioSetUsage, {0x81}},
        {"DIO_GetUsage", [](QEDA_HANDLE h) { QEDA_DIO_GetUsage(h); }, qeda::kCmdDioGetUsage, {kAddress}},
        {"DI_GetOne", [](QEDA_HANDLE h) { QEDA_DI_GetOne(h, 5); }, qeda::kCmdDiGetOne, {5, kAddress}},
        {"DI_GetAll", [](QEDA_HANDLE h) { QEDA_DI_GetAll(h); }, qeda::kCmdDiGetAll, {kAddress}},
        {"DI_GetAllEx", [](QEDA_HANDLE h) { QEDA_DI_GetAllEx(h, 1); }, qeda::kCmdDiGetGroup, {1, kAddress}},
        {"DO_PutOne", [](QEDA_HANDLE h) { QEDA_DO_PutOne(h, 3, 1); }, qeda::kCmdDoPutOne, {3, 1}},
        {"DO_PutAll", [](QEDA_HANDLE h) { QEDA_DO_PutAll(h, 0xF0F0F0F0); }, qeda::kCmdDoPutAll, {0xF0F0F0F0}},
        // Negative values arrive zero-extended.
        {"DO_PutAllEx", [](QEDA_HANDLE h) { QEDA_DO_PutAllEx(h, -1, 0x80000000); }, qeda::kCmdDoPutGroup,
         {0xFFFFFFFF, 0x80000000}},
        {"DO_GetOne(40)", [](QEDA_HANDLE h) { QEDA_DO_GetOne(h, 40); }, qeda::kCmdDoReadBack, {1, kAddress}},
        {"DO_GetOne(31)", [](QEDA_HANDLE h) { QEDA_DO_GetOne(h, 31); }, qeda::kCmdDoReadBack, {0, kAddress}},
        {"DO_GetAll", [](QEDA_HANDLE h) { QEDA_DO_GetAll(h); }, qeda::kCmdDoReadBack, {0, kAddress}},
        {"DO_GetAllEx", [](QEDA_HANDLE h) { QEDA_DO_GetAllEx(h, 1); }, qeda::kCmdDoReadBack, {1, kAddress}},
    };
    for (const Reach& r : table) {
        RequestLog log;
        r.call(board.Get());
        const std::vector<Request> sent = log.Take();
        ASSERT_EQ(sent.size(), 1u) << r.name;
        const Request& q = sent[0];
        EXPECT_EQ(q.ioControlCode, qeda::kIoctlCommand) << r.name;
        EXPECT_EQ(q.Command(), r.command) << r.name;
        for (size_t k = 0; k < r.slots.size(); ++k) {
            if (r.slots[k] == kAddress)
                EXPECT_TRUE(IsFullAddress(q.Slot(k + 1))) << r.name << " slot " << k + 1;
            else
                EXPECT_EQ(q.Slot(k + 1), r.slots[k]) << r.name << " slot " << k + 1;
        }
        // Nothing behind the arguments.
        for (size_t k = r.slots.size() + 1; k < 12; ++k) EXPECT_EQ(q.Slot(k), 0u) << r.name << " slot " << k;
    }
    // The three input reads reach a board that has no inputs: nothing of it
    // is touched.
    EXPECT_TRUE(machine.ExpectModelFaults().empty());
}

TEST(DigitalIo, OutputsReadBackByLineAndGroup) {
    // 64 outputs in two groups.
    rig::Rig machine({Board(0xB402)});
    Loaded board(0xB402);
    ASSERT_TRUE(board.Valid());
    auto* dio = machine.BoardAt(0)->FindPart<boards::DigitalIo>();
    ASSERT_NE(dio, nullptr);
    const QEDA_HANDLE h = board.Get();

    EXPECT_EQ(QEDA_DO_PutAll(h, 0x80000001), 1);
    EXPECT_EQ(dio->OutputGroup(0), 0x80000001u);
    EXPECT_EQ(QEDA_DO_GetAll(h), 0x80000001u);
    EXPECT_EQ(QEDA_DO_GetAllEx(h, 0), 0x80000001u);
    EXPECT_EQ(QEDA_DO_GetOne(h, 31), 1);
    EXPECT_EQ(QEDA_DO_GetOne(h, 30), 0);

    // Line 40 is bit 8 of group 1.
    EXPECT_EQ(QEDA_DO_PutAllEx(h, 1, 0x00000100), 1);
    EXPECT_EQ(dio->OutputGroup(1), 0x100u);
    EXPECT_EQ(QEDA_DO_GetAllEx(h, 1), 0x100u);
    EXPECT_EQ(QEDA_DO_GetOne(h, 40), 1);
    EXPECT_EQ(QEDA_DO_GetOne(h, 39), 0);

    EXPECT_EQ(QEDA_DO_PutOne(h, 2, 1), 1);
    EXPECT_TRUE(dio->Output(2));
    EXPECT_EQ(QEDA_DO_GetOne(h, 2), 1);
    EXPECT_EQ(QEDA_DO_PutOne(h, 2, 0), 1);
    EXPECT_FALSE(dio->Output(2));
    // No board has lines past 63.
    EXPECT_EQ(QEDA_DO_GetOne(h, 64 + 8), 0);
}

TEST(DigitalIo, InputsReadByLineAndGroup) {
    boards::BoardConfig in64 = Board(0xB403);
    in64.inputs = {0, 5, 31, 33};
    rig::Rig machine({in64});
    Loaded board(0xB403);
    ASSERT_TRUE(board.Valid());
    const QEDA_HANDLE h = board.Get();
    EXPECT_EQ(QEDA_DI_GetOne(h, 5), 1);
    EXPECT_EQ(QEDA_DI_GetOne(h, 4), 0);
    EXPECT_EQ(QEDA_DI_GetOne(h, 33), 1);
    EXPECT_EQ(QEDA_DI_GetAll(h), 0x80000021u);
    EXPECT_EQ(QEDA_DI_GetAllEx(h, 0), 0x80000021u);
    EXPECT_EQ(QEDA_DI_GetAllEx(h, 1), 0x2u);
}

// The rack's promise: an input line that is on reads 1 through
// QEDA_DI_GetOne on every board, whatever register carries it and whether the
// board's input stage inverts it. The board model and the driver each know
// the layouts and the inversion; this is where a disagreement between them
// would show, so every model of the families is tried, on both generations
// and on the modular board with modules fitted.
TEST(DigitalIo, AnInputThatIsOnReadsOneOnEveryBoard) {
    std::vector<boards::BoardConfig> configs;
    for (uint16_t model : boards::KnownModels()) {
        configs.push_back(Board(model));
        boards::BoardConfig older = Board(model);
        older.revision = 0x0F;
        older.eeprom[50] = 0xFFFF;  // and no generation mark: the older board
        configs.push_back(older);
    }
    boards::BoardConfig fitted = Board(0xB434);
    fitted.modules = {std::optional<uint8_t>{0x21}, std::optional<uint8_t>{0x50}};
    configs.push_back(fitted);

    size_t tried = 0;
    for (const boards::BoardConfig& base : configs) {
        SCOPED_TRACE(testing::Message() << std::hex << "model 0x" << base.model << (base.revision ? " older generation" : ""));
        uint8_t count = 0;
        {
            rig::Rig probe({base});
            Loaded board(base.model);
            ASSERT_TRUE(board.Valid());
            QEDA_DevInfo info{};
            QEDA_GetDevInfo(board.Get(), &info);
            count = info.DigitalInputs;
        }
        if (count == 0) continue;
        ++tried;
        // The first and the last line on, the ones beside them off.
        const unsigned last = count - 1u;
        boards::BoardConfig config = base;
        config.inputs = {0, last};
        rig::Rig machine({config});
        Loaded board(config.model);
        ASSERT_TRUE(board.Valid());
        EXPECT_EQ(QEDA_DI_GetOne(board.Get(), 0), 1) << "line 0";
        EXPECT_EQ(QEDA_DI_GetOne(board.Get(), static_cast<int32_t>(last)), 1) << "line " << last;
        if (count > 2) {
            EXPECT_EQ(QEDA_DI_GetOne(board.Get(), 1), 0) << "line 1";
            EXPECT_EQ(QEDA_DI_GetOne(board.Get(), static_cast<int32_t>(last - 1)), 0) << "line " << last - 1;
        }
    }
    EXPECT_GT(tried, 4u) << "the table lost its boards with inputs";
}

TEST(DigitalIo, UsageIsSetAndReported) {
    // Two 8-line ports whose directions the usage sets.
    rig::Rig machine({Board(0xB301)});
    Loaded board(0xB301);
    ASSERT_TRUE(board.Valid());
    EXPECT_EQ(QEDA_DIO_SetUsage(board.Get(), 1), 1);
    EXPECT_EQ(QEDA_DIO_GetUsage(board.Get()), 1);
    EXPECT_EQ(QEDA_DIO_SetUsage(board.Get(), 2), 1);
    EXPECT_EQ(QEDA_DIO_GetUsage(board.Get()), 2);
}

}  // namespace
}  // namespace systest
