// PCI interface: interrupt control and status register at window 0 + 0x4C.
//
// Writing both enable bits lets the board's interrupt request out onto its
// PCI line; the status bit always shows the request itself, so an interrupt
// routine on a shared line can tell whether its board is asking. The
// control bits read back as written, as the chip's do.
#include "boards/pci_bridge.h"

namespace boards {

PciBridge::PciBridge(Board& board) : m_board(board) {
    for (uint32_t offset = 0; offset < kLocalConfigEnd; offset += 4) {
        m_board.Declare(kWindow, offset, RegSpec::Latch("local configuration", kWidth32));
    }
    m_board.Declare(kWindow, kIntCsr,
                    RegSpec::Control(
                        "interrupt control/status",
                        [this](const RegCycle& cycle) {
                            const uint32_t control = cycle.previous & ~kIntCsrLocalStatus;
                            return m_board.IrqRequested() ? (control | kIntCsrLocalStatus) : control;
                        },
                        [this](const RegCycle&) { m_board.SetIrqGate(InterruptEnabled()); }));
}

bool PciBridge::InterruptEnabled() const {
    return (m_board.Latch(kWindow, kIntCsr) & kIntCsrEnableMask) == kIntCsrEnableMask;
}

}  // namespace boards
