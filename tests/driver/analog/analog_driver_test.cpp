// The analog commands at the register level: range codes and their
// descriptions, the conversion sequences of both converter families with
// their waits, the coding of results, the bounded done poll, output writes
// and the 0xB301 range change with its calibration load, and that none of
// them touches a board without the function.
#include <boards/serial_eeprom.h>
#include <kernel/sim.h>

#include "../digital_io/dio_fixture.h"

namespace analogtest {
namespace {

using diotest::Addr;
using diotest::Cycle;
using diotest::DioBoard;
using diotest::kUntouched;
using diotest::Model;

// Checks the analog commands by what they leave behind in the board model: register writes, the
// timed access log, EEPROM instructions and device fields. Tables of cases name a board model and
// the expected outcome; a DioBoard is built for each row, so no state carries over between rows.
// Describe and Convert fill their outputs with a mark before sending, which turns a command that
// succeeds but stores nothing into nullopt.
constexpr unsigned kAdWindow = 1;

// In the rows expected below, inputs hold the code limits first and the range last; outputs hold
// them the other way round.
struct Description {
    int32_t a, b, c, d;
    bool operator==(const Description&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Description& d) {
    return os << "(" << d.a << ", " << d.b << ", " << d.c << ", " << d.d << ")";
}

// Command 15 or 225; nullopt when nothing was stored.
std::optional<Description> Describe(DioBoard& b, int32_t code, int32_t channel) {
    const auto u = static_cast<int32_t>(kUntouched);
    Description d{u, u, u, u};
    EXPECT_TRUE(b.Send(code, {static_cast<uint32_t>(channel), Addr(&d.a), Addr(&d.b), Addr(&d.c), Addr(&d.d)}));
    // Only four untouched marks count as nothing stored, so a partly filled answer still reaches
    // the caller's comparison.
    if (d == Description{u, u, u, u}) return std::nullopt;
    return d;
}

void SetAdRange(DioBoard& b, int32_t channel, int32_t low, int32_t high) {
    b.Command(qeda::kCmdAdSetRange, {static_cast<uint32_t>(channel), static_cast<uint32_t>(low), static_cast<uint32_t>(high)});
}

// Command 20: the 16-bit result, nullopt when nothing was stored; `ok` is
// whether the request succeeded.
std::optional<uint16_t> Convert(DioBoard& b, uint32_t channel, bool* ok = nullptr) {
    // A real result equal to this mark would count as missing, so scripted reads must avoid it.
    uint16_t result = 0xA5A5;
    const bool sent = b.Send(qeda::kCmdAdReadSample, {channel, Addr(&result)});
    if (ok != nullptr) *ok = sent;
    else EXPECT_TRUE(sent);
    return result == 0xA5A5 ? std::nullopt : std::optional<uint16_t>(result);
}

std::vector<boards::Access> Log(DioBoard& b) { return b.Hw().AccessLog(); }

uint64_t TimeOf(const std::vector<boards::Access>& log, boards::Direction dir, unsigned window, uint32_t offset) {
    for (const auto& a : log)
        if (a.dir == dir && a.window == window && a.offset == offset) return a.timeNs;
    ADD_FAILURE() << "no access to window " << window << " + 0x" << std::hex << offset;
    return 0;
}

// ---- Ranges ------------------------------------------------------------------------

TEST(AdRange, DescriptionsFollowTheCodeTheLimitsChoose) {
    struct Case {
        uint16_t model;
        int32_t channel;
        std::optional<std::pair<int32_t, int32_t>> limits;  // none: the start-up range
        uint8_t code;
        Description expected;
    };
    // The low two bits of the code are the gain, chosen by the high limit: 10 gives 0, 5 gives 1,
    // 2 gives 2 and the other values here 3. On the 0xB boards a negative low limit adds 4, so -5
    // to 5 gives 1 + 4 = 5 and 0 to 5 gives 1. The 0xC boards never get the 4: -2 to 2 gives 2
    // there, but 6 on 0xB203.
    const Case cases[] = {
        {0xB101, 3, std::nullopt, 4, {0, 4095, -10, 10}},
        {0xB101, 3, {{0, 5}}, 1, {0, 4095, 0, 5}},
        {0xB101, 0, {{-10, 10}}, 4, {0, 4095, -10, 10}},
        {0xB101, 31, {{-1, 1}}, 7, {0, 4095, -1, 1}},       // 1.25 truncated: gain 3
        {0xB102, 2, {{-10, 7}}, 7, {0, 4095, -1, 1}},       // any other high limit: gain 3
        {0xB104, 1, std::nullopt, 4, {0, 16383, -10, 10}},
        {0xB201, 0, {{0, 10}}, 0, {-32768, 32767, 0, 10}},
        {0xB209, 0, {{-5, 5}}, 5, {-32768, 32767, -5, 5}},
        {0xB203, 9, {{-2, 2}}, 6, {-32768, 32767, -25000, 25000}},
        {0xB203, 9, {{0, 1}}, 3, {-32768, 32767, -12500, 12500}},  // always bipolar
        {0xC101, 4, {{0, 5}}, 1, {0, 4095, -5, 5}},                // RK: no bipolar bit, still bipolar
        {0xC201, 4, {{-2, 2}}, 2, {0, 4095, -2, 2}},
    };
    for (const Case& c : cases) {
        DioBoard b(Model(c.model));
        if (c.limits) SetAdRange(b, c.channel, c.limits->first, c.limits->second);
        EXPECT_EQ(b.Device().m_AdRange[c.channel], c.code) << std::hex << c.model;
        EXPECT_EQ(Describe(b, qeda::kCmdAdGetRange, c.channel), c.expected) << std::hex << c.model;
        // Choosing a range writes no register; the code goes out with the next conversion, in the
        // select or control word.
        EXPECT_TRUE(b.Writes().empty());
    }
}

TEST(AdRange, ChannelsOutsideTheTableAndBoardsWithoutInputsAreLeftAlone) {
    {
        DioBoard b(Model(0xB101));
        const QedrixDevice& dev = b.Device();
        const uint8_t minver = dev.m_Minver;
        const uint8_t usage = dev.m_DioUsage;
        // Channel 31 is still accepted, so 32 is just past the end; -1 arrives as 0xFFFFFFFF. The
        // start-up code 4 must remain in every entry.
        for (int32_t channel : {-1, 32, 0x7FFF, 0xFFFF}) SetAdRange(b, channel, 0, 5);
        for (uint8_t code : dev.m_AdRange) EXPECT_EQ(code, 4);
        EXPECT_EQ(dev.m_Minver, minver);
        EXPECT_EQ(dev.m_DioUsage, usage);
        EXPECT_EQ(Describe(b, qeda::kCmdAdGetRange, 32), std::nullopt);
        EXPECT_EQ(Describe(b, qeda::kCmdAdGetRange, -1), std::nullopt);
    }
    DioBoard dio(Model(0xB402));
    EXPECT_EQ(Describe(dio, qeda::kCmdAdGetRange, 0), std::nullopt);
}

// ---- Conversions --------------------------------------------------------------------

TEST(AdConversion, LvSelectsWaitsStartsAndReadsTheMaskedResult) {
    struct Case {
        uint16_t model;
        uint32_t channel;
        std::pair<int32_t, int32_t> limits;
        uint32_t select;
    };
    // The select word is the channel with the range code above it: 3 | 4 << 4 is 0x43. On 0xB203
    // the code starts at bit 6, as channel 31 needs five bits: 31 | 5 << 6 is 0x15F.
    const Case cases[] = {
        {0xB101, 3, {-10, 10}, 3 | 4u << 4},
        {0xB201, 15, {0, 2}, 15 | 2u << 4},
        {0xB203, 31, {-5, 5}, 31 | 5u << 6},
    };
    for (const Case& c : cases) {
        DioBoard b(Model(c.model));
        SetAdRange(b, static_cast<int32_t>(c.channel), c.limits.first, c.limits.second);
        b.Mark();
        EXPECT_TRUE(Convert(b, c.channel));
        // The whole list is compared, so an extra write or another order fails too. The select
        // word has to go out before the write to 0x08 that starts the conversion.
        EXPECT_EQ(b.Writes(), (std::vector<Cycle>{{1, 0x04, 0}, {1, 0x1C, 1}, {1, 0x0C, c.select}, {1, 0x08, 0}}))
            << std::hex << c.model;
        const auto log = Log(b);
        const uint64_t selected = TimeOf(log, boards::Direction::Write, kAdWindow, 0x0C);
        const uint64_t started = TimeOf(log, boards::Direction::Write, kAdWindow, 0x08);
        const uint64_t read = TimeOf(log, boards::Direction::Read, kAdWindow, 0x00);
        // Virtual nanoseconds: at least 7 us from select to start, then 1 us from start to reading
        // the result.
        EXPECT_GE(started - selected, 7'000u);
        EXPECT_GE(read - started, 1'000u);
        EXPECT_EQ(log.back().offset, 0x00u);  // the result is the last access
    }
}

TEST(AdConversion, ResultsAreMaskedAndB104IsTurnedIntoOffsetBinary) {
    struct Case {
        uint16_t model;
        uint32_t raw;
        uint16_t stored;
    };
    // The raw value is cut to 12 bits on 0xB101, so 0xF123 gives 0x0123, and to 14 on 0xB104;
    // 0xB201 keeps all 16. On 0xB104 bit 0x2000 is then inverted: 0xE000 is cut to 0x2000 and
    // stored as 0, while 0 becomes 0x2000.
    const Case cases[] = {
        {0xB104, 0x2000, 0x0000}, {0xB104, 0x3FFF, 0x1FFF}, {0xB104, 0x0000, 0x2000},
        {0xB104, 0x1FFF, 0x3FFF}, {0xB104, 0xE000, 0x0000},  // sign-extended on the bus
        {0xB101, 0xF123, 0x0123}, {0xB201, 0x8001, 0x8001},
    };
    for (const Case& c : cases) {
        DioBoard b(Model(c.model));
        b.Hw().ScriptReads(kAdWindow, 0x00, {c.raw});
        EXPECT_EQ(Convert(b, 0), c.stored) << std::hex << c.model << " raw " << c.raw;
    }
}

TEST(AdConversion, RkReadsTheResultInTwoHalvesThroughTheControlWord) {
    DioBoard b(Model(0xC201));
    SetAdRange(b, 9, 0, 2);  // gain 2
    b.Mark();
    // The first read gives the upper eight bits, the second the lower four in its high nibble:
    // 0xAB << 4 | 0xC0 >> 4 is 0xABC.
    b.Hw().ScriptReads(kAdWindow, 0x00, {0xAB, 0xC0});
    EXPECT_EQ(Convert(b, 9), 0xABC);
    // 9 | 0x20 | 0x40 is 0x69; the last write adds 0x200, giving 0x269, to reach the second half.
    const uint32_t control = 9 | 2u << 4 | 1u << 6;
    EXPECT_EQ(b.Writes(), (std::vector<Cycle>{{1, 0x04, control}, {1, 0x08, 0}, {1, 0x04, control}, {1, 0x04, control | 0x200}}));
    const auto log = Log(b);
    // The control word is written three times and TimeOf takes the first, so this measures the
    // wait before the start.
    EXPECT_GE(TimeOf(log, boards::Direction::Write, kAdWindow, 0x08) - TimeOf(log, boards::Direction::Write, kAdWindow, 0x04),
              12'000u);
}

TEST(AdConversion, AConverterThatNeverFinishesFailsTheRequestAndStoresNothing) {
    for (uint16_t model : {0xB101, 0xC101}) {
        DioBoard b(Model(model));
        // A status that always reads 0 is never done, so the poll has to end by its own limit,
        // within 200 us of virtual time.
        b.Hw().ScriptReadAlways(kAdWindow, 0x04, 0);
        sim::ClearDebugOutput();
        const uint64_t before = b.Hw().Clock().NowNs();
        bool ok = true;
        EXPECT_EQ(Convert(b, 1, &ok), std::nullopt) << std::hex << model;
        EXPECT_FALSE(ok);
        EXPECT_LT(b.Hw().Clock().NowNs() - before, 200'000u);
        if (model == 0xB101) {
            EXPECT_NE(sim::DebugOutput().find("AD status : 0\n"), std::string::npos);
        }
        // The converter recovers: the next conversion is served.
        b.Hw().ClearScript(kAdWindow, 0x04);
        EXPECT_TRUE(Convert(b, 1));
    }
}

TEST(AdConversion, BoardsWithoutInputsAreNotTouched) {
    for (uint16_t model : {0xB402, 0xB301, 0xB434, 0xC401}) {
        DioBoard b(Model(model));
        const uint32_t shadow = b.Device().m_DoShadow[0];
        // Convert without `ok` also demands that the request succeeds, although nothing is stored.
        EXPECT_EQ(Convert(b, 0), std::nullopt) << std::hex << model;
        EXPECT_TRUE(Log(b).empty()) << std::hex << model;
        EXPECT_EQ(b.Device().m_DoShadow[0], shadow);
    }
    DioBoard b(Model(0xB101));
    EXPECT_EQ(Convert(b, 32), std::nullopt);
    EXPECT_TRUE(Log(b).empty());
}

// ---- Outputs -------------------------------------------------------------------------

TEST(DaWrite, DigitsReachTheBoardsCodeOnlyOnChannelsItHas) {
    struct Case {
        uint16_t model;
        uint32_t channel;
        uint32_t digit;
        std::vector<Cycle> writes;
    };
    // The offset is 4 times the channel: channel 5 goes to 0x14. On 0xB101, 0xB102 and 0xC301 bit
    // 0x800 of the digit is inverted, which makes it two's complement: 2048 gives 0, 0 gives 0x800
    // and 4095 gives 0x7FF. 0xB104 and 0xC302 take the digit unchanged. An empty list means no
    // write at all.
    const Case cases[] = {
        {0xB101, 0, 2048, {{2, 0x00, 0x000}}},
        {0xB101, 1, 0, {{2, 0x04, 0x800}}},
        {0xB102, 0, 4095, {{2, 0x00, 0x7FF}}},
        {0xC301, 5, 2047, {{2, 0x14, 0xFFF}}},
        {0xB104, 1, 2047, {{2, 0x04, 2047}}},   // as it is
        {0xC302, 7, 0x8000, {{3, 0x1C, 0x8000}}},
        {0xB104, 2, 100, {}},                   // window 2 + 0x08 is the potentiometer port
        {0xC301, 6, 100, {}},
        {0xB434, 0, 100, {}},                   // module outputs
        {0xB201, 0, 100, {}},
        {0xB301, 8, 100, {}},
    };
    for (const Case& c : cases) {
        DioBoard b(Model(c.model));
        b.Command(qeda::kCmdDaOut, {c.channel, c.digit});
        EXPECT_EQ(b.Writes(), c.writes) << std::hex << c.model << " channel " << c.channel;
    }
}

TEST(DaRange, B301SwitchesTheRangeWordThenLoadsTheCalibrationForIt) {
    struct Case {
        int32_t channel;
        int32_t high;
        uint32_t rangeWord;
        std::vector<uint16_t> eepromWords;
        Description described;
    };
    // Each channel has its own bit in the range word, clear for a high limit of 10 and set for the
    // others tried here, even 12 or 0: channel 3 gives 0x08, channel 6 gives 0x40. The EEPROM word
    // is 50 + channel for +-10 V and 58 + channel for +-5 V, so channel 3 reads 53 or 61.
    const Case cases[] = {
        {3, 10, 0x00, {53}, {-10, 10, 0, 65535}},
        {3, 5, 0x08, {61}, {-5, 5, 0, 65535}},
        {3, 12, 0x08, {61}, {-5, 5, 0, 65535}},
        {0, 0, 0x01, {58}, {-5, 5, 0, 65535}},
        {6, 5, 0x40, {}, {-5, 5, 0, 65535}},  // no +-5 V calibration on channels 6 and 7
        {7, 10, 0x00, {57}, {-10, 10, 0, 65535}},
    };
    for (const Case& c : cases) {
        DioBoard b(Model(0xB301));
        auto* eeprom = b.Hw().FindPart<boards::SerialEeprom>();
        // Drops earlier instructions, so the addresses collected below come from the range command
        // alone.
        eeprom->ClearInstructions();
        b.Command(qeda::kCmdDaSetRange, {static_cast<uint32_t>(c.channel), static_cast<uint32_t>(-c.high),
                                        static_cast<uint32_t>(c.high)});
        EXPECT_EQ(b.Hw().WrittenValues(2, 0x20), (std::vector<uint32_t>{c.rangeWord})) << c.channel << " " << c.high;
        std::vector<uint16_t> read;
        for (const auto& i : eeprom->Instructions()) read.push_back(i.address);
        EXPECT_EQ(read, c.eepromWords) << c.channel << " " << c.high;
        EXPECT_EQ(Describe(b, qeda::kCmdDaGetRange, c.channel), c.described);
    }
}

TEST(DaRange, OtherBoardsAndChannelsKeepTheirRange) {
    {
        DioBoard b301(Model(0xB301));
        // The outputs are 0 to 7, so 8 is the first channel refused.
        b301.Command(qeda::kCmdDaSetRange, {8, static_cast<uint32_t>(-5), 5});
        b301.Command(qeda::kCmdDaSetRange, {static_cast<uint32_t>(-1), static_cast<uint32_t>(-5), 5});
        EXPECT_TRUE(b301.Writes().empty());
        EXPECT_EQ(Describe(b301, qeda::kCmdDaGetRange, 8), std::nullopt);
    }
    {
        DioBoard c302(Model(0xC302));
        c302.Command(qeda::kCmdDaSetRange, {0, static_cast<uint32_t>(-5), 5});
        EXPECT_TRUE(c302.Writes().empty());
        // The +-5 V request leaves this board at +-10 V, with signed codes.
        EXPECT_EQ(Describe(c302, qeda::kCmdDaGetRange, 0), (Description{-10, 10, -32768, 32767}));
    }
    {
        DioBoard b101(Model(0xB101));
        // Outputs 0 and 1 exist, with codes of 12 bits; 2 is the first without a description.
        EXPECT_EQ(Describe(b101, qeda::kCmdDaGetRange, 1), (Description{-10, 10, 0, 4095}));
        EXPECT_EQ(Describe(b101, qeda::kCmdDaGetRange, 2), std::nullopt);
    }
    DioBoard b434(Model(0xB434));
    EXPECT_EQ(Describe(b434, qeda::kCmdDaGetRange, 0), std::nullopt);
}

}  // namespace
}  // namespace analogtest
