// The command transport end to end: the packet a driver receives, and what
// opening, looking at and closing boards sends.
#include "system_fixture.h"

#include <windows.h>

namespace systest {
namespace {

// What the library asks the system: a 32-bit process under WOW64 sees a
// 64-bit machine natively and is told it runs under WOW64; on a 32-bit
// system neither; a 64-bit process is never under WOW64.
TEST(Transport, TheSystemIsTheOneTheRackChose) {
    SYSTEM_INFO native{};
    GetNativeSystemInfo(&native);
    EXPECT_EQ(native.wProcessorArchitecture,
              OnThirtyTwoBitSystem() ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64);
    HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    BOOL wow64 = !(sizeof(void*) == 4 && !OnThirtyTwoBitSystem());
    ASSERT_TRUE(IsWow64Process(self, &wow64));
    EXPECT_EQ(wow64 != FALSE, sizeof(void*) == 4 && !OnThirtyTwoBitSystem());
    CloseHandle(self);
}

// A packet as the driver must receive it: 100 bytes, slot k at k times the
// driver's slot width, every other byte 0.
std::array<uint8_t, 100> Laid(std::initializer_list<uint64_t> slots) {
    std::array<uint8_t, 100> bytes{};
    size_t k = 0;
    for (const uint64_t v : slots) std::memcpy(bytes.data() + SlotBytes() * k++, &v, SlotBytes());
    return bytes;
}

// The 64-bit build and the 32-bit one under WOW64 send 8-byte slots, -1
// and addresses zero-extended; the 32-bit build on a 32-bit system sends
// 4-byte slots. Either way the driver reads what the caller meant.
TEST(Transport, PacketsArriveAtTheDriversSlotWidthByteForByte) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    ASSERT_TRUE(board.Valid());
    RequestLog log;

    // A value of -1 and one with the top bit set.
    QEDA_DO_PutAllEx(board.Get(), -1, 0x80000000);
    // The caller's own 16-bit field: exactly its 2 bytes are written.
    QEDA_DevInfo info;
    std::memset(&info, 0xAA, sizeof info);
    QEDA_GetDevInfo(board.Get(), &info);
    // -1 as a channel (ignored by the driver) and the library's result
    // address in one packet.
    QEDA_AD_GetDigit(board.Get(), -1);

    const std::vector<Request> sent = log.Take();
    ASSERT_EQ(sent.size(), 3u);
    for (const Request& r : sent) {
        EXPECT_EQ(r.ioControlCode, 0x222000u);
        EXPECT_EQ(r.inputLength, 100u);
        EXPECT_EQ(r.outputLength, 100u);
    }
    EXPECT_EQ(sent[0].packet, Laid({212, 0xFFFFFFFFu, 0x80000000u}));
    EXPECT_EQ(sent[1].packet, Laid({0, reinterpret_cast<uintptr_t>(&info.DeviceId)}));
    EXPECT_EQ(info.DeviceId, 0xB101);
    EXPECT_EQ(info.Reserved0[0], 0xAA);
    EXPECT_EQ(info.Reserved0[1], 0xAA);
    const uint64_t result = sent[2].Slot(2);
    EXPECT_TRUE(IsFullAddress(result)) << std::hex << result;
    EXPECT_EQ(sent[2].packet, Laid({20, 0xFFFFFFFFu, result}));
    if (SlotBytes() == 8) {
        // The high half of each value slot is 0, never a sign.
        EXPECT_EQ(sent[0].packet[12], 0);
        EXPECT_EQ(sent[2].packet[15], 0);
    }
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
