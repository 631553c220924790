// The LV family's continuous-scan converter: the channel queue, the start
// sources, the two-stage scan and sample clocks, the FIFO with its
// thresholds and counters, the 8-bit scan counter and the acquisition
// interrupt with its acknowledge.
//
// Register map (window + offset; W = write, R = read). The first four are
// the single-conversion converter's registers, whose scan meanings reach
// this part through the converter's hooks:
//   1 + 0x00  W   acknowledge: clears the end-of-conversion and end-of-scan latches
//   1 + 0x04  W   channel-queue mode: 0 idle, 2 load, 3 run
//   1 + 0x08  R   steps the queue pointer (idle: back to entry 0; load: next entry)
//   1 + 0x0C  W   queue entry in load mode (low 8 bits): the select word's layout
//   1 + 0x10  W   queue configuration, then the last queue index (the last write counts)
//   1 + 0x14  W   interrupt source: 0 each conversion, 1 each scan,
//                 2 FIFO at the fixed threshold, 3 FIFO at the programmed level
//   1 + 0x18  RW  pacer control: 2 reset, 0 off, 8 burst, 9 plain
//   1 + 0x1C  W   conversion start source: 0 none, 1 software, 2 pacer, 4 external clock
//   2 + 0x00  R   FIFO data (oldest sample)
//   2 + 0x08  W   FIFO level (threshold - 1), loaded by FIFO control 4
//   2 + 0x0C  W   FIFO control: bit 0 clears the FIFO and its counters; 4 loads the level
//   2 + 0x10  R   FIFO overflow count: conversions dropped because the FIFO was full
//   2 + 0x14  R   FIFO underflow count: reads of an empty FIFO
//   4 + 0x00  W   sample clock divider  (one's complement)
//   4 + 0x04  W   sample clock prescaler (one's complement)
//   4 + 0x08  W   scan clock divider    (one's complement)
//   4 + 0x0C  W   scan clock prescaler  (one's complement)
//   4 + 0x14  W   scan counter: 1 clears and holds it, 0 releases
//   4 + 0x18  R   scans completed since the counter was last read (8 bits, read clears)
//
// Clocks. Each clock divides a tenth of the board's base clock (15 MHz,
// 30 MHz on 0xB203) by (divider + 1) x (prescaler + 1) / 2. In plain pacing
// (control 9) every scan-clock tick starts one conversion; in burst pacing
// (control 8) every tick starts a burst of all queue entries, one per
// sample-clock period; ticks that come while a burst runs are lost. With
// the external clock as start source each rising edge of the rack's
// external clock input does what a tick does. The first tick comes one
// period after pacing starts. Times are integer board cycles from that
// instant, converted to nanoseconds for each conversion on its own, so
// nothing accumulates.
//
// The FIFO holds conversion numbers, not values: a sample's value is taken
// from the rack's signal at its conversion's instant when it is read. Only
// the instants at which the interrupt request changes are scheduled. A
// string read of the FIFO data register is served in one go, with the
// conversion instants stepped in exact integer arithmetic.
//
// 0xB209's first block after the FIFO starts is one sample short: the
// threshold interrupt comes one sample early and the conversion that would
// have completed the block is not stored.
#pragma once

#include <boards/board.h>
#include <boards/board_timer.h>
#include <boards/lv_converter.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>

namespace boards {

struct LvScanSpec {
    uint32_t baseHz = 15'000'000;
    uint32_t fifoDepth = 2048;
    bool programmableLevel = true;  // false: the level register belongs to another part
    bool firstBlockShort = false;   // 0xB209
};

// The description of a model whose converter scans continuously, or null.
const LvScanSpec* FindLvScanSpec(uint16_t model);

class LvScan : public Part {
public:
    static constexpr uint32_t kFixedThreshold = 1024;
    static constexpr unsigned kQueueEntries = 32;

    // Interrupt sources (1 + 0x14).
    static constexpr uint32_t kSourceConversion = 0;
    static constexpr uint32_t kSourceScan = 1;
    static constexpr uint32_t kSourceFixedLevel = 2;
    static constexpr uint32_t kSourceLevel = 3;

    // The queue registers the converter shares are taken over through its
    // hooks; samples are its codes, so single conversions and scans agree.
    LvScan(Board& board, const LvScanSpec& spec, LvConverter& converter);
    ~LvScan() override;

    // What tests and the control interface look at.
    uint32_t FifoLevel();
    uint64_t Overflows();
    uint64_t Underflows();
    uint64_t Conversions();  // since pacing started
    bool Running() const;
    // Instant of conversion n (from 0) of the current run.
    uint64_t ConversionTimeNs(uint64_t n) const;
    uint32_t Threshold() const;

private:
    struct Range {
        uint64_t first;
        uint64_t end;
    };
    enum class Pacing : uint8_t { Off, Internal, External };

    void Start(uint64_t now);
    void Stop(uint64_t now);
    void Reconsider(uint64_t now);
    uint64_t TotalConversions() const { return m_convBase + m_produced; }
    uint64_t TotalScans() const;
    uint8_t EntryOf(uint64_t n) const;
    void ResetFifo();
    void Materialise(uint64_t now);
    uint64_t ProducedBy(uint64_t now) const;
    uint32_t Level() const;
    void UpdateFullAt();
    uint32_t EffectiveThreshold() const;
    uint16_t SampleValue(uint64_t n) const;
    uint16_t PopFifo(uint64_t now);
    void PopFifoBlock(uint64_t now, uint32_t* out, size_t count);
    void SampleValues(uint64_t first, size_t count, uint32_t* out) const;
    void UpdateRequest(uint64_t now);
    void OnTimer(uint64_t due);
    uint64_t CyclesToNs(uint64_t halfCycles) const;
    uint64_t NsToHalfCycles(uint64_t ns) const;
    unsigned QueueLength() const { return m_lastIndex + 1; }

    Board& m_board;
    LvScanSpec m_spec;
    LvConverter& m_converter;
    std::unique_ptr<BoardTimer> m_timer;

    // Channel queue.
    std::array<uint8_t, kQueueEntries> m_entries{};
    unsigned m_pointer = 0;
    unsigned m_lastIndex = 0;
    uint32_t m_queueMode = 0;

    // Pacing of the current run.
    Pacing m_pacing = Pacing::Off;
    uint64_t m_startNs = 0;
    uint64_t m_periodHalf = 0;   // scan clock period x effective multiple, half base cycles
    uint64_t m_sampleHalf = 0;   // sample clock period, half base cycles
    unsigned m_group = 1;        // conversions per tick
    uint64_t m_produced = 0;     // conversions of this run accounted for so far
    unsigned m_runOffset = 0;    // queue pointer when the run started
    uint64_t m_convBase = 0;     // conversions and scans of earlier runs
    uint64_t m_scanBase = 0;

    // FIFO: values of earlier runs, then conversion ranges of this run.
    std::deque<uint16_t> m_frozen;
    std::deque<Range> m_fifo;
    uint32_t m_level = 0;
    uint32_t m_threshold = kFixedThreshold;
    uint64_t m_overflows = 0;
    uint64_t m_underflows = 0;
    uint16_t m_lastValue = 0;
    uint64_t m_fullAtNs = ~uint64_t{0};  // no sample can be dropped before this instant
    bool m_firstBlock = false;
    uint64_t m_blockStart = 0;

    // Scan counter and latches.
    uint64_t m_scansReported = 0;
    bool m_counterHeld = false;
    uint64_t m_ackConversions = 0;  // totals when the latches were last cleared
    uint64_t m_ackScans = 0;
};

}  // namespace boards
