// KDriver: the base of a driver class, one instance per loaded driver.
//
// A driver derives from KDriver, overrides DriverEntry and AddDevice, and
// publishes its entry point with KDRIVER_ENTRY_POINT (or hands out
// &KDriverEntry<MyDriver> directly):
//
//   class MyDriver : public KDriver {
//       NTSTATUS DriverEntry(PUNICODE_STRING registryPath) override;
//       NTSTATUS AddDevice(PDEVICE_OBJECT pdo) override;
//   };
//   KDRIVER_ENTRY_POINT(MyDriver, MyDriverEntry)
//
// The PnP manager calls that function as the driver's DriverEntry. The
// framework then creates the driver instance, fills the driver object's
// dispatch table (every major function goes to the KPnpDevice that owns the
// device object), its AddDevice and its unload routine, and calls the
// instance's DriverEntry. A failing DriverEntry unloads the instance again.
// After AddDevice succeeds the framework clears DO_DEVICE_INITIALIZING on
// the devices the driver created. At unload it calls Unload and destroys the
// instance. Unit numbers are the driver class's business.
#pragma once

#include <wdm.h>

#include <framework/memory.h>

#include <new>

class KDriver {
public:
    virtual ~KDriver();

    // Driver instances live in kernel memory, out of every caller's reach.
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;

    KDriver(const KDriver&) = delete;
    KDriver& operator=(const KDriver&) = delete;

    virtual NTSTATUS DriverEntry(PUNICODE_STRING registryPath) = 0;
    virtual NTSTATUS AddDevice(PDEVICE_OBJECT pdo) = 0;
    // Called at unload, after the last device is gone. Default: nothing.
    virtual void Unload();

    PDRIVER_OBJECT DriverObject() const { return m_DriverObject; }
    // The service key the driver was loaded with (a copy kept for the life
    // of the driver).
    PUNICODE_STRING RegistryPath() { return &m_RegistryPath; }

    // The most recently loaded framework driver (null when none).
    static KDriver* DriverInstance();

    // The tag every block of the framework's allocator carries from now on.
    static void SetPoolTag(ULONG tag) { KPool::SetDefaultTag(tag); }
    static ULONG PoolTag() { return KPool::DefaultTag(); }

    // Implementation of KDriverEntry: `make` constructs the driver class.
    static NTSTATUS Launch(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath, KDriver* (*make)());

protected:
    KDriver();

private:
    static NTSTATUS AddDeviceThunk(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo);
    static NTSTATUS DispatchThunk(PDEVICE_OBJECT deviceObject, PIRP irp);
    static void StartIoThunk(PDEVICE_OBJECT deviceObject, PIRP irp);
    static void UnloadThunk(PDRIVER_OBJECT driverObject);

    PDRIVER_OBJECT m_DriverObject = nullptr;
    UNICODE_STRING m_RegistryPath = {};
    static constexpr ULONG kMaxRegistryPathChars = 260;
    WCHAR m_RegistryPathBuffer[kMaxRegistryPathChars] = {};
};

// The DRIVER_INITIALIZE routine of a framework driver class.
template <class TDriver>
NTSTATUS KDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    return KDriver::Launch(driverObject, registryPath,
                           []() -> KDriver* { return new (std::nothrow) TDriver(); });
}

// Defines `extern "C" NTSTATUS EntryName(PDRIVER_OBJECT, PUNICODE_STRING)`
// as the entry of DriverClass.
#define KDRIVER_ENTRY_POINT(DriverClass, EntryName)                                        \
    extern "C" NTSTATUS EntryName(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) { \
        return KDriverEntry<DriverClass>(driverObject, registryPath);                      \
    }
