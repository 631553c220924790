// The board's PCI interface chip, as far as the driver uses its local
// configuration registers in window 0: the interrupt control and status
// register. (The serial EEPROM's pins in the control register at 0x50 belong
// to the SerialEeprom part.)
#pragma once

#include <boards/board.h>

#include <cstdint>

namespace boards {

class PciBridge : public Part {
public:
    static constexpr unsigned kWindow = 0;
    // Interrupt control/status.
    static constexpr uint32_t kIntCsr = 0x4C;
    static constexpr uint32_t kIntCsrLocalEnable = 1u << 0;   // local interrupt input enabled
    static constexpr uint32_t kIntCsrLocalStatus = 1u << 2;   // read: the board requests
    static constexpr uint32_t kIntCsrPciEnable = 1u << 6;     // interrupt reaches the PCI line
    static constexpr uint32_t kIntCsrEnableMask = kIntCsrLocalEnable | kIntCsrPciEnable;

    explicit PciBridge(Board& board);

    // Whether the board's request currently reaches its interrupt line.
    bool InterruptEnabled() const;

private:
    Board& m_board;
};

}  // namespace boards
