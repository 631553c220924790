// The LV converter's single-conversion registers.
#include "boards/lv_converter.h"

#include "adc_core.h"

namespace boards {

LvConverter::LvConverter(Board& board, const LvConverterSpec& spec)
    : m_board(board), m_spec(spec),
      m_core(std::make_unique<detail::AdcCore>(board, spec.channels, spec.coding, spec.amplifier,
                                               spec.conversionNs, spec.settleNs)) {
    constexpr uint8_t k16or32 = kWidth16 | kWidth32;
    m_board.Declare(kWindow, kResult, RegSpec::Control(
        "result / clear",
        // 16 data lines; the upper half of the word is not driven.
        [this](const RegCycle&) { return m_core->Result() & 0xFFFFu; },
        [this](const RegCycle& c) {
            if (m_hooks.clear) m_hooks.clear(c.Merged());
        },
        k16or32));
    m_board.Declare(kWindow, kStatus, RegSpec::Control(
        "status / mode", [this](const RegCycle&) { return m_core->Done() ? kStatusDone : 0u; },
        [this](const RegCycle& c) {
            if (m_hooks.mode) m_hooks.mode(c.Merged());
        },
        k16or32));
    // Reading this register has a side effect when a step hook is set, since the hook may move the
    // queue pointer. A write starts a conversion only if software is the selected start source.
    m_board.Declare(kWindow, kStart, RegSpec::Control(
        "queue step / software start", [this](const RegCycle&) { return m_hooks.step ? m_hooks.step() : 0u; },
        [this](const RegCycle&) {
            if (StartSource() == kSourceSoftware) m_core->Start();
        },
        k16or32));
    m_board.Declare(kWindow, kSelect, RegSpec::Output(
        "channel select / queue entry",
        [this](const RegCycle& c) {
            const uint32_t word = c.Merged();
            // One register serves two purposes. In queue loading mode the word goes to the entry
            // hook and the current selection of the core stays untouched; without that hook it
            // selects channel and range as usual.
            if (Mode() == kModeLoadQueue && m_hooks.entry) {
                m_hooks.entry(word);
                return;
            }
            m_core->Select({ChannelOf(word), RangeOf(word)});
        },
        kWidth8 | kWidth32));
    m_board.Declare(kWindow, kStartSource, RegSpec::Output("conversion start source"));
}

LvConverter::~LvConverter() = default;

// Replaces the whole set at once. Members may be left empty, as the register handlers test each
// hook before calling it.
void LvConverter::SetQueueHooks(QueueHooks hooks) {
    auto guard = m_board.Lock();
    m_hooks = std::move(hooks);
}

uint32_t LvConverter::Mode() const { return m_board.Latch(kWindow, kMode); }
uint32_t LvConverter::StartSource() const { return m_board.Latch(kWindow, kStartSource) & 0xFFu; }

// The channel takes the bits below rangeShift and the range the three bits above. With a shift of
// 4, word 0x35 means channel 5, range 3.
unsigned LvConverter::ChannelOf(uint32_t select) const {
    return select & ((1u << m_spec.rangeShift) - 1u);
}
uint32_t LvConverter::RangeOf(uint32_t select) const { return (select >> m_spec.rangeShift) & 7u; }

// Takes channel, range and time from the caller, so a scan can ask for a past instant without
// going through Select or Start.
uint32_t LvConverter::SampleCode(unsigned channel, uint32_t rangeCode, uint64_t tNs) const {
    auto guard = m_board.Lock();
    return m_core->Code(channel, rangeCode, tNs);
}

LvConverter::Probe LvConverter::ProbeOf(unsigned channel, uint32_t rangeCode) const {
    Probe probe{nullptr, m_spec.coding, InputRange(m_spec.amplifier, rangeCode)};
    if (channel < m_spec.channels) probe.signal = m_board.Signals().AnalogInput(channel);
    return probe;
}

uint64_t LvConverter::Conversions() const {
    auto guard = m_board.Lock();
    return m_core->Conversions();
}

}  // namespace boards
