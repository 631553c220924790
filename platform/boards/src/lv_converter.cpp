// The LV converter's single-conversion registers.
#include "boards/lv_converter.h"

#include "adc_core.h"

namespace boards {

LvConverter::LvConverter(Board& board, const LvConverterSpec& spec)
    : m_board(board), m_spec(spec),
      m_core(std::make_unique<detail::AdcCore>(board, spec.channels, spec.coding, spec.amplifier,
                                               spec.conversionNs, spec.settleNs)) {
    m_board.OnRead(kWindow, kResult, [this](const RegCycle&) {
        // 16 data lines; the upper half of the word is not driven.
        return m_core->Result() & 0xFFFFu;
    });
    m_board.OnWrite(kWindow, kResult, [this](const RegCycle& c) {
        if (m_hooks.clear) m_hooks.clear(c.value);
    });
    m_board.OnRead(kWindow, kStatus, [this](const RegCycle&) {
        return m_core->Done() ? kStatusDone : 0u;
    });
    m_board.OnWrite(kWindow, kMode, [this](const RegCycle& c) {
        if (m_hooks.mode) m_hooks.mode(c.value);
    });
    m_board.OnWrite(kWindow, kStart, [this](const RegCycle&) {
        if (StartSource() == kSourceSoftware) m_core->Start();
    });
    m_board.OnRead(kWindow, kStart, [this](const RegCycle&) {
        return m_hooks.step ? m_hooks.step() : 0u;
    });
    m_board.OnWrite(kWindow, kSelect, [this](const RegCycle& c) {
        const uint32_t word = (c.previous & ~c.mask) | c.value;
        if (Mode() == kModeLoadQueue && m_hooks.entry) {
            m_hooks.entry(word);
            return;
        }
        m_core->Select({ChannelOf(word), RangeOf(word)});
    });
    m_board.OnWrite(kWindow, kStartSource, [](const RegCycle&) {});
}

LvConverter::~LvConverter() = default;

void LvConverter::SetQueueHooks(QueueHooks hooks) {
    auto guard = m_board.Lock();
    m_hooks = std::move(hooks);
}

uint32_t LvConverter::Mode() const { return m_board.Latch(kWindow, kMode); }
uint32_t LvConverter::StartSource() const { return m_board.Latch(kWindow, kStartSource) & 0xFFu; }

unsigned LvConverter::ChannelOf(uint32_t select) const {
    return select & ((1u << m_spec.rangeShift) - 1u);
}
uint32_t LvConverter::RangeOf(uint32_t select) const { return (select >> m_spec.rangeShift) & 7u; }

uint32_t LvConverter::SampleCode(unsigned channel, uint32_t rangeCode, uint64_t tNs) const {
    auto guard = m_board.Lock();
    return m_core->Code(channel, rangeCode, tNs);
}

uint64_t LvConverter::Conversions() const {
    auto guard = m_board.Lock();
    return m_core->Conversions();
}

}  // namespace boards
