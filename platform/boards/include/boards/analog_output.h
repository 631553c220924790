// Analog output channels: one 32-bit value register per channel at
// window + 4 * channel, and on boards with selectable ranges a range word
// (bit c set = channel c in the +-5 V range). The model keeps the code each
// channel was last given and turns it into the voltage the channel drives,
// using the board's code format, and publishes each channel as an output
// line (its volts over virtual time) for wiring and the control interface.
//
// The eight-channel board 0xB301 trims every channel with two
// potentiometer wipers (its calibration ports in window 3). Its output is
// exact only while the wipers hold the bytes its EEPROM held at power-up for
// the channel's range (the factory calibration: the +-10 V word at 50 + c,
// the +-5 V word at 58 + c, or 68 + c and 76 + c behind a 0x9030 bridge; the
// low byte for wiper 1, the high byte for wiper 0; channels 6 and 7 have no
// +-5 V word and use their +-10 V word). Each step of wiper 1 away from its
// byte adds 1 mV of offset, each step of wiper 0 adds 0.1 % of gain error.
//
// 0xB301's registers beside the values: + 0x20 written is the range word,
// + 0x20 and + 0x24 are read after a write of channel 0 or 1, + 0x24 is
// written 0 before every value write, + 0x28 is the control word, and window
// 4 + 0x10 the waveform clock control. Value registers of 0xB301 and 0xC302
// may be read (the driver reads them to complete a write); they read 0.
#pragma once

#include <boards/board.h>
#include <boards/signals.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace boards {

enum class DaCoding : uint8_t {
    TwosComplement12,  // 0x000 = 0 V, 0x7FF = +full scale, 0x800 = -full scale
    OffsetBinary12,    // 0x800 = 0 V
    OffsetBinary16,    // 0x8000 = 0 V
    TwosComplement16,  // 0x0000 = 0 V
};

struct AoSpec {
    unsigned channels = 0;
    unsigned window = 2;
    uint32_t offset = 0;
    DaCoding coding = DaCoding::TwosComplement12;
    // Range word register (same window), if the board has selectable ranges.
    std::optional<uint32_t> rangeOffset;
    // Calibrated by potentiometers from the EEPROM's factory words (0xB301).
    bool calibrated = false;
    // The value registers answer reads (with 0).
    bool readable = false;
};

// One channel's volts over time: piecewise constant, changes kept in a
// bounded history.
class DaOutputLine final : public AnalogOutputLine {
public:
    static constexpr size_t kHistory = 4096;

    double VoltsAt(uint64_t tNs) const override;
    void ForEachChange(uint64_t t0Ns, uint64_t t1Ns,
                       const std::function<void(uint64_t, double)>& fn) const override;
    void Drive(uint64_t tNs, double volts);

private:
    mutable std::mutex m_mutex;
    double m_before = 0.0;  // volts before the oldest change kept
    std::deque<std::pair<uint64_t, double>> m_changes;
};

class AnalogOutputs : public Part {
public:
    static constexpr uint32_t kChannelStride = 4;
    static constexpr double kFullScaleVolts = 10.0;
    static constexpr double kReducedScaleVolts = 5.0;
    static constexpr double kOffsetPerStep = 0.001;  // volts per step of wiper 1
    static constexpr double kGainPerStep = 0.001;    // fraction per step of wiper 0

    AnalogOutputs(Board& board, const AoSpec& spec);
    ~AnalogOutputs() override;

    const AoSpec& Spec() const { return m_spec; }
    unsigned Channels() const { return m_spec.channels; }

    // The code last written to the channel (masked to the converter's bits)
    // and how many times it was written since power-up.
    uint32_t Code(unsigned channel) const;
    uint64_t WriteCount(unsigned channel) const;
    bool ReducedRange(unsigned channel) const;
    double FullScale(unsigned channel) const;
    // What the code and range alone give, without calibration error.
    double IdealVolts(unsigned channel) const;
    // What the channel drives now.
    double Volts(unsigned channel) const;
    // What the channel would drive for `code` with its range and trim now
    // (waveform playback converts its points through here).
    double VoltsForCode(unsigned channel, uint32_t code) const;
    // A gate on value writes: while it answers false for a channel, a write
    // of its value register does not reach the converter (0xB301 loading
    // its point memory).
    void SetWriteGate(std::function<bool(unsigned channel)> gate);
    // The factory calibration word for the channel's current range (0xB301).
    uint16_t FactoryWord(unsigned channel) const;
    const DaOutputLine& Line(unsigned channel) const { return *m_lines.at(channel); }

private:
    void Update(unsigned channel);
    void UpdateAll();
    double IdealVoltsForCode(unsigned channel, uint32_t code) const;

    Board& m_board;
    const AoSpec m_spec;
    std::vector<uint64_t> m_writes;
    std::vector<uint32_t> m_codes;  // what each converter was given
    std::function<bool(unsigned)> m_gate;
    std::vector<std::unique_ptr<DaOutputLine>> m_lines;
    // 0xB301: factory words (+-10 V, +-5 V) per channel, read at power-up.
    std::array<std::array<uint16_t, 2>, 8> m_factory{};
};

}  // namespace boards
