// The command transport end to end: the packet a driver receives, and what
// opening, looking at and closing boards sends.
#include "system_fixture.h"

namespace systest {
namespace {

TEST(Transport, PacketArrivesWithWideSlotsByteForByte) {
    rig::Rig machine({Board(0xB402)});
    Loaded board(0xB402);
    ASSERT_TRUE(board.Valid());
    RequestLog log;
    QEDA_DO_PutAllEx(board.Get(), -1, 0x80000000);
    const std::vector<Request> sent = log.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ioControlCode, 0x222000u);
    EXPECT_EQ(sent[0].inputLength, 100u);
    EXPECT_EQ(sent[0].outputLength, 100u);
    std::array<uint8_t, 100> expected{};
    expected[0] = 212;
    expected[8] = expected[9] = expected[10] = expected[11] = 0xFF;  // -1, zero-extended
    expected[19] = 0x80;
    EXPECT_EQ(sent[0].packet, expected);
}

TEST(Transport, LoadingLooksAtBoardsAndKeepsOnlyTheOneAskedFor) {
    rig::Rig machine({Board(0xC401), Board(0xB434), Board(0xB101)});
    RequestLog log;
    {
        Loaded board(0xB101);
        ASSERT_TRUE(board.Valid());
        // Each board is identified; the kept one gets the event of the
        // interrupt thread. Boards looked at are only closed: no interrupt
        // stop is sent to them.
        const std::vector<Request> sent = log.Take();
        std::vector<int32_t> codes;
        for (const Request& r : sent) codes.push_back(r.Command());
        EXPECT_EQ(codes, (std::vector<int32_t>{qeda::kCmdGetDeviceId, qeda::kCmdReadEeprom,  // 0xC401
                                               qeda::kCmdGetDeviceId, qeda::kCmdCountDioModules,  // 0xB434
                                               qeda::kCmdGetDeviceId, qeda::kCmdIntRegisterEvent}));
        ASSERT_FALSE(sent.empty());
        EXPECT_NE(sent.back().Slot(1), 0u);  // the event handle
        const uint64_t event = sent.back().Slot(1);

        // Listing opens and closes every board the same way.
        QEDA_DevList list{};
        QEDA_GetAvailDevList(&list);
        EXPECT_EQ(list.Count, 3);
        EXPECT_EQ(log.TakeCommands(),
                  (std::vector<int32_t>{qeda::kCmdGetDeviceId, qeda::kCmdReadEeprom, qeda::kCmdGetDeviceId,
                                        qeda::kCmdCountDioModules, qeda::kCmdGetDeviceId}));

        // Unload stops the interrupt service of its board; a later load
        // hands the driver the same event again.
        board.Unload();
        EXPECT_EQ(log.TakeCommands(), std::vector<int32_t>{qeda::kCmdIntStop});
        Loaded again(0xB434);
        ASSERT_TRUE(again.Valid());
        const std::vector<Request> reload = log.Take();
        ASSERT_FALSE(reload.empty());
        EXPECT_EQ(reload.back().Command(), qeda::kCmdIntRegisterEvent);
        EXPECT_EQ(reload.back().Slot(1), event);
    }
}

}  // namespace
}  // namespace systest
