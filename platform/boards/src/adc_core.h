// The sampling core both single-conversion converters share: a multiplexer
// that needs time to settle after a channel change, a track-and-hold that
// samples at the start of a conversion, and a result that becomes valid a
// conversion time later. Everything is computed from virtual time when the
// registers are touched; no event is scheduled.
//
// Callers hold the board's lock.
#pragma once

#include "boards/adc_coding.h"
#include "boards/board.h"

#include <cstdint>

namespace boards::detail {

class AdcCore {
public:
    struct Selection {
        unsigned channel = 0;
        uint32_t rangeCode = 0;
        bool operator==(const Selection&) const = default;
    };

    AdcCore(Board& board, unsigned channels, AdCoding coding, const AdAmplifier& amplifier,
            uint64_t conversionNs, uint64_t settleNs)
        : m_board(board), m_channels(channels), m_coding(coding), m_amplifier(amplifier),
          m_conversionNs(conversionNs), m_settleNs(settleNs) {}

    // A new channel or range: the multiplexer and amplifier need the settle
    // time before a start samples it; until then a start still samples the
    // selection before.
    void Select(const Selection& next) {
        if (next == m_selected) {
            return;
        }
        const uint64_t now = m_board.Clock().NowNs();
        if (now - m_selectedAt >= m_settleNs) {
            m_settled = m_selected;
        }
        m_selected = next;
        m_selectedAt = now;
    }

    // Starts a conversion now; a start during a conversion is ignored.
    void Start() {
        const uint64_t now = m_board.Clock().NowNs();
        if (m_converting && now < m_doneAt) {
            return;
        }
        Retire();
        const Selection& sampled = now - m_selectedAt >= m_settleNs ? m_selected : m_settled;
        m_pending = Code(sampled.channel, sampled.rangeCode, now);
        m_doneAt = now + m_conversionNs;
        m_converting = true;
        ++m_conversions;
    }

    bool Done() {
        Retire();
        return m_hasResult && !m_converting;
    }
    // The last finished conversion's code (before the first: 0).
    uint32_t Result() {
        Retire();
        return m_result;
    }
    uint64_t Conversions() const { return m_conversions; }

    // The code of `channel` at `tNs` in the given range (channels the board
    // does not have read 0 V).
    uint32_t Code(unsigned channel, uint32_t rangeCode, uint64_t tNs) const {
        const double volts = channel < m_channels ? m_board.Signals().AnalogIn(channel, tNs) : 0.0;
        return AdCode(m_coding, InputRange(m_amplifier, rangeCode), volts);
    }

private:
    void Retire() {
        if (m_converting && m_board.Clock().NowNs() >= m_doneAt) {
            m_result = m_pending;
            m_hasResult = true;
            m_converting = false;
        }
    }

    Board& m_board;
    const unsigned m_channels;
    const AdCoding m_coding;
    const AdAmplifier m_amplifier;
    const uint64_t m_conversionNs;
    const uint64_t m_settleNs;

    Selection m_selected;
    Selection m_settled;
    uint64_t m_selectedAt = 0;
    bool m_converting = false;
    bool m_hasResult = false;
    uint64_t m_doneAt = 0;
    uint32_t m_pending = 0;
    uint32_t m_result = 0;
    uint64_t m_conversions = 0;
};

}  // namespace boards::detail
