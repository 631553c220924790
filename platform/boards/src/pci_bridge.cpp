// PCI interface: interrupt control and status register at window 0 + 0x4C.
//
// Writing both enable bits lets the board's interrupt request out onto its
// PCI line; the status bit always shows the request itself, so an interrupt
// routine on a shared line can tell whether its board is asking.
#include "boards/pci_bridge.h"

namespace boards {

PciBridge::PciBridge(Board& board) : m_board(board) {
    m_board.OnWrite(kWindow, kIntCsr, [this](const RegCycle&) {
        m_board.SetIrqGate(InterruptEnabled());
    });
    m_board.OnRead(kWindow, kIntCsr, [this](const RegCycle& cycle) {
        const uint32_t control = cycle.previous & ~kIntCsrLocalStatus;
        return m_board.IrqRequested() ? (control | kIntCsrLocalStatus) : control;
    });
}

bool PciBridge::InterruptEnabled() const {
    return (m_board.Latch(kWindow, kIntCsr) & kIntCsrEnableMask) == kIntCsrEnableMask;
}

}  // namespace boards
