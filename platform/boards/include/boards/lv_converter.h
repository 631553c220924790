// The LV family's analog-input converter, single conversions: channel
// select with gain and bipolar fields, start source, software start, done
// flag and result register, all in window 1.
//
//   + 0x00  read 16: result of the last finished conversion; write: clear
//   + 0x04  read 16: status, bit 0 = conversion done; write: mode (0 = single
//           conversions, 2 = load the channel queue, 3 = run it)
//   + 0x08  write 16: software start (taken when the start source is 1);
//           read: steps the channel queue
//   + 0x0C  write: channel select, channel | range code << 4 (<< 6 on 0xB203);
//           in mode 2 a channel-queue entry of the same layout
//   + 0x1C  write: start source, 1 software, 2 internal pacer, 4 external
//
// The channel queue, the FIFO and the pacers of continuous scans are a part
// of their own; it attaches through SetQueueHooks and reuses SampleCode, so
// that both paths quantise alike.
#pragma once

#include <boards/adc_coding.h>
#include <boards/board.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace boards {

namespace detail {
class AdcCore;
}

struct LvConverterSpec {
    unsigned channels = 16;
    AdCoding coding = AdCoding::OffsetBinary12;
    AdAmplifier amplifier = kAmplifierStandard;
    unsigned rangeShift = 4;          // of the range code in the channel select word
    uint64_t conversionNs = 800;      // start to done
    uint64_t settleNs = 5000;         // channel change to a valid sample
};

class LvConverter : public Part {
public:
    static constexpr unsigned kWindow = 1;
    static constexpr uint32_t kResult = 0x00;
    static constexpr uint32_t kStatus = 0x04;  // read
    static constexpr uint32_t kMode = 0x04;    // write
    static constexpr uint32_t kStart = 0x08;
    static constexpr uint32_t kSelect = 0x0C;
    static constexpr uint32_t kStartSource = 0x1C;
    static constexpr uint32_t kStatusDone = 1u << 0;
    static constexpr uint32_t kSourceSoftware = 1;
    static constexpr uint32_t kModeLoadQueue = 2;

    // What the scan part takes over. Each hook is optional.
    struct QueueHooks {
        std::function<void(uint32_t value)> clear;  // write of + 0x00
        std::function<void(uint32_t mode)> mode;    // write of + 0x04
        std::function<uint32_t()> step;             // read of + 0x08
        std::function<void(uint32_t entry)> entry;  // write of + 0x0C in mode 2
    };

    LvConverter(Board& board, const LvConverterSpec& spec);
    ~LvConverter() override;

    const LvConverterSpec& Spec() const { return m_spec; }
    void SetQueueHooks(QueueHooks hooks);

    uint32_t Mode() const;
    uint32_t StartSource() const;
    // Channel and range code of a select word or queue entry.
    unsigned ChannelOf(uint32_t select) const;
    uint32_t RangeOf(uint32_t select) const;
    // The code the converter produces for the channel's signal at tNs in
    // the range the code selects.
    uint32_t SampleCode(unsigned channel, uint32_t rangeCode, uint64_t tNs) const;
    // The same for a run of conversions of one channel in one range: its
    // signal and range looked up once.
    struct Probe {
        std::shared_ptr<const AnalogSignal> signal;  // null: 0 V
        AdCoding coding;
        AdInputRange range;
        uint32_t CodeAt(uint64_t tNs) const { return AdCode(coding, range, signal ? signal->VoltsAt(tNs) : 0.0); }
    };
    Probe ProbeOf(unsigned channel, uint32_t rangeCode) const;
    // Conversions started since power-up.
    uint64_t Conversions() const;

private:
    Board& m_board;
    const LvConverterSpec m_spec;
    std::unique_ptr<detail::AdcCore> m_core;
    QueueHooks m_hooks;
};

}  // namespace boards
