// The analog parts at the register level: the LV and RK converters sample
// their inputs' signals at the start of a conversion and code them the
// model's way; the outputs drive volts from code, range and, on 0xB301,
// calibration trim.
#include <boards/adc_coding.h>
#include <boards/analog_output.h>
#include <boards/board_factory.h>
#include <boards/lv_converter.h>
#include <boards/potentiometer.h>
#include <boards/rk_converter.h>

#include <gtest/gtest.h>

#include <memory>

#include "serial_host.h"

namespace boards {
namespace {

class Constant final : public AnalogSignal {
public:
    explicit Constant(double volts) : m_volts(volts) {}
    double VoltsAt(uint64_t) const override { return m_volts; }

private:
    double m_volts;
};

// Steps from `before` to `after` at `atNs`.
class Step final : public AnalogSignal {
public:
    Step(double before, double after, uint64_t atNs) : m_before(before), m_after(after), m_at(atNs) {}
    double VoltsAt(uint64_t t) const override { return t < m_at ? m_before : m_after; }

private:
    double m_before, m_after;
    uint64_t m_at;
};

void SetInput(Board& b, unsigned ch, double volts) { b.Signals().SetAnalogInput(ch, std::make_shared<Constant>(volts)); }

constexpr unsigned kW = LvConverter::kWindow;

// One LV conversion the way a careful host does it; the raw result.
uint32_t LvConvert(Board& b, uint32_t select) {
    b.Write(kW, LvConverter::kMode, 4, 0);
    b.Write(kW, LvConverter::kStartSource, 4, LvConverter::kSourceSoftware);
    b.Write(kW, LvConverter::kSelect, 4, select);
    b.Clock().Stall(7'000);
    b.Write(kW, LvConverter::kStart, 2, 0);
    b.Clock().Stall(1'000);
    EXPECT_EQ(b.Read(kW, LvConverter::kStatus, 2) & 1u, 1u);
    return b.Read(kW, LvConverter::kResult, 2);
}

TEST(LvConverterTest, CodesFollowTheModelRangeAndCoding) {
    struct Case {
        uint16_t model;
        unsigned channel;
        uint32_t range;  // gain code | bipolar bit
        double volts;
        uint32_t raw;
    };
    const Case cases[] = {
        {0xB101, 3, 4, 2.5, 2559},     // 12-bit offset binary, +-10 V
        {0xB101, 3, 1, 2.5, 2048},     // 0..5 V
        {0xB101, 3, 4, 12.0, 4095},    // clipped at both ends
        {0xB101, 3, 4, -12.0, 0},
        {0xB102, 15, 7, 0.9, 3890},    // +-1 V
        {0xB104, 0, 4, 0.0, 0x0000},   // 14-bit two's complement, sign-extended
        {0xB104, 0, 4, -10.0, 0xE000},
        {0xB104, 0, 4, 10.0, 0x1FFF},
        {0xB201, 2, 0, 0.0, 0x8000},   // 16-bit two's complement, unipolar
        {0xB201, 2, 0, -3.0, 0x8000},
        {0xB201, 2, 4, 0.0, 0x0000},
        {0xB203, 31, 2, 1.0, 13106},   // +-2.5 V, bipolar without the bit
        {0xB203, 5, 3, -1.25, 0x8000}, // +-1.25 V
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        auto b = MakeBoard({.model = c.model}, clock);
        SetInput(*b, c.channel, c.volts);
        const unsigned shift = c.model == 0xB203 ? 6 : 4;
        EXPECT_EQ(LvConvert(*b, c.channel | c.range << shift), c.raw)
            << std::hex << c.model << " channel " << std::dec << c.channel << " at " << c.volts << " V";
    }
}

TEST(LvConverterTest, SamplesAtTheStartAndIsDoneAConversionTimeLater) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB101}, clock);
    const uint64_t stepAt = 20'000;
    b->Signals().SetAnalogInput(1, std::make_shared<Step>(-10.0, 10.0, stepAt));
    b->Write(kW, LvConverter::kStartSource, 4, 1);
    b->Write(kW, LvConverter::kSelect, 4, 1 | 4u << 4);
    clock.RunUntil(stepAt - 500);
    b->Write(kW, LvConverter::kStart, 2, 0);
    EXPECT_EQ(b->Read(kW, LvConverter::kStatus, 2) & 1u, 0u);
    clock.RunUntil(stepAt - 500 + 799);
    EXPECT_EQ(b->Read(kW, LvConverter::kStatus, 2) & 1u, 0u);
    clock.StepBy(1);
    EXPECT_EQ(b->Read(kW, LvConverter::kStatus, 2) & 1u, 1u);
    // The input changed during the conversion; the sample was taken before.
    EXPECT_EQ(b->Read(kW, LvConverter::kResult, 2), 0u);
    EXPECT_EQ(b->FindPart<LvConverter>()->Conversions(), 1u);
}

TEST(LvConverterTest, AStartTooSoonAfterAChannelChangeSamplesTheOldChannel) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB101}, clock);
    SetInput(*b, 0, -10.0);
    SetInput(*b, 1, 10.0);
    EXPECT_EQ(LvConvert(*b, 0 | 4u << 4), 0u);
    // Channel 1 selected, started after 2 us: still channel 0.
    b->Write(kW, LvConverter::kSelect, 4, 1 | 4u << 4);
    clock.Stall(2'000);
    b->Write(kW, LvConverter::kStart, 2, 0);
    clock.Stall(1'000);
    EXPECT_EQ(b->Read(kW, LvConverter::kResult, 2), 0u);
    // Settled now.
    clock.Stall(5'000);
    b->Write(kW, LvConverter::kStart, 2, 0);
    clock.Stall(1'000);
    EXPECT_EQ(b->Read(kW, LvConverter::kResult, 2), 4095u);
}

TEST(LvConverterTest, OnlyASoftwareStartSourceTakesTheStart) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xB201}, clock);
    auto* adc = b->FindPart<LvConverter>();
    b->Write(kW, LvConverter::kStartSource, 4, 2);
    b->Write(kW, LvConverter::kStart, 2, 0);
    clock.Stall(5'000);
    EXPECT_EQ(adc->Conversions(), 0u);
    EXPECT_EQ(b->Read(kW, LvConverter::kStatus, 2) & 1u, 0u);
}

TEST(RkConverterTest, ResultComesInTwoHalvesAndIsAlwaysBipolar) {
    struct Case {
        uint16_t model;
        unsigned channel;
        uint32_t gain;
        double volts;
        uint32_t code;
    };
    const Case cases[] = {
        {0xC101, 2, 0, 2.5, 2559},
        {0xC101, 7, 1, -5.0, 0},
        {0xC201, 15, 2, 1.0, 3071},
        {0xC201, 0, 3, 0.0, 2048},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        auto b = MakeBoard({.model = c.model}, clock);
        SetInput(*b, c.channel, c.volts);
        const uint32_t control = c.channel | c.gain << 4 | 1u << 6;
        b->Write(kW, RkConverter::kControl, 4, control);
        clock.Stall(12'000);
        b->Write(kW, RkConverter::kStart, 2, 0);
        clock.Stall(3'000);
        EXPECT_EQ(b->Read(kW, RkConverter::kControl, 2) & 1u, 1u);
        const uint32_t high = b->Read(kW, RkConverter::kResult, 2);
        b->Write(kW, RkConverter::kControl, 4, control | RkConverter::kLowHalf);
        const uint32_t low = b->Read(kW, RkConverter::kResult, 2);
        EXPECT_EQ(high, c.code >> 4) << std::hex << c.model;
        EXPECT_EQ(low, (c.code & 0xF) << 4) << std::hex << c.model;
    }
}

// ---- Outputs -----------------------------------------------------------------------

TEST(AnalogOutputTest, OutputLinesKeepTheirHistory) {
    VirtualClock clock;
    auto b = MakeBoard({.model = 0xC101}, clock);
    const AnalogOutputLine* line = b->Signals().AnalogOutput(1);
    ASSERT_NE(line, nullptr);
    clock.StepBy(1'000);
    b->Write(2, 4, 4, 0x400);  // +5 V
    clock.StepBy(1'000);
    b->Write(2, 4, 4, 0xC00);  // -5 V
    EXPECT_DOUBLE_EQ(line->VoltsAt(999), 0.0);
    EXPECT_DOUBLE_EQ(line->VoltsAt(1'000), 5.0);
    EXPECT_DOUBLE_EQ(line->VoltsAt(5'000), -5.0);
    std::vector<std::pair<uint64_t, double>> changes;
    line->ForEachChange(0, 2'000, [&](uint64_t t, double v) { changes.emplace_back(t, v); });
    EXPECT_EQ(changes, (std::vector<std::pair<uint64_t, double>>{{1'000, 5.0}, {2'000, -5.0}}));
    EXPECT_EQ(b->Signals().AnalogOutput(2), nullptr);
}

TEST(AnalogOutputTest, B301IsExactOnlyWithItsFactoryCalibration) {
    VirtualClock clock;
    BoardConfig config{.model = 0xB301};
    config.eeprom[50 + 2] = 0x7A40;  // channel 2, +-10 V: wiper 0 0x7A, wiper 1 0x40
    config.eeprom[58 + 2] = 0x8130;  // +-5 V
    config.eeprom[50 + 6] = 0x9050;  // channel 6 has only its +-10 V word
    config.eeprom[58 + 6] = 0x1111;
    auto b = MakeBoard(config, clock);
    auto* ao = b->FindPart<AnalogOutputs>();
    auto trim = [&](unsigned ch, uint16_t word) {
        test::SendPotWord(*b, 3, ch < 4 ? 0x20 : 0x24, ch % 4, 1, static_cast<uint8_t>(word & 0xFF));
        test::SendPotWord(*b, 3, ch < 4 ? 0x20 : 0x24, ch % 4, 0, static_cast<uint8_t>(word >> 8));
    };
    b->Write(2, 4 * 2, 4, 0xC000);  // +5 V at +-10 V
    // Wipers at mid-scale after power-up: 0x80 - 0x7A = 6 steps of gain,
    // 0x80 - 0x40 = 64 steps of offset.
    EXPECT_NEAR(ao->Volts(2), 5.0 * 1.006 + 0.064, 1e-9);
    trim(2, 0x7A40);
    EXPECT_DOUBLE_EQ(ao->Volts(2), 5.0);
    EXPECT_DOUBLE_EQ(b->Signals().AnalogOutput(2)->VoltsAt(clock.NowNs()), 5.0);
    // +-5 V with the +-10 V trim still in place, then with its own.
    b->Write(2, 0x20, 4, 1u << 2 | 1u << 6);
    EXPECT_NEAR(ao->Volts(2), 2.5 * (1 + 0.001 * (0x7A - 0x81)) + 0.001 * (0x40 - 0x30), 1e-9);
    trim(2, 0x8130);
    EXPECT_DOUBLE_EQ(ao->Volts(2), 2.5);
    // One step of wiper 1 is 1 mV.
    test::SendPotWord(*b, 3, 0x20, 2, 1, 0x31);
    EXPECT_NEAR(ao->Volts(2), 2.501, 1e-9);

    trim(6, 0x9050);
    b->Write(2, 4 * 6, 4, 0x4000);
    EXPECT_DOUBLE_EQ(ao->Volts(6), -2.5);
}

TEST(AnalogOutputTest, B301BehindA9030BridgeKeepsItsWordsHigher) {
    VirtualClock clock;
    BoardConfig config{.model = 0xB301, .bridge = kBridge9030};
    config.eeprom[68 + 1] = 0x6655;
    auto b = MakeBoard(config, clock);
    EXPECT_EQ(b->FindPart<AnalogOutputs>()->FactoryWord(1), 0x6655u);
    EXPECT_EQ(b->FindPart<AnalogOutputs>()->FactoryWord(0), 0xFFFFu);
}

}  // namespace
}  // namespace boards
