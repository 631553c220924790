// KIrp completion forms.
#include <framework/irp.h>

#include <framework/pnp_device.h>

// Finishes a request directly or through its device, whose PnpComplete also ends the request's
// outstanding count.
NTSTATUS KIrp::Complete(NTSTATUS status, KPRIORITY boost) const {
    m_Irp->IoStatus.Status = status;
    IoCompleteRequest(m_Irp, boost);
    return status;
}

NTSTATUS KIrp::PnpComplete(KPnpDevice* device, NTSTATUS status, KPRIORITY boost) const {
    return device->PnpComplete(*this, status, boost);
}
