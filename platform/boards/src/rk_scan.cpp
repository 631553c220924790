// The RK family's continuous scan (see rk_scan.h).
#include "boards/rk_scan.h"

#include "boards/rk_converter.h"
#include "boards/signals.h"

#include <algorithm>

namespace boards {

namespace {

// Drives repeated conversions from the pacer or the external clock, whichever the converter's
// start source selects. The edge timer starts a conversion at a rising edge and sets itself for
// the next one, while the done timer marks the result ready and raises the interrupt request. A
// clear write withdraws that request. Control writes, input changes and PacerChanged all lead to
// Reschedule, which keeps the edge timer in step with the current clock.
constexpr unsigned kWindow = 1;
constexpr uint32_t kOverruns = 0x0C;
constexpr uint32_t kSourcePacer = 2;
constexpr uint32_t kSourceExternal = 4;
constexpr uint64_t kMaxCount = 0xFFFF;

}  // namespace

RkScan::RkScan(Board& board, RkConverter& converter, PacerSource pacer)
    : m_board(board), m_converter(converter), m_pacer(std::move(pacer)),
      m_edge(std::make_unique<BoardTimer>(board, [this](uint64_t due) { OnEdge(due); })),
      m_done(std::make_unique<BoardTimer>(board, [this](uint64_t due) { OnDone(due); })) {
    m_converter.SetClearHook([this](uint32_t) {
        m_request = false;
        m_board.SetIrqRequest(kIrqAcquisition, false);
    });
    m_converter.SetControlHook([this](uint32_t) { Reschedule(m_board.Clock().NowNs()); });
    m_board.Declare(kWindow, kOverruns, RegSpec::Input("conversion overruns", [this](const RegCycle&) {
        // The register stops at 65535 instead of wrapping; Overruns() still returns the full
        // count.
        return static_cast<uint32_t>(std::min(m_overruns, kMaxCount));
    }));
    m_board.Signals().AddInputListener([this] {
        auto guard = m_board.Lock();
        Reschedule(m_board.Clock().NowNs());
    });
}

RkScan::~RkScan() {
    // The timer callbacks use this object, so both timers go while the members they touch still
    // exist.
    m_edge.reset();
    m_done.reset();
}

const LogicSignal* RkScan::Clock() const {
    switch (m_converter.StartSource()) {
        case kSourcePacer:
            return m_pacer ? m_pacer() : nullptr;
        case kSourceExternal:
            return m_board.Signals().Logic(LogicInput::ExternalClock, 0).get();
        default:
            return nullptr;
    }
}

void RkScan::PacerChanged() {
    auto guard = m_board.Lock();
    Reschedule(m_board.Clock().NowNs());
}

// The next start is the clock's first rising edge after now (an edge at
// this very instant has been served or is being served).
void RkScan::Reschedule(uint64_t now) {
    const LogicSignal* clock = Clock();
    const auto edge = clock != nullptr ? clock->NthRisingEdge(now + 1, 1) : std::nullopt;
    if (!edge) {
        m_edge->Disarm();
        return;
    }
    // A timer already set for this edge is left alone, so a control write that changes nothing
    // relevant does not rearm it.
    if (!m_edge->Armed() || m_edge->DueNs() != *edge) m_edge->ArmAt(*edge);
}

void RkScan::OnEdge(uint64_t due) {
    // A result nobody took is about to be replaced.
    if (m_request || m_converting) ++m_overruns;
    m_converter.StartConversion();
    m_converting = true;
    m_lastEdge = due;
    m_done->ArmAt(due + m_converter.ConversionNs());
    // Searching from the edge's due time, not from the current clock reading, keeps an edge that
    // passed in between from being skipped.
    Reschedule(due);
}

void RkScan::OnDone(uint64_t) {
    m_converting = false;
    m_request = true;
    m_board.SetIrqRequest(kIrqAcquisition, true);
}

uint64_t RkScan::Overruns() const {
    auto guard = m_board.Lock();
    return m_overruns;
}

}  // namespace boards
