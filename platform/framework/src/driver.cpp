// Driver objects: loading a framework driver, its dispatch table, AddDevice
// and unload.
#include <framework/driver.h>

#include <framework/pnp_device.h>

#include "internal.h"

#include <kernel/sim.h>

#include <mutex>

namespace {

// Loaded framework drivers. More than one may be loaded at once (a test
// machine can carry several test drivers); lookups run only on the PnP
// paths at PASSIVE_LEVEL, so a host mutex is enough.
constexpr int kMaxDrivers = 16;

struct LoadedDriver {
    PDRIVER_OBJECT object = nullptr;
    KDriver* instance = nullptr;
    unsigned long long sequence = 0;
};

std::mutex g_DriversLock;
LoadedDriver g_Drivers[kMaxDrivers];
unsigned long long g_LoadSequence = 0;

thread_local PDRIVER_OBJECT t_AddingDriver = nullptr;

KDriver* Lookup(PDRIVER_OBJECT object) {
    std::lock_guard<std::mutex> guard(g_DriversLock);
    for (const LoadedDriver& d : g_Drivers)
        if (d.object == object) return d.instance;
    return nullptr;
}

bool Register(PDRIVER_OBJECT object, KDriver* instance) {
    std::lock_guard<std::mutex> guard(g_DriversLock);
    for (LoadedDriver& d : g_Drivers) {
        if (d.object == nullptr) {
            d = {object, instance, ++g_LoadSequence};
            return true;
        }
    }
    return false;
}

void Unregister(PDRIVER_OBJECT object) {
    std::lock_guard<std::mutex> guard(g_DriversLock);
    for (LoadedDriver& d : g_Drivers)
        if (d.object == object) d = {};
}

}  // namespace

namespace framework_internal {

PDRIVER_OBJECT CreatingDriverObject() {
    if (t_AddingDriver != nullptr) return t_AddingDriver;
    KDriver* latest = KDriver::DriverInstance();
    return latest != nullptr ? latest->DriverObject() : nullptr;
}

}  // namespace framework_internal

KDriver::KDriver() = default;

void* KDriver::operator new(std::size_t size, const std::nothrow_t&) noexcept { return sim::KernelHeapAllocate(size); }
void KDriver::operator delete(void* block) noexcept { sim::KernelHeapFree(block); }

KDriver::~KDriver() = default;

void KDriver::Unload() {}

KDriver* KDriver::DriverInstance() {
    std::lock_guard<std::mutex> guard(g_DriversLock);
    const LoadedDriver* latest = nullptr;
    for (const LoadedDriver& d : g_Drivers)
        if (d.object != nullptr && (latest == nullptr || d.sequence > latest->sequence)) latest = &d;
    return latest != nullptr ? latest->instance : nullptr;
}

NTSTATUS KDriver::Launch(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath, KDriver* (*make)()) {
    if (driverObject == nullptr) return STATUS_INVALID_PARAMETER;
    if (Lookup(driverObject) != nullptr) return STATUS_OBJECT_NAME_COLLISION;

    // The framework's own data is kernel space, as the driver's is.
    static const int s_imageMarker = 0;
    sim::RegisterKernelImage(&s_imageMarker);
    KDriver* driver = make();
    if (driver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    driver->m_DriverObject = driverObject;
    if (registryPath != nullptr && registryPath->Buffer != nullptr) {
        USHORT units = static_cast<USHORT>(registryPath->Length / sizeof(WCHAR));
        if (units > kMaxRegistryPathChars - 1) units = kMaxRegistryPathChars - 1;
        for (USHORT i = 0; i < units; ++i) driver->m_RegistryPathBuffer[i] = registryPath->Buffer[i];
        driver->m_RegistryPath.Buffer = driver->m_RegistryPathBuffer;
        driver->m_RegistryPath.Length = static_cast<USHORT>(units * sizeof(WCHAR));
        driver->m_RegistryPath.MaximumLength = sizeof(driver->m_RegistryPathBuffer);
    }
    if (!Register(driverObject, driver)) {
        delete driver;
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (PDRIVER_DISPATCH& slot : driverObject->MajorFunction) slot = &DispatchThunk;
    driverObject->DriverStartIo = &StartIoThunk;
    driverObject->DriverUnload = &UnloadThunk;
    if (driverObject->DriverExtension != nullptr) driverObject->DriverExtension->AddDevice = &AddDeviceThunk;

    NTSTATUS status = driver->DriverEntry(registryPath);
    if (!NT_SUCCESS(status)) {
        // The I/O manager does not unload a driver whose entry failed; the
        // instance goes now.
        Unregister(driverObject);
        delete driver;
    }
    return status;
}

NTSTATUS KDriver::AddDeviceThunk(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) {
    KDriver* driver = Lookup(driverObject);
    if (driver == nullptr) return STATUS_NO_SUCH_DEVICE;
    PDRIVER_OBJECT previous = t_AddingDriver;
    t_AddingDriver = driverObject;
    NTSTATUS status = driver->AddDevice(pdo);
    t_AddingDriver = previous;
    if (NT_SUCCESS(status)) {
        // The devices are ready for requests once AddDevice has set them up.
        for (PDEVICE_OBJECT device = driverObject->DeviceObject; device != nullptr; device = device->NextDevice)
            device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

NTSTATUS KDriver::DispatchThunk(PDEVICE_OBJECT deviceObject, PIRP irp) {
    KPnpDevice* device = KPnpDevice::FromDeviceObject(deviceObject);
    if (device == nullptr) {
        // A device object of this driver that no framework device lives in.
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return device->Dispatch(irp);
}

void KDriver::StartIoThunk(PDEVICE_OBJECT deviceObject, PIRP irp) {
    // Only reached by drivers that use the I/O manager's own start-I/O queue
    // (IoStartPacket) instead of KDeviceQueue.
    KPnpDevice* device = KPnpDevice::FromDeviceObject(deviceObject);
    if (device != nullptr) device->StartIo(KIrp(irp));
}

void KDriver::UnloadThunk(PDRIVER_OBJECT driverObject) {
    KDriver* driver = Lookup(driverObject);
    if (driver == nullptr) return;
    driver->Unload();
    Unregister(driverObject);
    delete driver;
}
