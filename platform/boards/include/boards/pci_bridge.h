// The board's PCI interface chip and its local configuration registers in
// window 0:
//   0x00-0x48  local address ranges, bus region descriptors and chip
//              selects, loaded at power-up; read/write, 32-bit, the board's
//              behaviour does not depend on them here
//   0x4C       interrupt control and status (read/write; the status bit
//              reads the board's request)
//   0x50       control register: the serial EEPROM's pins, declared by the
//              SerialEeprom part
// Nothing else in window 0 decodes.
#pragma once

#include <boards/board.h>

#include <cstdint>

namespace boards {

class PciBridge : public Part {
public:
    static constexpr unsigned kWindow = 0;
    // Interrupt control/status.
    static constexpr uint32_t kLocalConfigEnd = 0x4C;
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
