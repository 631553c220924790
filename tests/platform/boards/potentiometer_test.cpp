// Potentiometer ports: 10-bit words latched when select rises, one port per
// nibble, the other ports unaffected.
#include "serial_host.h"

#include <boards/board_factory.h>
#include <boards/potentiometer.h>

#include <gtest/gtest.h>

namespace boards {
namespace {

using test::SendPotWord;

// Sends serial words to PotentiometerPorts through ordinary board register writes, then checks the
// part's own records: the wiper values it holds, the loads it accepted and the words it rejected.
// SendPotWord addresses a port by its nibble in the register, while the part is asked by channel
// number. A word carries the wiper number in bit 8 above the eight value bits and goes out highest
// bit first, so wiper 1 with value 0x80 is sent as 0x180.
TEST(PotentiometerTest, GroupPortLatchesItsWordAndLeavesTheOthersAlone) {
    VirtualClock clock;
    auto board = MakeBoard({.model = 0xB104}, clock);
    auto* pots = board->FindPart<PotentiometerPorts>();
    ASSERT_NE(pots, nullptr);
    EXPECT_EQ(pots->Window(), kPotGroupWindow);
    EXPECT_EQ(pots->Offset(), kPotGroupOffset);

    SendPotWord(*board, kPotGroupWindow, kPotGroupOffset, 2, 1, 0x80);
    SendPotWord(*board, kPotGroupWindow, kPotGroupOffset, 0, 0, 0x3C);
    EXPECT_EQ(pots->Wiper(2, 1), 0x80);
    EXPECT_EQ(pots->Wiper(0, 0), 0x3C);
    for (unsigned port : {1u, 3u}) {
        for (unsigned wiper : {0u, 1u}) {
            EXPECT_EQ(pots->Wiper(port, wiper), PotentiometerPorts::kPowerOnWiper);
        }
    }
    const auto loads = pots->Loads();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].port, 2u);
    EXPECT_EQ(loads[0].wiper, 1u);
    EXPECT_TRUE(pots->MalformedWords().empty());

    // Nibbles 0, 1 and 3 stay at 0xF for the whole of a word on nibble 2.
    board->ClearAccessLog();
    SendPotWord(*board, kPotGroupWindow, kPotGroupOffset, 2, 1, 0x80);
    // The mask 0xF0FF leaves out bits 8 to 11, the nibble of port 2, so every other line must read
    // high in each value written.
    for (uint32_t v : board->WrittenValues(kPotGroupWindow, kPotGroupOffset)) {
        EXPECT_EQ(v & 0xF0FF, 0xF0FFu);
    }
}

TEST(PotentiometerTest, WordsOfTheWrongLengthAreDroppedAndRecorded) {
    VirtualClock clock;
    auto board = MakeBoard({.model = 0xB104}, clock);
    auto* pots = board->FindPart<PotentiometerPorts>();
    // One bit short and one bit over the ten of a full word. Each call raises select once at its
    // end, so each leaves one malformed record and the wiper keeps its power-on value.
    for (unsigned bits : {9u, 11u}) {
        SendPotWord(*board, kPotGroupWindow, kPotGroupOffset, 1, 0, 0x11, bits);
    }
    EXPECT_EQ(pots->Wiper(1, 0), PotentiometerPorts::kPowerOnWiper);
    const auto bad = pots->MalformedWords();
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0].bits, 9u);
    EXPECT_EQ(bad[1].bits, 11u);
    EXPECT_EQ(bad[1].port, 1u);
}

// The calibration ports number channels 0-3 on the first register and 4-7
// on the second.
TEST(PotentiometerTest, CalibrationPortsServeEightChannels) {
    VirtualClock clock;
    auto board = MakeBoard({.model = 0xB301}, clock);
    auto* low = board->FindPart<PotentiometerPorts>(0);
    auto* high = board->FindPart<PotentiometerPorts>(1);
    ASSERT_NE(high, nullptr);
    EXPECT_TRUE(low->HasPort(3));
    EXPECT_TRUE(high->HasPort(7));
    EXPECT_FALSE(high->HasPort(3));

    SendPotWord(*board, kDaCalWindow, kDaCalLowOffset, 3, 0, 0x12);
    // The helper takes nibble 2 of the second register, but the part reports it as channel 4 + 2 =
    // 6.
    SendPotWord(*board, kDaCalWindow, kDaCalHighOffset, 2, 1, 0x34);  // channel 6
    EXPECT_EQ(low->Wiper(3, 0), 0x12);
    EXPECT_EQ(high->Wiper(6, 1), 0x34);
    EXPECT_EQ(high->Wiper(6, 0), PotentiometerPorts::kPowerOnWiper);
}

}  // namespace
}  // namespace boards
