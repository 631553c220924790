// Analog input and output through the exports, on boards whose inputs carry
// signals and whose outputs drive them: readings come from the signal at
// the instant of the conversion, outputs from the code, range and
// calibration the board was given.
#include "system_fixture.h"

#include <boards/analog_output.h>
#include <boards/lv_converter.h>
#include <boards/rk_converter.h>
#include <boards/signals.h>

#include <rack.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <functional>
#include <memory>

namespace systest {
namespace {

// Signals are attached to the simulated boards directly, while the calls under test go through the
// QEDA exports on the handle of a Loaded board. Readings are compared in volts and in raw codes,
// and outputs are read from the board's line at the current virtual time. RequestLog shows the
// other side of a call, the commands and argument slots that it sent. The rig is declared before
// the Loaded boards, so it is destroyed after them. NoFaults closes the tests that care whether
// the converter and output registers were used within their map.
constexpr uint64_t kAddress = ~uint64_t{0};

// No cycle the analog registers' map refused: the converter's registers in
// window 1, the output values and 0xB301's range, control and waveform
// clock registers. (Other functions' registers are their tests' business.)
void NoFaults(rig::Rig& machine) {
    // The loop ends at the first slot for which BoardAt gives null, so the slots must be filled
    // without gaps.
    for (size_t slot = 0; const boards::Board* b = machine.BoardAt(slot); ++slot) {
        const bool converter = b->FindPart<boards::LvConverter>() != nullptr || b->FindPart<boards::RkConverter>() != nullptr;
        const auto* ao = b->FindPart<boards::AnalogOutputs>();
        for (const auto& f : b->ModelFaults()) {
            // A byte or word access is charged to the 32-bit register that holds it: offset 0x0E
            // becomes 0x0C.
            const uint32_t at = f.offset & ~3u;
            const bool adc = converter && f.window == 1 && (at <= 0x0C || at == 0x1C);
            // The output block's window comes from the part itself. Window 4 + 0x10 counts only
            // for calibrated outputs, because on other boards, such as 0xB101, that offset is the
            // frequency counter's gate register.
            const bool dac = ao != nullptr && ((f.window == ao->Spec().window && at < 0x2C) || (f.window == 4 && at == 0x10 && ao->Spec().calibrated));
            if (adc || dac) ADD_FAILURE() << f.Line();
        }
    }
}

double OutputNow(rig::Rig& machine, size_t slot, unsigned channel) {
    return machine.BoardAt(slot)->Signals().AnalogOutput(channel)->VoltsAt(machine.Clock().NowNs());
}

TEST(Analog, EveryExportReachesItsCommands) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    ASSERT_TRUE(board.Valid());
    // One call with the requests it must cause, in order. Each request is a command number and the
    // values of its argument slots from slot 1 on; an empty list means that nothing may be sent.
    struct Reach {
        const char* name;
        std::function<void(QEDA_HANDLE)> call;
        std::vector<std::pair<int32_t, std::vector<uint64_t>>> sent;
    };
    // Negative limits are expected as 32-bit two's complement, zero-extended into the 64-bit slot:
    // -2 is 0xFFFFFFFE with an empty upper half. Limits that do not fit 32 bits stop at the ends,
    // so -1e20 gives 0x80000000 and 1e20 gives 0x7FFFFFFF.
    const Reach table[] = {
        // Limits are truncated toward zero: -2.5 gives -2, 1.25 gives 1, 0.5 gives 0.
        {"AD_SetRange", [](QEDA_HANDLE h) { QEDA_AD_SetRange(h, 3, -2.5f, 1.25f); },
         {{qeda::kCmdAdSetRange, {3, 0xFFFFFFFE, 1}}}},
        {"AD_SetRange(0.5)", [](QEDA_HANDLE h) { QEDA_AD_SetRange(h, 1, 0.5f, 5.9f); },
         {{qeda::kCmdAdSetRange, {1, 0, 5}}}},
        {"AD_SetRange(huge)", [](QEDA_HANDLE h) { QEDA_AD_SetRange(h, 1, -1e20f, 1e20f); },
         {{qeda::kCmdAdSetRange, {1, 0x80000000, 0x7FFFFFFF}}}},
        {"AD_GetDigit", [](QEDA_HANDLE h) { QEDA_AD_GetDigit(h, 5); }, {{qeda::kCmdAdReadSample, {5, kAddress}}}},
        {"AD_GetVolt", [](QEDA_HANDLE h) { QEDA_AD_GetVolt(h, 5); },
         {{qeda::kCmdAdReadSample, {5, kAddress}},
          {qeda::kCmdAdGetRange, {5, kAddress, kAddress, kAddress, kAddress}}}},
        {"AD_LimitedScan", [](QEDA_HANDLE h) { EXPECT_EQ(QEDA_AD_LimitedScan(h), 1); }, {}},
        {"DA_SetRange", [](QEDA_HANDLE h) { QEDA_DA_SetRange(h, 1, -5, 5); },
         {{qeda::kCmdDaSetRange, {1, 0xFFFFFFFB, 5}}}},
        // 0 V in +-10 V over 0..4095 is 2047.5, truncated.
        {"DA_Out", [](QEDA_HANDLE h) { QEDA_DA_Out(h, 1, 0.0f); },
         {{qeda::kCmdDaGetRange, {1, kAddress, kAddress, kAddress, kAddress}}, {qeda::kCmdDaOut, {1, 2047}}}},
        {"DA_Out(NaN)", [](QEDA_HANDLE h) { EXPECT_EQ(QEDA_DA_Out(h, 1, std::nanf("")), 1); },
         {{qeda::kCmdDaGetRange, {1, kAddress, kAddress, kAddress, kAddress}}}},
        // A channel the board does not have has no range: nothing is written.
        {"DA_Out(ch 2)", [](QEDA_HANDLE h) { QEDA_DA_Out(h, 2, 1.0f); },
         {{qeda::kCmdDaGetRange, {2, kAddress, kAddress, kAddress, kAddress}}}},
    };
    for (const Reach& r : table) {
        // The log is opened just before the call and taken right after it, so requests from
        // loading the board or from the previous row are not counted.
        RequestLog log;
        r.call(board.Get());
        const std::vector<Request> sent = log.Take();
        // Fatal, because the loop below uses one index for both lists and would run past the end
        // of the shorter one.
        ASSERT_EQ(sent.size(), r.sent.size()) << r.name;
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].Command(), r.sent[i].first) << r.name;
            const std::vector<uint64_t>& slots = r.sent[i].second;
            for (size_t k = 0; k < slots.size(); ++k) {
                // kAddress is a marker, not an expected value: the slot carries a pointer that
                // differs from run to run, so it is only checked to be a full address.
                if (slots[k] == kAddress)
                    EXPECT_TRUE(IsFullAddress(sent[i].Slot(k + 1))) << r.name << " slot " << k + 1;
                else
                    EXPECT_EQ(sent[i].Slot(k + 1), slots[k]) << r.name << " slot " << k + 1;
            }
            // Slots that the command does not use must be zero up to slot 11; a call with three
            // arguments has slots 4 to 11 checked here.
            for (size_t k = slots.size() + 1; k < 12; ++k) EXPECT_EQ(sent[i].Slot(k), 0u) << r.name;
        }
    }
}

TEST(Analog, WithoutABoardNothingIsSentAndReadersReturnZero) {
    rig::Rig machine({Board(0xB101)});
    RequestLog log;
    for (QEDA_HANDLE h : {static_cast<QEDA_HANDLE>(nullptr), NoBoard()}) {
        EXPECT_EQ(QEDA_AD_SetRange(h, 0, -10.0f, 10.0f), 1);
        EXPECT_EQ(QEDA_AD_GetDigit(h, 0), 0);
        EXPECT_EQ(QEDA_AD_GetVolt(h, 0), 0.0f);
        EXPECT_EQ(QEDA_DA_Out(h, 0, 1.0f), 1);
        // QEDA_AD_SetRange and QEDA_DA_Out return 1 even without a board; this setter returns 0.
        EXPECT_EQ(QEDA_DA_SetRange(h, 0, -5, 5), 0);
    }
    EXPECT_TRUE(log.Take().empty());
}

TEST(Analog, B101ReadsAConstantInTheDefaultRangeAndInZeroToFive) {
    rig::Rig machine(Rack("[[board]]\nmodel = 0xB101\nanalog_inputs = { 3 = 2.5 }\n"));
    Loaded board(0xB101);
    const QEDA_HANDLE h = board.Get();
    EXPECT_NEAR(QEDA_AD_GetVolt(h, 3), 2.5, 20.0 / 4095);
    EXPECT_EQ(QEDA_AD_GetDigit(h, 3), 2559);
    QEDA_AD_SetRange(h, 3, 0.0f, 5.0f);
    EXPECT_NEAR(QEDA_AD_GetVolt(h, 3), 2.5, 5.0 / 4095);
    // Another channel, in its own range, carries nothing.
    EXPECT_NEAR(QEDA_AD_GetVolt(h, 4), 0.0, 20.0 / 4095);
    NoFaults(machine);
}

TEST(Analog, B203AtTwoAndAHalfVoltsReadsWithinHalfAMillivolt) {
    rig::Rig machine(Rack("[[board]]\nmodel = 0xB203\nanalog_inputs = { 30 = 1.0 }\n"));
    Loaded board(0xB203);
    const QEDA_HANDLE h = board.Get();
    QEDA_AD_SetRange(h, 30, -2.5f, 2.5f);
    EXPECT_NEAR(QEDA_AD_GetVolt(h, 30), 1.0, 0.0005);
    QEDA_AD_SetRange(h, 30, -1.25f, 1.25f);  // truncated to 1: +-1.25 V on this board
    EXPECT_NEAR(QEDA_AD_GetVolt(h, 30), 1.0, 0.0005);
    NoFaults(machine);
}

TEST(Analog, EachBoardReadsWithItsOwnCoding) {
    struct Case {
        uint16_t model;
        unsigned channel;
        std::optional<std::pair<float, float>> range;
        double volts;
        int16_t digit;
    };
    const Case cases[] = {
        {0xB201, 0, {{0.0f, 10.0f}}, 0.0, -32768},  // unipolar 16-bit at 0 V
        {0xB201, 0, std::nullopt, 0.0, 0},
        {0xB202, 7, std::nullopt, 10.0, 32767},
        {0xB104, 1, std::nullopt, 0.0, 8192},       // 14-bit, offset binary after the driver
        {0xB104, 1, std::nullopt, -10.0, 0},
        {0xB104, 1, std::nullopt, 10.0, 16383},
        {0xC101, 6, std::nullopt, 2.5, 2559},       // RK: 12-bit in two halves
        {0xC101, 6, {{0.0f, 5.0f}}, 2.5, 3071},     // still bipolar: +-5 V
        {0xC201, 15, {{-2.0f, 2.0f}}, -1.0, 1024},
    };
    for (const Case& c : cases) {
        char rack[128];
        std::snprintf(rack, sizeof rack, "[[board]]\nmodel = 0x%04X\nanalog_inputs = { %u = %.1f }\n", c.model,
                      c.channel, c.volts);
        rig::Rig machine(Rack(rack));
        Loaded board(c.model);
        const QEDA_HANDLE h = board.Get();
        if (c.range) QEDA_AD_SetRange(h, static_cast<int32_t>(c.channel), c.range->first, c.range->second);
        EXPECT_EQ(QEDA_AD_GetDigit(h, static_cast<int32_t>(c.channel)), c.digit) << std::hex << c.model;
        EXPECT_NEAR(QEDA_AD_GetVolt(h, static_cast<int32_t>(c.channel)), c.volts, 20.0 / 4095) << std::hex << c.model;
        NoFaults(machine);
    }
}

TEST(Analog, AReadingOnADigitalBoardReturnsAtOnceAndLeavesItsOutputsAlone) {
    rig::Rig machine({Board(0xB402)});
    Loaded board(0xB402);
    const QEDA_HANDLE h = board.Get();
    QEDA_DO_PutAll(h, 0x12345678);
    boards::Board& hw = *machine.BoardAt(0);
    // The log is cleared after the outputs are set, so that whatever it holds later comes from the
    // two analog calls.
    hw.ClearAccessLog();
    const uint64_t before = machine.Clock().NowNs();
    EXPECT_EQ(QEDA_AD_GetDigit(h, 0), 0);
    EXPECT_EQ(QEDA_AD_GetVolt(h, 0), 0.0f);
    // Unmoved virtual time shows that the driver did not wait for a conversion that can never
    // finish on this board.
    EXPECT_EQ(machine.Clock().NowNs(), before);
    EXPECT_TRUE(hw.AccessLog().empty());
    EXPECT_EQ(hw.FindPart<boards::DigitalIo>()->OutputGroup(0), 0x12345678u);
}

TEST(Analog, C101DrivesBothItsOutputsFromStartUpOn) {
    rig::Rig machine({Board(0xC101)});
    Loaded board(0xC101);
    const QEDA_HANDLE h = board.Get();
    EXPECT_EQ(OutputNow(machine, 0, 0), 0.0);  // start-up: mid-scale
    EXPECT_EQ(OutputNow(machine, 0, 1), 0.0);
    QEDA_DA_Out(h, 0, 5.0f);
    QEDA_DA_Out(h, 1, -2.5f);
    // The bound is one whole output step and cannot be tighter: 5 V scales to 0.75 * 4095 =
    // 3071.25 and is truncated to 3071, while exactly 5 V would need code 3072 of 4096.
    EXPECT_NEAR(OutputNow(machine, 0, 0), 5.0, 20.0 / 4096);
    EXPECT_NEAR(OutputNow(machine, 0, 1), -2.5, 20.0 / 4096);
    NoFaults(machine);
}

TEST(Analog, AnOutputBeyondItsRangeStopsAtTheEnd) {
    rig::Rig machine({Board(0xB101)});
    Loaded board(0xB101);
    const QEDA_HANDLE h = board.Get();
    QEDA_DA_Out(h, 0, -11.0f);
    EXPECT_EQ(OutputNow(machine, 0, 0), -10.0);
    QEDA_DA_Out(h, 1, 11.0f);
    // The highest code is 4095 of 4096 steps, so the upper end lies one step below 10 V, at about
    // 9.995 V. Code 0 gives the lower end of -10 V exactly.
    EXPECT_EQ(OutputNow(machine, 0, 1), 10.0 * 2047 / 2048);
    NoFaults(machine);
}

// 0xB301 channel 3 wired to 0xB201 input 0 by the rack; the two
// calibration words of the channel differ, so a range change that does not
// reload the potentiometers leaves the output off.
struct WiredOutput {
    static constexpr int32_t kChannel = 3;
    static constexpr uint16_t kWord10V = 0x7A40;  // wiper 0 0x7A, wiper 1 0x40
    static constexpr uint16_t kWord5V = 0x8130;
    static constexpr const char* kRack = R"(
[[board]]
model = 0xB301
eeprom = { 53 = 0x7A40, 61 = 0x8130 }

[[board]]
model = 0xB201
analog_inputs = { 0 = { output = { slot = 0, channel = 3 } } }
)";

    WiredOutput() : m_Machine(Rack(kRack)), m_Out(0xB301), m_In(0xB201) {}

    float Read() { return QEDA_AD_GetVolt(m_In.Get(), 0); }

    // Must stay the first member: members are initialized in declaration order, and the two boards
    // below can only be loaded from a machine that is already running.
    rig::Rig m_Machine;
    Loaded m_Out;
    Loaded m_In;
};

TEST(WiredOutput, TheInputFollowsOutputAndRange) {
    WiredOutput w;
    const QEDA_HANDLE out = w.m_Out.Get();
    for (float v : {3.0f, -7.25f, 0.0f, 9.5f}) {
        QEDA_DA_Out(out, WiredOutput::kChannel, v);
        EXPECT_NEAR(w.Read(), v, 0.002) << v;
    }
    EXPECT_EQ(QEDA_DA_SetRange(out, WiredOutput::kChannel, -5, 5), 1);
    // The input follows to +-5 V as well, which halves its step.
    QEDA_AD_SetRange(w.m_In.Get(), 0, -5.0f, 5.0f);
    for (float v : {1.0f, -4.5f, 4.99f}) {
        QEDA_DA_Out(out, WiredOutput::kChannel, v);
        EXPECT_NEAR(w.Read(), v, 0.002) << v;
    }
    QEDA_DA_Out(out, WiredOutput::kChannel, 7.0f);  // beyond +-5 V
    EXPECT_NEAR(w.Read(), 5.0, 0.002);
    NoFaults(w.m_Machine);
}

TEST(WiredOutput, ARangeChangeWithoutTheCalibrationReloadReadsOff) {
    WiredOutput w;
    const QEDA_HANDLE out = w.m_Out.Get();
    QEDA_AD_SetRange(w.m_In.Get(), 0, -5.0f, 5.0f);
    // Switch the channel to +-5 V behind the driver's back: the range word
    // changes, the potentiometers keep the +-10 V calibration.
    uint32_t irq = 0;
    uint32_t ports[5] = {};
    uint32_t mems[5] = {};
    ASSERT_EQ(QEDA_GetResources(out, &irq, ports, 5, mems, 5), 1);
    // The range word sits at window 2 + 0x20 with one bit per channel, set for +-5 V. The offset
    // argument counts 32-bit registers, so 0x20 becomes 8, and channel 3 gives the value 0x08.
    ASSERT_EQ(QEDA_WriteIoPortDW(out, ports[2], 0x20 / 4, 1u << WiredOutput::kChannel), 1);
    // The driver still scales for +-10 V: 2 V there is 1 V at +-5 V.
    QEDA_DA_Out(out, WiredOutput::kChannel, 2.0f);
    // The error to expect follows from the difference of the two words: wiper 0 gives a gain of 1
    // + 0.001 * (0x7A - 0x81) = 0.993 and wiper 1 an offset of 0.001 * (0x40 - 0x30) = 0.016 V, so
    // 1 V reads as about 1.009 V.
    const double gain = 1.0 + 0.001 * ((WiredOutput::kWord10V >> 8) - (WiredOutput::kWord5V >> 8));
    const double offset = 0.001 * ((WiredOutput::kWord10V & 0xFF) - (WiredOutput::kWord5V & 0xFF));
    const float read = w.Read();
    EXPECT_NEAR(read, 1.0 * gain + offset, 0.001);
    // Guards the test itself: with calibration words too close together the check above would pass
    // without showing any effect of the missing reload.
    EXPECT_GT(std::fabs(read - 1.0), 0.005);

    // The driver's own range change reloads it, and the output is right.
    EXPECT_EQ(QEDA_DA_SetRange(out, WiredOutput::kChannel, -5, 5), 1);
    // 1 V in +-5 V is the same 0.6 of full scale as the 2 V in +-10 V written before, so the
    // calibration is what makes the difference between the two readings.
    QEDA_DA_Out(out, WiredOutput::kChannel, 1.0f);
    EXPECT_NEAR(w.Read(), 1.0, 0.002);
    NoFaults(w.m_Machine);
}

}  // namespace
}  // namespace systest
