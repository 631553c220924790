// PCI configuration space through the bus driver's READ_CONFIG and
// WRITE_CONFIG requests.
#include <framework/pci_config.h>

#include <framework/lower_device.h>

// Reads and writes PCI configuration space by sending PnP requests to the lower stack's top
// device, captured once in Initialize, so the attachment must exist by then. ReadConfig and
// WriteConfig differ only in the minor code given to Transfer, which sends the request and waits
// for it. The single-value reads turn a failure into all ones.
void KPciConfiguration::Initialize(KPnpLowerDevice* lower) {
    m_Target = lower != nullptr ? lower->TopOfStack() : nullptr;
}

NTSTATUS KPciConfiguration::Transfer(UCHAR minor, PVOID buffer, ULONG offset, ULONG length) {
    if (m_Target == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (length == 0) return STATUS_SUCCESS;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    // The I/O manager owns this request: completion fills iosb, sets the event and frees the
    // request, so nothing here touches it after IoCallDriver.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, m_Target, nullptr, 0, nullptr, &done, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // PnP requests start out as "nobody handled this".
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = minor;
    stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
    stack->Parameters.ReadWriteConfig.Buffer = buffer;
    stack->Parameters.ReadWriteConfig.Offset = offset;
    stack->Parameters.ReadWriteConfig.Length = length;
    NTSTATUS status = IoCallDriver(m_Target, irp);
    if (status == STATUS_PENDING) {
        // The event and iosb live on this stack, so returning before completion would leave the
        // I/O manager writing into a dead frame.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    // A short transfer counts as a failure: 2 bytes moved for a 4-byte read gives
    // STATUS_UNSUCCESSFUL.
    if (NT_SUCCESS(status) && iosb.Information < length) status = STATUS_UNSUCCESSFUL;
    return status;
}

NTSTATUS KPciConfiguration::ReadConfig(PVOID buffer, ULONG offset, ULONG length) {
    return Transfer(IRP_MN_READ_CONFIG, buffer, offset, length);
}

NTSTATUS KPciConfiguration::WriteConfig(const void* buffer, ULONG offset, ULONG length) {
    // The request carries a mutable pointer; the bus only reads through it.
    return Transfer(IRP_MN_WRITE_CONFIG, const_cast<void*>(buffer), offset, length);
}

UCHAR KPciConfiguration::ReadByte(ULONG offset) {
    UCHAR value = 0;
    return NT_SUCCESS(ReadConfig(&value, offset, sizeof(value))) ? value : 0xFF;
}

USHORT KPciConfiguration::ReadWord(ULONG offset) {
    USHORT value = 0;
    return NT_SUCCESS(ReadConfig(&value, offset, sizeof(value))) ? value : 0xFFFF;
}

ULONG KPciConfiguration::ReadDword(ULONG offset) {
    ULONG value = 0;
    return NT_SUCCESS(ReadConfig(&value, offset, sizeof(value))) ? value : 0xFFFFFFFF;
}
