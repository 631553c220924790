// Continuous scan through the exports: boards sample the rack's signals at
// their conversion instants, the interrupt routine fills the ring, and the
// retrieval functions hand back rows in channel order.
#include <boards/adc_coding.h>
#include <boards/lv_scan.h>

#include <cstdio>
#include <string>

#include "system_fixture.h"

namespace systest {
namespace {

constexpr uint64_t kMs = 1'000'000;

// A rack of one board of `model`, with `keys` (rack-file lines) for it.
std::vector<boards::BoardConfig> OneBoard(uint16_t model, const std::string& keys) {
    char head[32];
    std::snprintf(head, sizeof head, "[[board]]\nmodel = 0x%04X\n", static_cast<unsigned>(model));
    return Rack(head + keys + "\n");
}

// Steps virtual time in small steps, letting the interrupt routine run
// after each.
void Advance(rig::Rig& machine, uint64_t ns, uint64_t step = kMs) {
    for (uint64_t done = 0; done < ns; done += step) {
        machine.StepBy(std::min(step, ns - done));
        machine.Settle();
    }
}

int16_t Code12(double volts) {
    return static_cast<int16_t>(
        boards::AdCode(boards::AdCoding::OffsetBinary12, boards::InputRange(boards::kAmplifierStandard, 4), volts));
}

// The same on port windows (32-bit port cycles) and on memory windows
// (16-bit FIFO reads, byte reads between a burst's scans).
TEST(Scan, BurstOfFourConstantChannelsArrivesInChannelOrder) {
    for (const std::string access : {"ports", "memory"}) {
        SCOPED_TRACE(access + " windows");
        rig::Rig machine(
            OneBoard(0xB101, "access = \"" + access + "\"\nanalog_inputs = { 0 = -7.5, 1 = -1.25, 2 = 3.0, 3 = 9.0 }"));
        const double volts[4] = {-7.5, -1.25, 3.0, 9.0};
        const int32_t list[4] = {3, 0, 2, 1};
        Loaded board(0xB101);
        ASSERT_TRUE(board.Valid());
        ASSERT_EQ(QEDA_US_Start(board.Get(), 4, list, 1000, 1000, 1), 1000);
        Advance(machine, 500 * kMs);

        const uint32_t count = QEDA_US_CurCount(board.Get());
        EXPECT_GE(count, 495u);
        EXPECT_LE(count, 500u);
        std::vector<int16_t> rows(4 * count);
        ASSERT_EQ(QEDA_US_RetrvBlock(board.Get(), 1, static_cast<int32_t>(count), rows.data(), QEDA_US_DIGITS), count);
        for (uint32_t s = 0; s < count; ++s)
            for (unsigned k = 0; k < 4; ++k)
                ASSERT_NEAR(rows[4 * s + k], Code12(volts[list[k]]), 1) << "scan " << s + 1 << " position " << k;
        // The same rows in volts, within one step of the 20 V range.
        std::vector<float> asVolts(4 * count);
        ASSERT_EQ(QEDA_US_RetrvBlock(board.Get(), 1, static_cast<int32_t>(count), asVolts.data(), QEDA_US_VOLTS), count);
        for (uint32_t s = 0; s < count; ++s)
            for (unsigned k = 0; k < 4; ++k) ASSERT_NEAR(asVolts[4 * s + k], volts[list[k]], 20.0 / 4095);
        EXPECT_NEAR(QEDA_US_RetrvOne(board.Get(), 3, count), volts[list[3]], 20.0 / 4095);
        EXPECT_EQ(QEDA_US_Overruns(board.Get()), 0u);
        QEDA_US_Stop(board.Get(), 1);
    }
}

TEST(Scan, TheModeTwoRuleCountsInBlocksOf1024Samples) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    const int32_t list[2] = {0, 1};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, list, 60000, 4096, 1), 57692);
    uint32_t last = 0;
    std::vector<uint32_t> seen;
    for (int i = 0; i < 100; ++i) {
        Advance(machine, kMs / 4, kMs / 4);
        const uint32_t count = QEDA_US_CurCount(board.Get());
        if (count != last) seen.push_back(count);
        last = count;
    }
    ASSERT_FALSE(seen.empty());
    for (uint32_t c : seen) EXPECT_EQ(c % 512, 0u) << c;
    // 25 ms at 115384 samples/s: 2884 samples, two whole blocks.
    EXPECT_EQ(last, 1024u);
    QEDA_US_Stop(board.Get(), 1);
}

// Set-ups the driver refuses, each with nothing changed: the running scan
// goes on with its ring and its count.
TEST(Scan, BadSetUpsAreRefusedAndChangeNothing) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    const int32_t two[2] = {0, 1};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, two, 1000, 100, 1), 1000);
    Advance(machine, 20 * kMs);
    int16_t* ring = QEDA_US_GetBufPtr(board.Get());
    ASSERT_NE(ring, nullptr);

    int32_t many[40] = {};
    const int32_t outside[2] = {0, 32};
    const int32_t negative[1] = {-1};
    struct Case {
        const char* what;
        int32_t channels;
        const int32_t* list;
        uint32_t rows;
        int32_t status;
    } cases[] = {
        {"no channels", 0, two, 100, QEDA_ERR_TABLE_SIZE},
        {"33 channels", 33, many, 100, QEDA_ERR_TABLE_SIZE},
        {"no rows", 2, two, 0, QEDA_ERR_TABLE_SIZE},
        {"ring past 32 bits", 32, many, 0x4000000, QEDA_ERR_TABLE_SIZE},
        {"channel 32", 2, outside, 100, QEDA_ERR_INVALID_POSITION},
        {"channel -1", 1, negative, 100, QEDA_ERR_INVALID_POSITION},
    };
    for (const Case& c : cases) {
        const uint32_t before = QEDA_US_CurCount(board.Get());
        EXPECT_EQ(QEDA_US_Start(board.Get(), c.channels, c.list, 1000, c.rows, 1), c.status) << c.what;
        EXPECT_EQ(QEDA_LastError(), c.status) << c.what;
        EXPECT_EQ(QEDA_US_GetBufPtr(board.Get()), ring) << c.what;
        Advance(machine, 10 * kMs);
        EXPECT_GT(QEDA_US_CurCount(board.Get()), before) << c.what << ": the scan stopped";
    }
    EXPECT_EQ(QEDA_US_ChangeScanFreq(board.Get(), 0), QEDA_ERR_ZERO_RATE);
    QEDA_US_Stop(board.Get(), 1);
    EXPECT_EQ(QEDA_US_GetBufPtr(board.Get()), nullptr);
    EXPECT_EQ(QEDA_US_ChangeScanFreq(board.Get(), 100), QEDA_ERR_NO_SCAN);
    EXPECT_EQ(QEDA_US_OldestScan(board.Get()), 0u);
}

// A ramp read across the ring's wrap by a reader that keeps up is
// monotonic and continuous; one that falls behind finds old rows
// overwritten and learns it from the oldest scan still held.
TEST(Scan, RampAcrossTheWrapAndASlowReader) {
    // 10 V/s: 2 codes a scan at 1 kHz.
    rig::Rig machine(OneBoard(0xB101, "analog_inputs = { 0 = { ramp = { start = -10.0, slope = 10.0 } } }"));
    Loaded board(0xB101);
    const int32_t list[1] = {0};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 1, list, 1000, 64, 1), 1000);
    EXPECT_EQ(QEDA_US_OldestScan(board.Get()), 1u);

    uint32_t next = 1;
    int16_t previous = -1;
    for (int i = 0; i < 30; ++i) {
        Advance(machine, 10 * kMs);
        const uint32_t count = QEDA_US_CurCount(board.Get());
        ASSERT_LE(QEDA_US_OldestScan(board.Get()), next);
        int16_t rows[64];
        const uint32_t got = QEDA_US_RetrvBlock(board.Get(), next, static_cast<int32_t>(count - next + 1), rows, QEDA_US_DIGITS);
        ASSERT_EQ(got, count - next + 1);
        for (uint32_t r = 0; r < got; ++r) {
            if (previous >= 0) {
                ASSERT_GE(rows[r] - previous, 1) << "scan " << next + r;
                ASSERT_LE(rows[r] - previous, 3) << "scan " << next + r;
            }
            previous = rows[r];
        }
        next = count + 1;
    }
    ASSERT_GT(next, 64u * 3);  // wrapped several times

    // Fall behind by more than the ring.
    Advance(machine, 100 * kMs);
    const uint32_t count = QEDA_US_CurCount(board.Get());
    const uint32_t oldest = QEDA_US_OldestScan(board.Get());
    EXPECT_EQ(oldest, count - 64 + 1);
    EXPECT_GT(oldest, next);
    // Asking for more than the ring holds gives the ring's worth.
    int16_t all[64];
    EXPECT_EQ(QEDA_US_RetrvBlock(board.Get(), oldest, 1000, all, QEDA_US_DIGITS), 64u);
    for (int r = 1; r < 64; ++r) EXPECT_GT(all[r], all[r - 1]) << r;
    QEDA_US_Stop(board.Get(), 1);
}

// Retrieval positions on a ring of 100 scans of two channels filled with
// 250 scans: wrapped copies, the negative-count rule, scan 0, positions.
TEST(Scan, RetrievalRowsAndCounts) {
    rig::Rig machine(OneBoard(0xB101, "analog_inputs = { 0 = { ramp = { start = -10.0, slope = 1.0 } }, 1 = 5.0 }"));
    Loaded board(0xB101);
    const int32_t list[2] = {0, 1};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, list, 1000, 100, 1), 1000);
    while (QEDA_US_CurCount(board.Get()) < 250) Advance(machine, kMs / 2, kMs / 2);
    QEDA_US_Stop(board.Get(), 0);
    ASSERT_EQ(QEDA_US_CurCount(board.Get()), 250u);
    const int16_t* ring = QEDA_US_GetBufPtr(board.Get());

    struct Case {
        uint32_t start;
        int32_t count;
        uint32_t firstScan;
        uint32_t delivered;
    } cases[] = {
        {181, 30, 181, 30}, {240, 20, 240, 11}, {251, 5, 251, 0}, {160, -5, 155, 5},
        {153, -5, 148, 5},  {3, -5, 1, 5},     {0, 3, 1, 3}, {200, 500, 200, 51},
    };
    for (const Case& c : cases) {
        int16_t got[400] = {};
        ASSERT_EQ(QEDA_US_RetrvBlock(board.Get(), c.start, c.count, got, QEDA_US_DIGITS), c.delivered)
            << c.start << "," << c.count;
        for (uint32_t i = 0; i < c.delivered; ++i) {
            const uint32_t row = (c.firstScan + i - 1) % 100;
            EXPECT_EQ(got[2 * i], ring[2 * row]) << c.start << "," << c.count << " scan " << i;
            EXPECT_EQ(got[2 * i + 1], ring[2 * row + 1]);
        }
        int16_t one[400] = {};
        EXPECT_EQ(QEDA_US_RetrvChannel(board.Get(), 1, c.start, c.count, one, QEDA_US_DIGITS), c.delivered);
        for (uint32_t i = 0; i < c.delivered; ++i) EXPECT_EQ(one[i], got[2 * i + 1]);
    }
    EXPECT_EQ(QEDA_US_SBPos(board.Get(), 1, 0), QEDA_US_SBPos(board.Get(), 1, 1));
    EXPECT_EQ(QEDA_US_SBPos(board.Get(), 1, 181), 161u);
    int16_t dummy[4];
    EXPECT_EQ(QEDA_US_RetrvChannel(board.Get(), 2, 1, 1, dummy, QEDA_US_DIGITS), 0u);
    EXPECT_EQ(QEDA_LastError(), QEDA_ERR_INVALID_POSITION);
    QEDA_US_Stop(board.Get(), 1);
}

// A FIFO the interrupt routine does not empty in time drops samples, and
// says how many.
TEST(Scan, AFifoNotServedInTimeReportsWhatItDropped) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    const int32_t list[2] = {0, 1};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, list, 50000, 4096, 2), 50000);
    Advance(machine, 10 * kMs);
    EXPECT_EQ(QEDA_US_Overruns(board.Get()), 0u);
    // Hold the board's interrupt at its PCI interface.
    uint32_t vector = 0;
    uint32_t ports[5] = {};
    uint32_t mems[5] = {};
    ASSERT_EQ(QEDA_GetResources(board.Get(), &vector, ports, 5, mems, 5), 1);
    ASSERT_EQ(QEDA_WriteIoPortDW(board.Get(), ports[0], 0x4C / 4, 0), 1);
    const uint32_t held = QEDA_US_CurCount(board.Get());
    Advance(machine, 100 * kMs);
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), held);
    // 100 ms at 100 kS/s, less what the FIFO holds.
    EXPECT_GT(QEDA_US_Overruns(board.Get()), 5000u);
    QEDA_US_Stop(board.Get(), 1);
}

// Every LV board at its fastest sampling, served in time, keeps its FIFO
// from overflowing, and its samples arrive in whole blocks.
TEST(Scan, EveryBoardAtItsMaximumRateLosesNothing) {
    const struct {
        uint16_t model;
        int32_t rate;  // the board's maximum sampling rate, one channel per sample
    } boardsAtMax[] = {{0xB101, 110000}, {0xB102, 210000}, {0xB103, 300000}, {0xB104, 375000},
                       {0xB201, 100000}, {0xB202, 187500}, {0xB203, 100000}, {0xB209, 100000}};
    for (const auto& b : boardsAtMax) {
        rig::Rig machine(OneBoard(b.model, "analog_inputs = { 0 = { ramp = { start = -10.0, slope = 100.0 } } }"));
        Loaded board(b.model);
        ASSERT_TRUE(board.Valid());
        const int32_t list[1] = {0};
        const int32_t set = QEDA_US_Start(board.Get(), 1, list, b.rate, 1u << 16, 2);
        ASSERT_GT(set, b.rate * 8 / 10) << std::hex << b.model;  // what the dividers make
        Advance(machine, 50 * kMs, kMs);
        const uint32_t count = QEDA_US_CurCount(board.Get());
        EXPECT_EQ(count % 1024, 0u) << std::hex << b.model;
        EXPECT_GE(count, static_cast<uint32_t>(set / 20) - 1024) << std::hex << b.model;
        EXPECT_EQ(QEDA_US_Overruns(board.Get()), 0u) << std::hex << b.model;
        QEDA_US_Stop(board.Get(), 1);
    }
}

// Blocks of a chosen size (mode 3), a rate change, and a resume that keeps
// the block size and restarts the ring from its first row.
TEST(Scan, BlocksRateChangeAndResume) {
    rig::Rig machine(OneBoard(0xB201, "analog_inputs = { 0 = { ramp = { start = -10.0, slope = 1.0 } } }"));
    Loaded board(0xB201);
    ASSERT_EQ(QEDA_US_StartEx(board.Get(), 10000, 250, 8), 10000);
    for (int i = 0; i < 40; ++i) {
        Advance(machine, kMs, kMs);
        EXPECT_EQ(QEDA_US_CurCount(board.Get()) % 250, 0u);
    }
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), 250u);  // 40 ms at 10 kHz: 400 samples, one block
    EXPECT_EQ(QEDA_US_ChangeScanFreq(board.Get(), 50000), 50000);
    Advance(machine, 20 * kMs, kMs);
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), 1250u);
    QEDA_US_Stop(board.Get(), 0);
    const uint32_t stopped = QEDA_US_CurCount(board.Get());
    Advance(machine, 10 * kMs);
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), stopped);
    ASSERT_EQ(QEDA_US_Resume(board.Get()), 1);
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), 0u);
    QEDA_US_Stop(board.Get(), 1);
}

// A burst scan whose rate grows past the mode-2 rule moves to per-sample
// pacing, and the board's interrupt source goes with it: the count still
// grows in whole scans.
TEST(Scan, ARateChangePastTheBurstLimitKeepsTheDataComing) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    const int32_t list[2] = {0, 1};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, list, 1000, 8192, 1), 1000);
    Advance(machine, 10 * kMs);
    EXPECT_EQ(QEDA_US_ChangeScanFreq(board.Get(), 60000), 57692);
    const uint32_t before = QEDA_US_CurCount(board.Get());
    Advance(machine, 30 * kMs, kMs / 4);
    EXPECT_GT(QEDA_US_CurCount(board.Get()), before + 1000);
    EXPECT_EQ(QEDA_US_Overruns(board.Get()), 0u);
    QEDA_US_Stop(board.Get(), 1);
}

// 0xB209's first block is one sample short: the routine repeats the block's
// last sample so that every later sample keeps its element.
TEST(Scan, TheB209FirstBlockKeepsTheRingAligned) {
    // About 3.3 codes a sample at 100 kHz.
    rig::Rig machine(OneBoard(0xB209, "analog_inputs = { 0 = { ramp = { start = -10.0, slope = 100.0 } } }"));
    Loaded board(0xB209);
    const int32_t list[1] = {0};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 1, list, 100000, 4096, 2), 100000);
    Advance(machine, 11 * kMs, kMs / 2);
    ASSERT_EQ(QEDA_US_CurCount(board.Get()), 1024u);
    Advance(machine, 11 * kMs, kMs / 2);
    ASSERT_EQ(QEDA_US_CurCount(board.Get()), 2048u);
    const int16_t* ring = QEDA_US_GetBufPtr(board.Get());
    EXPECT_EQ(ring[1023], ring[1022]);
    EXPECT_NEAR(ring[1024] - ring[1022], 6.6, 1.0);
    for (int i = 1; i < 2048; ++i)
        if (i != 1023 && i != 1024) {
            ASSERT_NEAR(ring[i] - ring[i - 1], 3.3, 1.0) << i;
        }
    QEDA_US_Stop(board.Get(), 1);
}

// An RK board converts on each edge of the external clock and interrupts
// once a sample; the routine selects the list's next channel each time.
TEST(Scan, AnRkBoardOnTheExternalClockAlternatesItsChannels) {
    rig::Rig machine(OneBoard(0xC101, "analog_inputs = { 3 = -4.0, 5 = 6.5 }\nexternal_clock = 2000.0"));
    Loaded board(0xC101);
    const int32_t list[2] = {3, 5};
    EXPECT_EQ(QEDA_US_Start(board.Get(), 2, list, 0, 1000, 1), 0);
    Advance(machine, 100 * kMs, kMs / 4);
    const uint32_t count = QEDA_US_CurCount(board.Get());
    EXPECT_NEAR(count, 100, 1);
    std::vector<float> volts(2 * count);
    ASSERT_EQ(QEDA_US_RetrvBlock(board.Get(), 1, static_cast<int32_t>(count), volts.data(), QEDA_US_VOLTS), count);
    // The first conversion after the start converts the first channel.
    for (uint32_t s = 0; s < count; ++s) {
        ASSERT_NEAR(volts[2 * s], -4.0, 20.0 / 4095) << s;
        ASSERT_NEAR(volts[2 * s + 1], 6.5, 20.0 / 4095) << s;
    }
    EXPECT_EQ(QEDA_US_Overruns(board.Get()), 0u);
    QEDA_US_Stop(board.Get(), 1);
}

// 0xC101 asked for 1000 scans a second of eight channels reports 1000, and
// runs at what its two counter divisors make: 5 MHz / (4 x 156) / 8.
TEST(Scan, AnRkBoardRunsAtWhatItsDivisorsMake) {
    rig::Rig machine(OneBoard(0xC101, "analog_inputs = { 0 = -4.0, 1 = -3.0, 2 = -2.0, 3 = -1.0, "
                                      "4 = 0.0, 5 = 1.0, 6 = 2.0, 7 = 3.0 }"));
    Loaded board(0xC101);
    const int32_t list[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(QEDA_US_Start(board.Get(), 8, list, 1000, 4000, 1), 1000);
    // One interrupt a sample: steps shorter than a sample period let the
    // routine take each one.
    Advance(machine, 500 * kMs, kMs / 10);
    const double real = 5e6 / (4 * 156) / 8 / 2;  // half a second at 1001.6 Hz
    EXPECT_NEAR(QEDA_US_CurCount(board.Get()), real, 1.0);
    std::vector<float> volts(8 * 100);
    ASSERT_EQ(QEDA_US_RetrvBlock(board.Get(), 1, 100, volts.data(), QEDA_US_VOLTS), 100u);
    for (unsigned s = 0; s < 100; ++s)
        for (unsigned k = 0; k < 8; ++k) ASSERT_NEAR(volts[8 * s + k], k - 4.0, 20.0 / 4095) << s << "," << k;
    EXPECT_EQ(QEDA_US_Overruns(board.Get()), 0u);
    QEDA_US_Stop(board.Get(), 1);
}

// Interrupts are served at their own instants: one long step gives the very
// data that many short ones give, in burst and in per-sample pacing.
TEST(Scan, OneLongStepAndManyShortOnesGiveTheSameData) {
    struct Pace {
        int32_t rate;
        int32_t mode;
    };
    for (const Pace pace : {Pace{1000, 1}, Pace{20000, 2}}) {
        std::vector<int16_t> runs[2];
        for (int run = 0; run < 2; ++run) {
            rig::Rig machine(OneBoard(0xB101,
                                      "[board.analog_inputs]\n"
                                      "0 = { ramp = { start = -10.0, slope = 3.0 } }\n"
                                      "1 = { ramp = { start = -10.0, slope = 4.0 } }\n"
                                      "2 = { ramp = { start = -10.0, slope = 5.0 } }\n"
                                      "3 = { ramp = { start = -10.0, slope = 6.0 } }"));
            Loaded board(0xB101);
            const int32_t list[4] = {0, 1, 2, 3};
            ASSERT_GT(QEDA_US_Start(board.Get(), 4, list, pace.rate, 1u << 15, pace.mode), 0);
            if (run == 0) {
                machine.StepBy(1000 * kMs);
            } else {
                for (int i = 0; i < 1000; ++i) machine.StepBy(kMs);
            }
            machine.Settle();
            const uint32_t count = QEDA_US_CurCount(board.Get());
            EXPECT_GT(count, static_cast<uint32_t>(pace.rate) * 9 / 10) << pace.rate;
            runs[run].resize(4 * count);
            EXPECT_EQ(QEDA_US_RetrvBlock(board.Get(), 1, static_cast<int32_t>(count), runs[run].data(), QEDA_US_DIGITS),
                      count);
            EXPECT_EQ(QEDA_US_Overruns(board.Get()), 0u);
            QEDA_US_Stop(board.Get(), 1);
        }
        EXPECT_EQ(runs[0], runs[1]) << pace.rate;
    }
}

// With pause at full the routine fills the ring once and ends acquisition;
// a resume starts again from an empty ring with newer data.
TEST(Scan, PauseAtFullStopsWithTheRingFull) {
    rig::Rig machine(OneBoard(0xB101, "analog_inputs = { 0 = { ramp = { start = -10.0, slope = 10.0 } }, 1 = 2.0 }"));
    const auto* converter = machine.BoardAt(0)->FindPart<boards::LvScan>();
    Loaded board(0xB101);
    ASSERT_EQ(QEDA_US_SetPauseAtFull(board.Get(), 1), 1);
    const int32_t list[2] = {0, 1};
    // Two channels at 20 kHz: a pacer per sample, 1024 samples an interrupt.
    ASSERT_EQ(QEDA_US_Start(board.Get(), 2, list, 20000, 100, 2), 20000);
    Advance(machine, 100 * kMs);
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), 100u);
    EXPECT_FALSE(converter->Running());
    int16_t first[200];
    ASSERT_EQ(QEDA_US_RetrvBlock(board.Get(), 1, 100, first, QEDA_US_DIGITS), 100u);
    for (int s = 1; s < 100; ++s) {
        ASSERT_GE(first[2 * s], first[2 * (s - 1)]) << "scan " << s + 1 << " is not the ring's first fill";
        ASSERT_NEAR(first[2 * s + 1], Code12(2.0), 1);
    }

    ASSERT_EQ(QEDA_US_Resume(board.Get()), 1);
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), 0u);
    Advance(machine, 100 * kMs);
    EXPECT_EQ(QEDA_US_CurCount(board.Get()), 100u);
    int16_t again[200];
    ASSERT_EQ(QEDA_US_RetrvBlock(board.Get(), 1, 100, again, QEDA_US_DIGITS), 100u);
    EXPECT_GT(again[0], first[198]) << "the resumed fill holds newer samples";
    EXPECT_NEAR(again[1], Code12(2.0), 1);

    // Without the flag the ring is overwritten cyclically.
    ASSERT_EQ(QEDA_US_SetPauseAtFull(board.Get(), 0), 1);
    ASSERT_EQ(QEDA_US_Resume(board.Get()), 1);
    Advance(machine, 100 * kMs);
    EXPECT_GT(QEDA_US_CurCount(board.Get()), 500u);
    EXPECT_TRUE(converter->Running());
    QEDA_US_Stop(board.Get(), 1);
}

// A scan belongs to the handle that set it up. Closes of other handles (a
// listing, a load of another board that looks at this one on the way, a
// second handle on the same board) leave it running; the owner's close
// stops the board converting and releases the scan, whether other handles
// stay open or it is the board's last.
TEST(Scan, OnlyTheOwnersCloseEndsTheScan) {
    rig::Rig machine({Board(0xB101), Board(0xB101)});
    auto converting = [&](size_t slot) { return machine.BoardAt(slot)->FindPart<boards::LvScan>()->Running(); };
    const int32_t list[2] = {0, 1};
    Loaded owner(0xB101, 0);
    ASSERT_EQ(QEDA_US_Start(owner.Get(), 2, list, 1000, 1000, 1), 1000);
    Loaded second(0xB101, 0);

    static QEDA_DevList devices;
    ASSERT_EQ(QEDA_GetAvailDevList(&devices), 1);
    Loaded other(0xB101, 1);
    ASSERT_TRUE(other.Valid());
    ASSERT_EQ(QEDA_US_Start(other.Get(), 2, list, 1000, 1000, 1), 1000);
    int16_t* const ring = QEDA_US_GetBufPtr(owner.Get());
    ASSERT_NE(ring, nullptr);
    const uint32_t before = QEDA_US_CurCount(owner.Get());
    Advance(machine, 20 * kMs);
    EXPECT_GE(QEDA_US_CurCount(owner.Get()), before + 15) << "another handle's close stopped the scan";
    EXPECT_EQ(QEDA_US_GetBufPtr(owner.Get()), ring);
    EXPECT_EQ(QEDA_US_GetBufPtr(second.Get()), ring) << "the scan is the board's, seen from any handle";
    // A handle that does not own the scan unloads (its 703, then its close): the scan runs on.
    {
        Loaded third(0xB101, 0);
        ASSERT_TRUE(third.Valid());
        third.Unload();
    }
    const uint32_t afterUnload = QEDA_US_CurCount(owner.Get());
    Advance(machine, 20 * kMs);
    EXPECT_TRUE(converting(0));
    EXPECT_GE(QEDA_US_CurCount(owner.Get()), afterUnload + 15) << "another handle's unload stopped the scan";

    // The owner goes first: the scan goes with it, the other handle stays.
    owner.Unload();
    EXPECT_FALSE(converting(0));
    EXPECT_EQ(QEDA_US_GetBufPtr(second.Get()), nullptr);
    EXPECT_EQ(QEDA_US_CurCount(second.Get()), 0u);
    // The last close of a board ends its scan the same way.
    EXPECT_TRUE(converting(1));
    other.Unload();
    EXPECT_FALSE(converting(1));
}

}  // namespace
}  // namespace systest
