// The driver object's side of qedrix: entry, the one registry setting and
// the creation of a device per board.
#include "qedrix.h"

KTrace g_Trace("Qedrix");

KDRIVER_ENTRY_POINT(Qedrix, QedrixDriverEntry)

NTSTATUS Qedrix::DriverEntry(PUNICODE_STRING registryPath) {
    g_Trace << "In DriverEntry\n";
    SetPoolTag(kQedrixPoolTag);
    BuildCommandIndex();

    // A missing key or value is no error: the driver simply does not break.
    KRegistryKey parameters(registryPath, u"Parameters", KEY_READ);
    if (NT_SUCCESS(parameters.LastError())) {
        ULONG breakOnEntry = 0;
        parameters.QueryValue(u"BreakOnEntry", breakOnEntry);
        if (breakOnEntry != 0) DbgBreakPoint();
        m_bBreakOnEntry = 0;
        parameters.QueryValue(u"BreakOnEntry", m_bBreakOnEntry);
        g_Trace << "m_bBreakOnEntry loaded from registry, resulting value: [" << m_bBreakOnEntry << "]\n";
    }
    m_Unit = 0;
    parameters.Close();
    return STATUS_SUCCESS;
}

NTSTATUS Qedrix::AddDevice(PDEVICE_OBJECT pdo) {
    g_Trace << "AddDevice called\n";
    QedrixDevice* device = new (u"QedrixDevice", m_Unit, FILE_DEVICE_UNKNOWN, 0, DO_DIRECT_IO) QedrixDevice(pdo, m_Unit);
    if (device == nullptr) {
        g_Trace << "Error creating device QedrixDevice" << m_Unit << "\n";
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const NTSTATUS status = device->ConstructorStatus();
    if (!NT_SUCCESS(status)) {
        g_Trace << "Error constructing device QedrixDevice" << m_Unit << " status " << KTraceHex << status << "\n";
        // The unit number stays free for the next board.
        delete device;
        return status;
    }
    ++m_Unit;
    return status;
}
