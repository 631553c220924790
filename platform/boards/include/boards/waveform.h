// Waveform playback of the eight-channel output board 0xB301: channels 0
// and 1 each have a memory of 4096 16-bit points, a write address, an end
// index, a loop counter and a two-stage divider of the board's 10 MHz
// clock. The board plays by itself; everything it does is computed from
// virtual time when it is asked, without events.
//
// Registers (byte c of a control word belongs to channel c):
//   window 2 + 0x28        output control: bit 2 set = loading (a value write
//                          goes to the point memory, not the converter), a
//                          rising edge of bit 0 while loading stores the
//                          channel's value register at the write address and
//                          steps it; bit 1 set = the converter follows the
//                          point memory, clear = its value register
//   window 2 + 0x30 + 4c   read after each point write: reads 0
//   window 3 + 0x0C        memory control: a rising edge of bit 2 puts the
//                          write address back to 0; bit 1 = loop count active
//   window 3 + 0x10 + 8c   write: index of the last point (12 bits)
//   window 3 + 0x14 + 8c   loop register, read/write; loops - 1 in the low 16 bits
//   window 4 + 0x00 + 8c   write: divider, NOT (q - 1); q of 16 bits
//   window 4 + 0x04 + 8c   write: prescaler, NOT k; the clock divides by (k + 1)
//   window 4 + 0x10        write: clock control; bit 0 rising = reset (point 0,
//                          the loop counter reloaded from the loop register),
//                          bit 1 rising = latch divider and prescaler, bits 2
//                          and 3 both set = run
//   window 4 + 0x10 + 8c   read: the current point index (12 bits)
//   window 4 + 0x14 + 8c   read: the loop counter (16 bits)
// On this board window 4 + 0x00..0x0C also read the 32-bit counters and
// + 0x18/0x1C also take their clears; those meanings are the counters'.
//
// Playback steps one point per (q * (k + 1)) clock periods from the instant
// the run bits are both set. With the loop count active the counter counts
// down at the end of each pass; after the pass that ends with the counter at
// 0 the channel stops at the last point and holds it. Without it (endless)
// the counter still counts down at the end of each pass and wraps at 16 bits.
// A reset (which a rate change includes) starts again at point 0.
//
// The part keeps its state under the board's lock, also when another board
// reads the output line (a wired input); the board has no inputs of its own,
// so it never waits for another board's lock while holding its own.
#pragma once

#include <boards/analog_output.h>
#include <boards/board.h>
#include <boards/signals.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

namespace boards {

class WaveformPlayer : public Part {
public:
    static constexpr unsigned kChannels = 2;
    static constexpr size_t kPoints = 4096;
    static constexpr uint64_t kClockPeriodNs = 100;  // 10 MHz

    explicit WaveformPlayer(Board& board);
    ~WaveformPlayer() override;

    // The point index and loop counter at virtual time t (as the registers
    // read them).
    uint32_t PositionAt(unsigned channel, uint64_t tNs) const;
    uint32_t LoopsLeftAt(unsigned channel, uint64_t tNs) const;
    uint16_t Point(unsigned channel, size_t index) const;
    // Nanoseconds per point as latched; 0 before the first latch.
    uint64_t PointPeriodNs(unsigned channel) const;

private:
    // One stretch of a channel's behaviour between two register writes.
    struct Segment {
        uint64_t startNs = 0;
        bool fromMemory = false;  // the converter follows the point memory
        bool running = false;
        uint64_t periodNs = 0;
        uint32_t startIndex = 0;
        uint32_t startLoops = 0;
        uint32_t points = 1;      // end index + 1
        bool counted = false;     // loop count active
        bool finished = false;
    };

    class Line final : public AnalogOutputLine {
    public:
        Line(const WaveformPlayer& player, unsigned channel) : m_player(player), m_channel(channel) {}
        double VoltsAt(uint64_t tNs) const override;
        void ForEachChange(uint64_t t0Ns, uint64_t t1Ns,
                           const std::function<void(uint64_t, double)>& fn) const override;

    private:
        const WaveformPlayer& m_player;
        unsigned m_channel;
    };

    struct Channel {
        std::array<uint16_t, kPoints> memory{};
        uint32_t writeAddress = 0;
        uint32_t endIndex = 0;
        uint32_t pendingDivider = 1;
        uint32_t pendingPrescale = 0;
        uint64_t periodNs = 0;
        std::deque<Segment> segments;  // the newest last; bounded
        std::unique_ptr<Line> line;
    };

    static constexpr size_t kSegmentHistory = 256;

    const Segment& SegmentAt(unsigned channel, uint64_t tNs) const;
    static uint64_t Steps(const Segment& s, uint64_t tNs);
    static uint32_t IndexAt(const Segment& s, uint64_t tNs);
    static uint32_t LoopsAt(const Segment& s, uint64_t tNs);
    static bool FinishedAt(const Segment& s, uint64_t tNs);
    double SegmentVolts(unsigned channel, const Segment& s, uint64_t tNs) const;
    // Starts a new segment now from the state at this instant, changed by `change`.
    template <class F>
    void Change(unsigned channel, F&& change);

    void OnOutputControl(const RegCycle& cycle);
    void OnMemoryControl(const RegCycle& cycle);
    void OnClockControl(const RegCycle& cycle);

    Board& m_board;
    AnalogOutputs* m_outputs;
    std::array<Channel, kChannels> m_channels;
    uint32_t m_daCtl = 0;
    uint32_t m_memCtl = 0;
    uint32_t m_clkCtl = 0;
};

}  // namespace boards
