// The interrupt-channel commands of 0xB434 through the whole stack: the
// packets the library sends, the registers the driver touches (access log)
// and what the board model holds.
#include "../digital_io/dio_fixture.h"

#include <boards/int_channels.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace diotest {
namespace {

using boards::IntChannels;

constexpr unsigned kW = IntChannels::kWindow;

// An empty field means the driver stored nothing through that pointer, which differs from a stored
// 0.
struct Channel {
    std::optional<uint32_t> enable;
    std::optional<uint32_t> mode;
};

// Both variables start at kUntouched, and one that still holds it afterwards comes back as
// nullopt. A driver that stored exactly that value would look the same as one that stored nothing.
Channel GetChannel(DioBoard& b, uint32_t ch) {
    uint32_t enable = kUntouched;
    uint32_t mode = kUntouched;
    b.Command(qeda::kCmdIntGetChannel, {ch, Addr(&enable), Addr(&mode)});
    auto opt = [](uint32_t v) { return v == kUntouched ? std::nullopt : std::optional<uint32_t>(v); };
    return {opt(enable), opt(mode)};
}

void SetChannel(DioBoard& b, uint32_t ch, uint32_t enable, uint32_t mode) {
    b.Command(qeda::kCmdIntSetChannel, {ch, enable, mode});
}

TEST(IntChannelCommands, EveryModeReadsBackOnEveryRegisterHalf) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    // The condition registers hold two bits per channel, so channels 0-7 fill the low one and 8-15
    // the high one; 7 and 8 sit on either side of the split.
    for (uint32_t ch : {0u, 7u, 8u, 9u, 15u}) {
        for (uint32_t mode = 0; mode < 5; ++mode) {
            SCOPED_TRACE(testing::Message() << "channel " << ch << " mode " << mode);
            // The enable value follows the parity of the mode, so each channel is read back both
            // on and off.
            SetChannel(b, ch, mode % 2, mode);
            const Channel got = GetChannel(b, ch);
            EXPECT_EQ(got.enable, mode % 2);
            EXPECT_EQ(got.mode, mode);
        }
    }
    EXPECT_TRUE(b.TakeModelFaults().empty());
}

TEST(IntChannelCommands, ChannelNineFallingSetsItsBitsAndNoOthers) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    // Starting from all ones makes every cleared bit visible. Mode 2 must clear bit 9 of the type
    // register, giving 0xFDFF, and bit 3 of the condition register, giving 0xFFF7.
    b.Hw().SetLatch(kW, IntChannels::kType, 0xFFFF);
    b.Hw().SetLatch(kW, IntChannels::kCondHigh, 0xFFFF);
    SetChannel(b, 9, 1, 2);
    EXPECT_EQ(b.Hw().Latch(kW, IntChannels::kEnable), 1u << 9);
    EXPECT_EQ(b.Hw().Latch(kW, IntChannels::kType), 0xFFFFu & ~(1u << 9));
    // Channel 9 is bits 2 (low) and 3 (high) of the second condition register.
    EXPECT_EQ(b.Hw().Latch(kW, IntChannels::kCondHigh), 0xFFFFu & ~(1u << 3));

    b.Mark();
    SetChannel(b, 9, 0, 5);  // a mode outside 0-4 changes only the enable bit
    // Channel 9 was the only one enabled, so the register drops to 0. Comparing the whole list
    // also rules out a rewrite of type or condition with unchanged values.
    EXPECT_EQ(b.Writes(), (std::vector<Cycle>{{kW, IntChannels::kEnable, 0}}));
}

TEST(IntChannelCommands, EdgeTypeWithBothConditionBitsReadsAsMode0) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    // Two bits per channel put channel 4 at bits 8 and 9.
    b.Hw().SetLatch(kW, IntChannels::kCondLow, 3u << 8);  // channel 4: low and high set, type 0
    EXPECT_EQ(GetChannel(b, 4).mode, 0u);
}

// A channel outside 0-15 would shift past the registers: nothing is
// written and nothing stored.
TEST(IntChannelCommands, ChannelOutOfRangeTouchesNothing) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    // 16 is the first channel past the end. From 32 on, the shift count itself is out of range for
    // a 32-bit value, and some processors wrap it, so 32 could pass for channel 0.
    for (uint32_t ch : {16u, 31u, 32u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(ch);
        b.Mark();
        SetChannel(b, ch, 1, 1);
        const Channel got = GetChannel(b, ch);
        EXPECT_TRUE(b.Writes().empty());
        EXPECT_TRUE(b.Reads().empty());
        EXPECT_FALSE(got.enable);
        EXPECT_FALSE(got.mode);
    }
}

TEST(IntChannelCommands, FilterModeAndInterruptState) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    // 7 is cut to its low two bits and reads back as 3.
    for (uint32_t f : {2u, 1u, 7u, 0u}) {
        SCOPED_TRACE(f);
        b.Command(qeda::kCmdSetFilterMode, {f});
        EXPECT_EQ(b.Query(qeda::kCmdGetFilterMode), f & 3);
        EXPECT_EQ(b.Hw().Latch(kW, IntChannels::kControl) & 0x80, 0x80u);
    }
    // A nonzero start value shows that the 0 was really stored.
    uint8_t state = 0xA5;
    b.Command(qeda::kCmdIntGetState, {Addr(&state)});
    EXPECT_EQ(state, 0);
    // 0x90 differs from the earlier control value in bit 4, and that bit turns the reported state
    // to 1. The filter write below must then give 0x90 | 1.
    b.Hw().SetLatch(kW, IntChannels::kControl, 0x90);
    b.Command(qeda::kCmdIntGetState, {Addr(&state)});
    EXPECT_EQ(state, 1);
    b.Command(qeda::kCmdSetFilterMode, {1});
    EXPECT_EQ(b.Hw().Latch(kW, IntChannels::kControl), 0x91u) << "the enable bit is kept";
    EXPECT_TRUE(b.TakeModelFaults().empty());
}

TEST(IntChannelCommands, ClearWritesOneThenZeroAndClearsTheLatch) {
    DioBoard b(Modular(std::nullopt, std::nullopt));
    b.Hw().SetLatch(kW, IntChannels::kControl, 0x90);
    SetChannel(b, 2, 1, 4);  // low level: latches while line 2 is low
    // Without a pending latch here, the final check would pass even if the clear did nothing.
    ASSERT_TRUE(b.Hw().FindPart<IntChannels>()->Pending());
    // The line is still low, so an enabled channel could latch again right after the clear.
    SetChannel(b, 2, 0, 4);
    b.Mark();
    b.Command(qeda::kCmdIntClear, {});
    EXPECT_EQ(b.Writes(), (std::vector<Cycle>{{kW, IntChannels::kLatchClear, 1}, {kW, IntChannels::kLatchClear, 0}}));
    EXPECT_FALSE(b.Hw().FindPart<IntChannels>()->Pending());
}

// Window 1 + 0x10 to + 0x28 and window 2 + 0x10 are other functions'
// registers on every other board (0xB104's conversion start source is
// write-only): the channel, state, filter and module-code commands neither
// write nor read there, and store nothing.
TEST(IntChannelCommands, DoNothingOnOtherBoards) {
    for (uint16_t model : {0xB101, 0xB104, 0xB403, 0xC101, 0xC501}) {
        SCOPED_TRACE(model);
        DioBoard b(Model(model));
        b.Mark();
        b.Command(qeda::kCmdIntClear, {});
        SetChannel(b, 3, 1, 1);
        b.Command(qeda::kCmdSetFilterMode, {3});
        uint32_t enable = kUntouched, mode = kUntouched, filter = kUntouched;
        uint8_t state = 0xA5, code = 0xA5;
        b.Command(qeda::kCmdIntGetChannel, {3, Addr(&enable), Addr(&mode)});
        b.Command(qeda::kCmdIntGetState, {Addr(&state)});
        b.Command(qeda::kCmdGetFilterMode, {Addr(&filter)});
        b.Command(qeda::kCmdGetModuleCode, {0, Addr(&code)});
        EXPECT_EQ(enable, kUntouched);
        EXPECT_EQ(mode, kUntouched);
        EXPECT_EQ(filter, kUntouched);
        EXPECT_EQ(state, 0xA5);
        EXPECT_EQ(code, 0xA5);
        EXPECT_TRUE(b.Writes().empty());
        EXPECT_TRUE(b.Reads().empty());
        EXPECT_TRUE(b.TakeModelFaults().empty());
    }
}

TEST(IntChannelCommands, ModuleCodesOfBothSlots) {
    DioBoard b(Modular(0x20, 0x28));
    uint8_t code = 0xA5;
    b.Command(qeda::kCmdGetModuleCode, {0, Addr(&code)});
    EXPECT_EQ(code, 0x20);
    b.Command(qeda::kCmdGetModuleCode, {1, Addr(&code)});
    EXPECT_EQ(code, 0x28);
    // The variable still holds slot 1's code, so it is reset to show that slot 2, past the two
    // that exist, stores nothing.
    code = 0xA5;
    b.Command(qeda::kCmdGetModuleCode, {2, Addr(&code)});
    EXPECT_EQ(code, 0xA5);
    EXPECT_TRUE(b.TakeModelFaults().empty());
}

}  // namespace
}  // namespace diotest
