// The RK family's continuous scan: conversions started by the edges of the
// pacer (counter 2 of the first 8254 chip, which counts counter 1's output,
// which divides the 5 MHz crystal) or of the rack's external clock, one
// interrupt request per finished conversion.
//
// The converter itself (channel select, track-and-hold, result halves) is
// the RkConverter part; this part starts its conversions at the clock's
// edges and raises the acquisition request when a conversion is done. The
// write of window 1 + 0x00 acknowledges the request. A conversion that
// finishes while the request of the one before is still pending is an
// overrun: its predecessor's result is lost (counted, see Overruns()).
//
// Register (window 1 + 0x0C, read): conversions whose result was lost
// because the one before was not yet acknowledged (16 bits, saturating).
//
// Only the events that change the interrupt state are scheduled: the next
// edge and the end of its conversion. The pacer is whatever signal the
// board wires to the converter's start (on the RK boards counter 2 of the
// first counter chip): it is handed in as a function, so this part does not
// depend on how the chip is modelled.
#pragma once

#include <boards/board.h>
#include <boards/board_timer.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace boards {

class RkConverter;
class LogicSignal;

class RkScan : public Part {
public:
    using PacerSource = std::function<const LogicSignal*()>;

    RkScan(Board& board, RkConverter& converter, PacerSource pacer);
    ~RkScan() override;

    uint64_t Overruns() const;
    // Call after the pacer was reprogrammed: its next edge moved.
    void PacerChanged();

private:
    void Reschedule(uint64_t now);
    void OnEdge(uint64_t due);
    void OnDone(uint64_t due);
    const LogicSignal* Clock() const;

    Board& m_board;
    RkConverter& m_converter;
    PacerSource m_pacer;
    std::unique_ptr<BoardTimer> m_edge;
    std::unique_ptr<BoardTimer> m_done;
    bool m_request = false;
    bool m_converting = false;
    uint64_t m_lastEdge = 0;
    uint64_t m_overruns = 0;
};

}  // namespace boards
