// Counters, frequency counter, encoders, pulse generator and the ten-counter
// board through the exports, on racks whose counting inputs carry signals
// and whose pulse outputs are wired to other boards: counts come from those
// signals over virtual time, and commands that a board does not have leave
// its registers alone.
#include "system_fixture.h"

#include <boards/counter_8254.h>

#include <rack.h>

#include <cmath>
#include <limits>
#include <string>

namespace systest {
namespace {

using boards::Direction;

// Virtual time is counted in nanoseconds, so these constants turn StepBy arguments into readable
// spans: 200 * kMs is 200,000,000 ns, in which a 10 kHz input gives 2000 edges.
constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;

// One logged register write. Member order matters, because the expected lists are
// brace-initialised as window, offset, value. The defaulted comparison lets whole vectors be
// checked at once, so a missing, extra or reordered write fails the test.
struct Cycle {
    unsigned window;
    uint32_t offset;
    uint32_t value;
    bool operator==(const Cycle&) const = default;
};
// Lets gtest print a mismatch in readable form. std::hex stays set on a stream, so the window is
// printed before it and std::dec is put back at the end; otherwise later numbers in the same
// message would come out in hex.
std::ostream& operator<<(std::ostream& os, const Cycle& c) {
    return os << "window " << c.window << " + 0x" << std::hex << c.offset << " = 0x" << c.value << std::dec;
}

// Keeps the order of the log and drops the reads, so a sequence can be compared exactly even if
// the driver also reads registers. The log grows until ClearAccessLog, so tests clear it just
// before the call they examine.
std::vector<Cycle> Writes(boards::Board& b) {
    std::vector<Cycle> out;
    boards::AccessFilter f;
    f.dir = Direction::Write;
    for (const auto& a : b.AccessLog(f)) out.push_back({a.window, a.offset, a.value});
    return out;
}
// Counts reads as well as writes. The tests for absent functions use this rather than Writes, so
// that even a stray read of another function's register fails them.
size_t Accesses(boards::Board& b) { return b.AccessLog().size(); }

// ---- 8254-type counters ---------------------------------------------------------------

TEST(ChipCounters, LoadedCountReadsBackThenCountsDownAtItsClock) {
    // The rig is declared before the board handle because locals are destroyed in reverse order:
    // the handle goes first, while the machine it belongs to still exists.
    rig::Rig machine(Rack("[[board]]\nmodel = 0xC501\ncounter_inputs = { 4 = 10000.0 }\n"));
    Loaded board(0xC501);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    hw.ClearAccessLog();

    // Arguments are counter, read/write mode, mode, BCD and count. Counter 4 is counter 1 of chip
    // 1, so its control register is 0x1C and its data register 0x14. The word is 1 << 6 | 3 << 4 |
    // 2 << 1 = 0x74, and the count follows low byte first: 0x34, then 0x12.
    EXPECT_EQ(QEDA_SetCounter(board.Get(), 4, 3, 2, 0, 0x1234), 1);
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x1C, 0x74}, {4, 0x14, 0x34}, {4, 0x14, 0x12}}));
    hw.ClearAccessLog();
    EXPECT_EQ(QEDA_ReadCount(board.Get(), 4), 0x1234);
    // The latch word is the stored control word with its read/write bits cleared: 0x74 without
    // 0x30 is 0x44.
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x1C, 0x44}}));  // the latch command

    // Mode 0 counts down through zero: 2000 edges in 200 ms, the first loads.
    QEDA_SetCounter(board.Get(), 4, 3, 0, 0, 0x1234);
    machine.StepBy(200 * kMs);
    EXPECT_EQ(QEDA_ReadCount(board.Get(), 4), 0x1234 - 1999);
    // 350 reloads with the stored word.
    hw.ClearAccessLog();
    EXPECT_EQ(QEDA_LoadCount(board.Get(), 4, 0xFFFF), 1);
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x1C, 0x70}, {4, 0x14, 0xFF}, {4, 0x14, 0xFF}}));
    // 10 ms at 10 kHz is 100 edges. The first of them loads the count, which leaves 99 decrements.
    machine.StepBy(10 * kMs);
    EXPECT_EQ(QEDA_ReadCount(board.Get(), 4), 0xFFFF - 99);

    // A counter never programmed is latched with its default word.
    hw.ClearAccessLog();
    // Counter 7 is counter 1 of chip 2, so its control register is 2 * 0x10 + 0x0C = 0x2C. With
    // nothing stored for it, the latch word carries just the select bits, 1 << 6 = 0x40.
    QEDA_ReadCount(board.Get(), 7);
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x2C, 0x40}}));
}

TEST(ChipCounters, FieldsAreMaskedSoNoOtherCounterIsReprogrammed) {
    // On an RK analog board counters 1 and 2 of chip 0 are the scan pacer.
    rig::Rig machine({Board(0xC101)});
    Loaded board(0xC101);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    auto* chip = hw.FindPart<boards::Counter8254>(0);
    ASSERT_NE(chip, nullptr);
    // Taken before the call under test, so the later comparison shows that counter 1 still has the
    // word it was given at start-up.
    const auto pacerWord = chip->ControlWord(1);
    hw.ClearAccessLog();
    // Read/write mode 7 would spill into the select bits (counter 1), mode
    // 0xF and BCD 3 into the read/write mode and the mode.
    QEDA_SetCounter(board.Get(), 0, 7, 0xF, 3, 5);
    // Each field is cut to its width before it is shifted: 7 & 3 gives 0x30, 0xF & 7 gives 0x0E
    // and 3 & 1 gives 0x01, together 0x3F with select 0. Unmasked, 7 << 4 would be 0x70, whose bit
    // 6 selects counter 1.
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x0C, 0x3F}, {4, 0x00, 0x05}, {4, 0x00, 0x00}}));
    EXPECT_EQ(chip->ControlWord(1), pacerWord);
    EXPECT_EQ(chip->ControlWord(0), 0x3F);
}

TEST(ChipCounters, BoardsWithoutTheCounterAreLeftAlone) {
    struct Case {
        uint16_t model;
        int32_t counter;
    };
    // 0xC401's window 4 + 0x0 is its digital usage register; 0xC101 has one
    // chip; 0xC501's counters end at 9.
    const Case cases[] = {{0xC401, 0}, {0xC301, 1}, {0xB101, 0}, {0xC101, 3}, {0xC501, 10}, {0xC501, -1}};
    // The counters chosen sit at the edges: 3 is the first past the single chip of 0xC101, while
    // 10 and -1 lie on either side of the range of 0xC501.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.model << std::dec << " counter " << c.counter);
        rig::Rig machine({Board(c.model)});
        Loaded board(c.model);
        ASSERT_TRUE(board.Valid());
        boards::Board& hw = *machine.BoardAt(0);
        hw.ClearAccessLog();
        // The setters return 1 even when the counter does not exist, so their result says nothing
        // about the hardware. The empty access log is the real check here.
        EXPECT_EQ(QEDA_SetCounter(board.Get(), c.counter, 3, 0, 0, 0x1234), 1);
        EXPECT_EQ(QEDA_LoadCount(board.Get(), c.counter, 0x1234), 1);
        EXPECT_EQ(QEDA_ReadCount(board.Get(), c.counter), 0);
        EXPECT_EQ(Accesses(hw), 0u);
    }
}

// ---- 32-bit counters and frequency counter --------------------------------------------

TEST(LvCounters, ThirtyTwoBitCountersPassSixteenBitsAndClear) {
    rig::Rig machine(Rack(R"(
[[board]]
model = 0xB101
counter_inputs = { 1 = 200000.0 }

[[board]]
model = 0xB209
counter_inputs = { 0 = 200000.0 }
)"));
    Loaded board(0xB101);
    Loaded other(0xB209);
    ASSERT_TRUE(board.Valid() && other.Valid());
    // Drops what start-up wrote to the second board, so that the final check sees just the refused
    // calls.
    machine.BoardAt(1)->ClearAccessLog();
    EXPECT_EQ(QEDA_ClearCounter32(board.Get(), 1), 1);
    // 200 kHz for 500 ms is 100000 edges, chosen to pass 65535: a count kept in 16 bits would read
    // 34464.
    machine.StepBy(500 * kMs);
    EXPECT_EQ(QEDA_ReadCounter32(board.Get(), 1), 100000u);
    EXPECT_EQ(QEDA_ReadCounter32(board.Get(), 0), 0u);
    EXPECT_EQ(QEDA_ClearCounter32(board.Get(), 1), 1);
    machine.StepBy(1 * kMs);
    EXPECT_EQ(QEDA_ReadCounter32(board.Get(), 1), 200u);
    // Counter 2 does not exist (-150); 0xB209 has no such counters (-200).
    EXPECT_EQ(QEDA_ClearCounter32(board.Get(), 2), 0);
    // Unlike the 8254 setters, this call reports a missing counter by returning 0.
    EXPECT_EQ(QEDA_ClearCounter32(other.Get(), 0), 0);
    EXPECT_EQ(QEDA_ReadCounter32(other.Get(), 0), 0u);
    EXPECT_EQ(Writes(*machine.BoardAt(1)).size(), 0u);
}

TEST(LvCounters, FrequencyCounterMeasuresWithinItsGateResolution) {
    rig::Rig machine(Rack("[[board]]\nmodel = 0xB201\nfrequency_inputs = { 0 = 1000000.0, 1 = 40000.0 }\n"));
    Loaded board(0xB201);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    // Gate code 0 is open for 5461 us, so 6 ms is enough to complete one window. At 1 MHz that
    // window holds about 5461 counts, and one count more or less shifts the frequency by 1e6 /
    // 5461, about 183 Hz.
    machine.StepBy(6 * kMs);
    EXPECT_EQ(QEDA_FC_GateTime(board.Get(), 0), 5461u);
    EXPECT_NEAR(QEDA_FC_ReadCount(board.Get(), 0), 5461, 1);
    EXPECT_NEAR(QEDA_FC_ReadFreq(board.Get(), 0), 1000000, 1e6 / 5461 + 1);

    // Channel 1 at gate code 3: windows restart, one resolution step is
    // 1e6 / 349525 Hz.
    EXPECT_EQ(QEDA_FC_SelectGate(board.Get(), 1, 3), 1);
    EXPECT_EQ(QEDA_FC_GateTime(board.Get(), 1), 349525u);
    // A frequency comes from a completed window. Selecting the gate restarted the window and no
    // time has been stepped since, so the reading is 0 rather than a value from the old gate.
    EXPECT_EQ(QEDA_FC_ReadFreq(board.Get(), 1), 0u);
    // Just longer than the 349.525 ms gate. 40 kHz gives about 13981 counts in it, with one count
    // worth 2.86 Hz, hence the tolerance of 3.
    machine.StepBy(350 * kMs);
    EXPECT_NEAR(QEDA_FC_ReadFreq(board.Get(), 1), 40000.0, 3.0);

    // The frequency uses a wide intermediate: 4295 counts and 65535 counts.
    hw.ScriptReads(4, 0x10, {4295, 65535});
    // 4295 * 1,000,000 is the first such product above 2^32. Divided by 5461 it gives 786485.99,
    // truncated to 786485; a product wrapped to 32 bits would give 5.
    EXPECT_EQ(QEDA_FC_ReadFreq(board.Get(), 0), 786485u);
    EXPECT_EQ(QEDA_FC_ReadFreq(board.Get(), 0), 12000549u);
}

TEST(LvCounters, GateCodesStayInTheirChannelAndTheirRange) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    const QEDA_HANDLE h = board.Get();
    hw.ClearAccessLog();
    QEDA_FC_SelectGate(h, 0, 1);
    QEDA_FC_SelectGate(h, 1, 2);
    // Both channels share this register with two bits each. Channel 1's code 2 is written as 2 <<
    // 2 = 8 together with channel 0's code 1, giving 9, so the second write must carry the first
    // code along.
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x10, 0x1}, {4, 0x10, 0x9}}));
    EXPECT_EQ(QEDA_FC_GateTime(h, 1), 87381u);
    EXPECT_EQ(QEDA_FC_GateTime(h, 0), 21845u);
    // A code above 3 would set channel 1's bits from channel 0; channel 2
    // has no gate: both are ignored.
    hw.ClearAccessLog();
    // Code 4 is bit 2, which is the low bit of channel 1's field. The gate times read below
    // confirm that both earlier codes survive.
    QEDA_FC_SelectGate(h, 0, 4);
    QEDA_FC_SelectGate(h, 2, 1);
    EXPECT_EQ(Writes(hw).size(), 0u);
    EXPECT_EQ(QEDA_FC_GateTime(h, 1), 87381u);
    EXPECT_EQ(QEDA_FC_GateTime(h, 0), 21845u);
    EXPECT_EQ(QEDA_FC_ReadCount(h, 2), 0u);
    EXPECT_EQ(QEDA_FC_GateTime(h, 2), 0u);
}

TEST(LvCounters, BoardsWithoutAFrequencyCounterAreLeftAlone) {
    // 0xB301's window 4 + 0x10 is its waveform clock; the others have no block.
    for (const uint16_t model : {uint16_t{0xB301}, uint16_t{0xB203}, uint16_t{0xC101}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << model);
        rig::Rig machine({Board(model)});
        Loaded board(model);
        ASSERT_TRUE(board.Valid());
        boards::Board& hw = *machine.BoardAt(0);
        hw.ClearAccessLog();
        EXPECT_EQ(QEDA_FC_SelectGate(board.Get(), 0, 2), 1);
        EXPECT_EQ(QEDA_FC_ReadCount(board.Get(), 0), 0u);
        EXPECT_EQ(QEDA_FC_ReadFreq(board.Get(), 1), 0u);
        EXPECT_EQ(QEDA_FC_GateTime(board.Get(), 0), 0u);
        EXPECT_EQ(Accesses(hw), 0u);
    }
}

// ---- Encoders -----------------------------------------------------------------------------

TEST(Encoders, LoadsReadBackAcrossTheRangeAndCountAtTheirRates) {
    rig::Rig machine(Rack(R"(
[[board]]
model = 0xB501
encoders = { 0 = { rate = 2000.0 }, 1 = { rate = -500.0, index_every = 125, start = 50 }, 4 = { rate = 100.0 } }
)"));
    Loaded board(0xB501);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    const QEDA_HANDLE h = board.Get();
    // The ends are those of a signed 24-bit position, and -1 shows that the sign is extended on
    // reading. Channel 2 has no signal in the rack, so nothing moves between load and read.
    for (const int32_t p : {-1, 8388607, -8388608, 0}) {
        EXPECT_EQ(QEDA_ENC_Load(h, 2, p), 1);
        EXPECT_EQ(QEDA_ENC_Read(h, 2), p);
    }
    EXPECT_EQ(QEDA_ENC_Load(h, 0, 1000), 1);
    EXPECT_EQ(QEDA_ENC_Reset(h, 1), 1);
    EXPECT_EQ(QEDA_ENC_ResetZ(h, 1), 1);
    // Channel 4 is neither loaded nor reset, so its movement is measured as a difference: 100
    // counts/s for 500 ms is 50.
    const int32_t fifth = QEDA_ENC_Read(h, 4);
    machine.StepBy(500 * kMs);
    // The loaded 1000 plus 2000 counts/s for half a second. Channel 1 below ends near -250,
    // counted from its reset and not from its start of 50.
    EXPECT_NEAR(QEDA_ENC_Read(h, 0), 2000, 1);
    EXPECT_NEAR(QEDA_ENC_Read(h, 1), -250, 1);
    EXPECT_NEAR(QEDA_ENC_Read(h, 4) - fifth, 50, 1);
    // An index pulse every 125 counts: 250 counts down pass two.
    EXPECT_EQ(QEDA_ENC_ReadZ(h, 1), -2);
    EXPECT_EQ(QEDA_ENC_LoadZ(h, 1, -5), 1);
    EXPECT_EQ(QEDA_ENC_ReadZ(h, 1), -5);
    // The index counter takes its value in 15 bits: 0x8000 - 5 = 0x7FFB. Reading back -5 therefore
    // depends on sign extension from bit 14.
    EXPECT_EQ(hw.WrittenValues(4, 0x34).back(), 0x7FFBu);
    EXPECT_EQ(QEDA_ENC_ResetZ(h, 1), 1);
    EXPECT_EQ(QEDA_ENC_ReadZ(h, 1), 0);
}

TEST(Encoders, ResetKeepsTheOptionAndConfigKeepsTheModeInItsField) {
    rig::Rig machine({Board(0xB501)});
    Loaded board(0xB501);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    const QEDA_HANDLE h = board.Get();
    hw.ClearAccessLog();
    // Mode 7 would reach channel 2's field; option 3 the next nibble.
    EXPECT_EQ(QEDA_ENC_Config(h, 1, 7, 3), 1);
    // Each channel's mode sits in its own nibble, shifted up by two. Mode 7 is cut to 3, so
    // channel 1's nibble becomes 3 << 2 = 0xC and the other nibbles stay at 4.
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{2, 0x20, 0x44C4}, {2, 0x24, 0x0C}}));
    hw.ClearAccessLog();
    QEDA_ENC_Reset(h, 1);
    // The reset moves channel 1's nibble through 2 and A, writing the position in between, and
    // ends on C, the mode set by ENC_Config. Offset 0x24 is absent from the list: the option word
    // is not touched.
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{2, 0x20, 0x4424},
                                              {3, 0x28, 0x0},
                                              {3, 0x2C, 0x80},
                                              {2, 0x20, 0x44A4},
                                              {2, 0x20, 0x44C4}}));
}

TEST(EncodersAndPulses, OtherBoardsAndChannelsAreLeftAlone) {
    // 0xB301's window 2 + 0x20 and window 3 + 0x20 hold its range word and
    // calibration potentiometers.
    for (const uint16_t model : {uint16_t{0xB301}, uint16_t{0xB501}}) {
        SCOPED_TRACE(::testing::Message() << std::hex << model);
        rig::Rig machine({Board(model)});
        Loaded board(model);
        ASSERT_TRUE(board.Valid());
        boards::Board& hw = *machine.BoardAt(0);
        const QEDA_HANDLE h = board.Get();
        // 5 is the first channel past the encoders of 0xB501. 0xB301 has no encoders, so channel 0
        // serves there.
        const int32_t channel = model == 0xB501 ? 5 : 0;
        hw.ClearAccessLog();
        QEDA_ENC_Config(h, channel, 1, 1);
        QEDA_ENC_Reset(h, channel);
        QEDA_ENC_Load(h, channel, 7);
        QEDA_ENC_ResetZ(h, channel);
        QEDA_ENC_LoadZ(h, channel, 7);
        EXPECT_EQ(QEDA_ENC_Read(h, channel), 0);
        EXPECT_EQ(QEDA_ENC_ReadZ(h, channel), 0);
        EXPECT_EQ(QEDA_PG_Start(h, channel == 5 ? 4 : 0, 1000.0, 10), 1000.0);  // 530 answers on any board
        QEDA_PG_ChangeFreq(h, channel == 5 ? 4 : 0, 500.0);
        QEDA_PG_Stop(h, channel == 5 ? 4 : 0);
        EXPECT_EQ(QEDA_PG_IsActive(h, channel == 5 ? 4 : 0), 0);
        EXPECT_EQ(Accesses(hw), 0u);
    }
}

// ---- Pulse generator -------------------------------------------------------------------------

TEST(PulseGenerator, DivisorsSplitInClosedFormAndTrainsAreClamped) {
    rig::Rig machine({Board(0xB501)});
    Loaded board(0xB501);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    const QEDA_HANDLE h = board.Get();
    struct Case {
        double hz;
        uint32_t main;
        uint32_t prescaler;
        double actual;
    };
    const Case cases[] = {
        {100.0, 0xFFFF3CB0, 0xFFFFFFFE, 100.0},                    // N 100000: f 2, g 50000
        {152.59, 0u - 65535, 0xFFFFFFFF, 10e6 / 65535},            // N 65535: f 1
        {10e6 / 65536, 0u - 32768, 0xFFFFFFFE, 10e6 / 65536},      // N 65536: f 2
        {3000.0, 0u - 3333, 0xFFFFFFFF, 10e6 / 3333},
        {1e-6, 0u - 65535, 0u - 65536, 10e6 / 4294967295.0},       // slowest: N 0xFFFFFFFF
        {20e6, 0u - 1, 0xFFFFFFFF, 10e6},                          // above the clock: N 1
    };
    // Registers hold negated divisors of a 10 MHz clock. The rows fit f = N / 65536 + 1 and g = N
    // / f in integer division: N 100000 gives f 2 and g 50000, so 0 - 50000 = 0xFFFF3CB0 and 0 - 2
    // = 0xFFFFFFFE.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        hw.ClearAccessLog();
        // A pulse count of 0 asks for no finite train. The result is the frequency actually
        // reached, which differs from the request when the divisor is rounded: 3000 Hz gives N
        // 3333 and about 3000.3 Hz.
        EXPECT_DOUBLE_EQ(QEDA_PG_Start(h, 1, c.hz, 0), c.actual);
        EXPECT_EQ(hw.WrittenValues(4, 0x08), (std::vector<uint32_t>{c.main}));
        EXPECT_EQ(hw.WrittenValues(4, 0x0C), (std::vector<uint32_t>{c.prescaler}));
        EXPECT_EQ(hw.WrittenValues(2, 0x28), (std::vector<uint32_t>{0x10, 0x20, 0x40}));
        EXPECT_EQ(QEDA_PG_IsActive(h, 1), 1);
    }
    // A pulse count the register cannot hold is clamped to 65533.
    hw.ClearAccessLog();
    QEDA_PG_Start(h, 1, 1000.0, 65535);
    EXPECT_EQ(hw.WrittenValues(4, 0x24), (std::vector<uint32_t>{0x0001}));
    // The same three steps as for the unlimited output, with bit 0x80 added in each to mark a
    // finite train.
    EXPECT_EQ(hw.WrittenValues(2, 0x28), (std::vector<uint32_t>{0x90, 0xA0, 0xC0}));
    EXPECT_EQ(QEDA_PG_Stop(h, 1), 1);
    EXPECT_EQ(QEDA_PG_IsActive(h, 1), 0);

    // Frequencies that are not above 0 make no request.
    RequestLog log;
    // NaN is in the list because every ordered comparison with it is false: a guard written as hz
    // <= 0 would let it through, one written as !(hz > 0) does not.
    for (const double bad : {0.0, -5.0, std::nan("")}) {
        EXPECT_EQ(QEDA_PG_Start(h, 0, bad, 0), 0.0);
        EXPECT_EQ(QEDA_PG_ChangeFreq(h, 0, bad), 0.0);
    }
    EXPECT_TRUE(log.TakeCommands().empty());
}

TEST(PulseGenerator, FiniteTrainWiredToACounterBoardCountsExactlyAndKeepsItsTotal) {
    rig::Rig machine(Rack(R"(
[[board]]
model = 0xB501

[[board]]
model = 0xB502
counter_inputs = { 3 = { pulses = { slot = 0, channel = 0 } }, 4 = { pulses = { slot = 0, channel = 1 } } }
)"));
    Loaded pulses(0xB501);
    Loaded counters(0xB502);
    ASSERT_TRUE(pulses.Valid() && counters.Valid());
    const QEDA_HANDLE p = pulses.Get();
    const QEDA_HANDLE c = counters.Get();
    // Clock code -1 selects no internal clock, so the counter follows the pulses wired to its
    // input.
    EXPECT_EQ(QEDA_LV502_SetCounter(c, 3, 2, -1), 1);
    EXPECT_EQ(QEDA_LV502_SetCounter(c, 4, 2, -1), 1);
    // The mask has bits 3 and 4 set, one for each wired counter. Clearing comes before the trains
    // start, so the totals are exactly the pulses sent.
    QEDA_LV502_ClearMulti(c, 0x18);

    EXPECT_DOUBLE_EQ(QEDA_PG_Start(p, 0, 1000.0, 10), 1000.0);
    EXPECT_DOUBLE_EQ(QEDA_PG_Start(p, 1, 1000.0, 10), 1000.0);
    // Stops half a period past the fourth pulse, so the count of 4 does not hang on an edge
    // falling at the very instant of the reading.
    machine.StepBy(4 * kMs + 500 * kUs);
    EXPECT_EQ(QEDA_LV502_ReadNowCount(c, 3), 4u);
    EXPECT_EQ(QEDA_PG_IsActive(p, 0), 1);
    // Channel 1 slows down to 100 Hz half-way: the remaining 6 take 60 ms.
    EXPECT_DOUBLE_EQ(QEDA_PG_ChangeFreq(p, 1, 100.0), 100.0);
    // Enough for channel 0's last 6 pulses at 1 ms each, but for just 5 of channel 1's at 10 ms
    // each: 4 + 5 = 9, with one still due.
    machine.StepBy(50 * kMs);
    EXPECT_EQ(QEDA_LV502_ReadNowCount(c, 3), 10u);
    EXPECT_EQ(QEDA_PG_IsActive(p, 0), 0);
    EXPECT_EQ(QEDA_LV502_ReadNowCount(c, 4), 9u);
    EXPECT_EQ(QEDA_PG_IsActive(p, 1), 1);
    // Far longer than the one pulse left needs. Both totals stay at 10, so a finished train sends
    // nothing more.
    machine.StepBy(100 * kMs);
    EXPECT_EQ(QEDA_LV502_ReadNowCount(c, 3), 10u);
    EXPECT_EQ(QEDA_LV502_ReadNowCount(c, 4), 10u);
    EXPECT_EQ(QEDA_PG_IsActive(p, 1), 0);
}

// ---- Ten-counter board -------------------------------------------------------------------------

TEST(TenCounters, SetUpWritesTheImagesAndClocksCountFromTheTable) {
    rig::Rig machine({Board(0xB502)});
    Loaded board(0xB502);
    ASSERT_TRUE(board.Valid());
    boards::Board& hw = *machine.BoardAt(0);
    const QEDA_HANDLE h = board.Get();
    hw.ClearAccessLog();
    QEDA_LV502_SetCounter(h, 5, 1, 3);
    // Counter 5's flags are bit 5, 0x20, and its clock code is the second nibble of the register
    // for counters 4 to 7: 3 << 4 = 0x30.
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x08, 0x0}, {3, 0x00, 0x20}, {4, 0x10, 0x20}, {4, 0x18, 0x30}}));
    hw.ClearAccessLog();
    QEDA_LV502_SetCounter(h, 5, 7, 20);  // mode kept, code 15
    // Registers are written from images shared by several counters, so setting counter 6 repeats
    // counter 5's 0x20. With code -1 the write to 0x18 is left out.
    QEDA_LV502_SetCounter(h, 6, 2, -1);  // no internal clock, code nibble kept
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x08, 0x0},
                                              {3, 0x00, 0x20},
                                              {4, 0x10, 0x20},
                                              {4, 0x18, 0xF0},
                                              {4, 0x08, 0x0},
                                              {3, 0x00, 0x20},
                                              {4, 0x10, 0x20}}));
    // Counter 0 free-running on code 4: 5 MHz / 16.
    QEDA_LV502_SetCounter(h, 0, 2, 4);
    QEDA_LV502_Clear(h, 0);
    machine.StepBy(100 * kMs);
    // 5 MHz / 16 is 312500 Hz, or 31250 counts in 100 ms. The count of tolerance covers the phase
    // of the clock at the clear.
    EXPECT_NEAR(QEDA_LV502_ReadNowCount(h, 0), QEDA_LV502_GetClkFreq(4) / 10, 1);
    hw.ClearAccessLog();
    QEDA_LV502_ClearMulti(h, 0xFFFF);
    QEDA_LV502_Clear(h, 2);
    // The mask is cut to the ten counters, 0xFFFF to 0x3FF. A clear is a pulse: the bits are
    // written, then 0, so that counting can go on.
    EXPECT_EQ(Writes(hw), (std::vector<Cycle>{{4, 0x0C, 0x3FF}, {4, 0x0C, 0}, {4, 0x0C, 0x4}, {4, 0x0C, 0}}));
    EXPECT_LE(QEDA_LV502_ReadNowCount(h, 0), 1u);
}

TEST(TenCounters, GatesCopyTheOldCount) {
    // The gate rises every 10 ms from boot and stays high for 5 ms.
    rig::Rig machine(Rack(R"(
[[board]]
model = 0xB502
counter_inputs = { 1 = 1000000.0 }
gates = { 1 = { square = { frequency = 100.0 } } }
)"));
    Loaded board(0xB502);
    ASSERT_TRUE(board.Valid());
    const QEDA_HANDLE h = board.Get();
    QEDA_LV502_SetCounter(h, 1, 1, -1);  // restarted at each gate edge
    QEDA_LV502_Clear(h, 1);
    // Two rising edges after the clear, then 2 ms into the high half.
    const uint64_t t0 = machine.Clock().NowNs();
    // The next multiple of 10 ms strictly after t0: 3 ms gives 10 ms, and exactly 10 ms gives 20
    // ms. An edge at t0 itself is thus not taken for the first rise.
    const uint64_t firstRise = (t0 / (10 * kMs) + 1) * 10 * kMs;
    machine.StepBy(firstRise + 12 * kMs - t0);
    EXPECT_EQ(QEDA_LV502_GetGateState(h, 1), 1u);
    // The first rise ends a partial period that began at the clear; the second copies a whole one,
    // 10 ms at 1 MHz = 10000. The 2 ms since then are the 2000 of the running count.
    EXPECT_EQ(QEDA_LV502_ReadOldCount(h, 1), 10000u);
    EXPECT_EQ(QEDA_LV502_ReadNowCount(h, 1), 2000u);
}

TEST(TenCounters, OtherBoardsAndCountersAreLeftAlone) {
    struct Case {
        uint16_t model;
        int32_t counter;
    };
    // 0xB101's window 4 holds its scan clock; counter 12 would write past
    // the clock-code images.
    const Case cases[] = {{0xB101, 0}, {0xB502, 10}, {0xB502, 12}, {0xB502, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.model << std::dec << " counter " << c.counter);
        rig::Rig machine({Board(c.model)});
        Loaded board(c.model);
        ASSERT_TRUE(board.Valid());
        boards::Board& hw = *machine.BoardAt(0);
        hw.ClearAccessLog();
        EXPECT_EQ(QEDA_LV502_SetCounter(board.Get(), c.counter, 0, 3), 1);
        EXPECT_EQ(QEDA_LV502_Clear(board.Get(), c.counter), 1);
        EXPECT_EQ(QEDA_LV502_ReadNowCount(board.Get(), c.counter), 0u);
        EXPECT_EQ(QEDA_LV502_ReadOldCount(board.Get(), c.counter), 0u);
        EXPECT_EQ(QEDA_LV502_GetGateState(board.Get(), c.counter), 0u);
        // ClearMulti takes a mask, not a counter number. On 0xB502 mask 1 is a valid request for
        // counter 0 and would reach the registers, so it is tried on the other board alone.
        if (c.model != 0xB502) {
            EXPECT_EQ(QEDA_LV502_ClearMulti(board.Get(), 1), 1);
        }
        EXPECT_EQ(Accesses(hw), 0u);
    }
}

// ---- The library side ---------------------------------------------------------------------------

TEST(CountingLibrary, ClockTableAndReadersWithoutABoard) {
    // Codes outside 0 to 15 are clamped to the ends. The values are rounded table entries: code 7
    // is 39063 where 5 MHz / 128 is 39062.5, so computing them by division would fail these exact
    // comparisons.
    EXPECT_EQ(QEDA_LV502_GetClkFreq(-4), 5000000.0);
    EXPECT_EQ(QEDA_LV502_GetClkFreq(3), 625000.0);
    EXPECT_EQ(QEDA_LV502_GetClkFreq(7), 39063.0);
    EXPECT_EQ(QEDA_LV502_GetClkFreq(99), 152.59);

    rig::Rig machine({Board(0xB101)});
    const QEDA_HANDLE none = NoBoard();
    EXPECT_EQ(QEDA_ReadCount(none, 0), 0);
    EXPECT_EQ(QEDA_ReadCounter32(none, 0), 0u);
    EXPECT_EQ(QEDA_ClearCounter32(none, 0), 0);
    EXPECT_EQ(QEDA_FC_GateTime(none, 0), 0u);
    EXPECT_EQ(QEDA_LV502_ReadNowCount(none, 0), 0u);
    EXPECT_EQ(QEDA_LV502_ReadOldCount(none, 0), 0u);
    EXPECT_EQ(QEDA_LV502_GetGateState(none, 0), 0u);
    // Without a board the answer is 0, whereas a board lacking the pulse channel still answers
    // with a frequency.
    EXPECT_EQ(QEDA_PG_Start(none, 0, 1000.0, 0), 0.0);
    EXPECT_EQ(QEDA_PG_IsActive(none, 0), 0);

    // 16-bit arguments travel zero- or sign-extended.
    Loaded board(0xB101);
    // Created after the board is opened, so the requests of opening it are not among the two
    // expected below.
    RequestLog log;
    QEDA_LoadCount(board.Get(), 1, 0xFFFF);
    QEDA_ENC_LoadZ(board.Get(), 1, -1);
    const auto sent = log.Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Slot(2), 65535u);
    // The -1 is widened to 32 bits with its sign, and the upper half of the 64-bit slot stays
    // zero.
    EXPECT_EQ(sent[1].Slot(2), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace systest
