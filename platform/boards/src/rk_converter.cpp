// The RK converter's control word, start, status and result halves.
#include "boards/rk_converter.h"

#include "adc_core.h"

namespace boards {

namespace {
// Couples a converter core to three board registers: a control write selects channel and gain, a
// start write triggers a conversion, and result reads return one half of the finished code. The
// stored control word picks which half is read and whether software starts count. Clear and
// control writes are also passed to optional hooks, through which a scan can follow them. The
// public methods take the board lock themselves, while the register callbacks use the core
// directly.
constexpr unsigned kHighHalfShift = 4;
constexpr uint32_t kByte = 0xFF;
constexpr uint32_t kNibble = 0xF;
}  // namespace

RkConverter::RkConverter(Board& board, const RkConverterSpec& spec)
    : m_board(board), m_spec(spec),
      m_core(std::make_unique<detail::AdcCore>(board, spec.channels, AdCoding::RkOffsetBinary12,
                                               kAmplifierRk, spec.conversionNs, spec.settleNs)) {
    constexpr uint8_t k16or32 = kWidth16 | kWidth32;
    m_board.Declare(kWindow, kResult, RegSpec::Control(
        "result half / clear",
        [this](const RegCycle&) {
            // Code 0xABC reads as 0xC0 when the low half is selected and as 0xAB otherwise, so the
            // code is (high << 4) | (low >> 4).
            const uint32_t code = m_core->Result();
            return (ControlWord() & kLowHalf) != 0 ? (code & kNibble) << kHighHalfShift
                                                   : (code >> kHighHalfShift) & kByte;
        },
        [this](const RegCycle& c) {
            if (m_clear) m_clear(c.Merged());
        },
        k16or32));
    m_board.Declare(kWindow, kControl, RegSpec::Control(
        "status / control word", [this](const RegCycle&) { return m_core->Done() ? kStatusDone : 0u; },
        [this](const RegCycle& c) {
            const uint32_t word = c.Merged();
            // The core gets the new channel and gain before the hook runs, so a conversion started
            // from the hook would use them.
            m_core->Select({word & kChannelMask, (word >> kGainShift) & 3u});
            if (m_control) m_control(word);
        },
        k16or32));
    m_board.Declare(kWindow, kStart, RegSpec::Trigger(
        "software start",
        [this](const RegCycle&) {
            // With another start source selected, a software start is dropped; StartConversion
            // does not make this check.
            if (StartSource() == kSourceSoftware) m_core->Start();
        },
        k16or32));
}

RkConverter::~RkConverter() = default;

uint32_t RkConverter::ControlWord() const { return m_board.Latch(kWindow, kControl); }

void RkConverter::StartConversion() {
    auto guard = m_board.Lock();
    m_core->Start();
}

uint32_t RkConverter::SampleCode(unsigned channel, uint32_t gainCode, uint64_t tNs) const {
    auto guard = m_board.Lock();
    return m_core->Code(channel, gainCode, tNs);
}

uint64_t RkConverter::Conversions() const {
    auto guard = m_board.Lock();
    return m_core->Conversions();
}

void RkConverter::SetClearHook(std::function<void(uint32_t)> hook) {
    auto guard = m_board.Lock();
    m_clear = std::move(hook);
}

}  // namespace boards

namespace boards {

void RkConverter::SetControlHook(std::function<void(uint32_t)> hook) {
    auto guard = m_board.Lock();
    m_control = std::move(hook);
}

}  // namespace boards
