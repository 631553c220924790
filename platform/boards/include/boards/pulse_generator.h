// The pulse generator of 0xB501: four channels dividing a 10 MHz clock in
// two stages, each running continuously or for a given number of pulses.
//
// Registers (channel ch 0-3):
//   window 2 + 0x28        write  control nibble of channel ch in bits 4ch..4ch+3:
//                                 bit 0 start (a new train), bit 1 divisors being
//                                 loaded (output held), bit 2 run, bit 3 finite
//   window 4 + 8ch         write  main count g, as its two's complement
//   window 4 + 8ch + 0x4   write  prescaler f, as its two's complement
//   window 4 + 0x20 + 4ch  write  16-bit pulse count of a finite train: the two's
//                                 complement of (pulses + 2); 0 stands for 65536
//   window 4 + 0x10        read   bit ch set once the channel's finite train has
//                                 produced its last pulse (cleared by a start)
//
// While a channel runs its output has a rising edge every g x f clock
// periods, the first one a full period after it started running, and is
// high for the first half of each period. Taking the run bit away holds the
// output low; a train that is run again without a start step (a change of
// rate) continues: a finite train then produces only the pulses it still
// owes, at the new period.
//
// Each channel's output is published as the board's pulse output ch
// (BoardSignals::PulseOutput), so a rack can wire it to another board's
// counter, frequency or gate input.
#pragma once

#include <boards/board.h>
#include <boards/signals.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace boards {

class PulseGenerator : public Part {
public:
    static constexpr unsigned kChannels = 4;
    static constexpr uint64_t kClockPeriodNs = 100;  // 10 MHz

    explicit PulseGenerator(Board& board);
    ~PulseGenerator() override;

    const LogicSignal& Output(unsigned channel) const;
    // Pulses the channel's current train has produced up to tNs.
    uint64_t PulsesOfTrain(unsigned channel, uint64_t tNs) const;

    // A stretch of time during which a channel ran at one period.
    struct Run {
        uint64_t startNs;
        uint64_t periodNs;  // 0: no output
        uint64_t limit;     // pulses this run may produce
        uint64_t endNs;     // when it stopped (max: still running)
    };

private:
    class ChannelOutput;

    void WriteControl(uint32_t word);
    uint64_t PeriodNs(unsigned channel) const;
    uint64_t PulseCount(unsigned channel) const;

    Board& m_board;
    std::array<std::unique_ptr<ChannelOutput>, kChannels> m_outputs;
    std::array<uint32_t, kChannels> m_nibble{};
    std::array<bool, kChannels> m_newTrain{};
    std::array<bool, kChannels> m_finite{};
    std::array<uint64_t, kChannels> m_trainPulses{};  // a finite train's length
    std::array<size_t, kChannels> m_trainFirstRun{};
};

}  // namespace boards
