// Control surface of the PnP manager, the power manager and the I/O manager
// for tests and the rig (drivers never include this): the PCI bus driver
// stand-in with one physical device object per board, driver installation,
// device start / stop / removal / surprise removal, other PnP minor codes,
// system sleep and wake, driver unload with its leak checks, the IRP
// verifier's rules, I/O fault injection and the machine provider.
//
// Every PnP and power operation runs on a System-process thread at
// PASSIVE_LEVEL (as the real PnP manager's worker does) and is serialised
// with the others; the calling thread waits for it. A bugcheck raised there
// in trap mode (sim::BugCheckTrap) is rethrown in the calling thread.
#pragma once

#include <kernel/hardware.h>
#include <kernel/io.h>
#include <kernel/sim.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace sim {

namespace rule {
inline constexpr const char* kIrpCompletedTwice = "IRP_COMPLETED_TWICE";
inline constexpr const char* kIrpCompletedPending = "IRP_COMPLETED_WITH_STATUS_PENDING";
inline constexpr const char* kIrpCompletedWithCancelRoutine = "IRP_COMPLETED_WITH_CANCEL_ROUTINE";
// At driver unload or device removal while an IRP is still inside the
// driver's devices, or when a dispatch routine returned without pending or
// completing a request its caller waits for.
inline constexpr const char* kIrpNeverCompleted = "IRP_NEVER_COMPLETED";
inline constexpr const char* kIrpInformationTooLarge = "IRP_INFORMATION_EXCEEDS_OUTPUT_BUFFER";
inline constexpr const char* kIrpNoMoreStackLocations = "IRP_NO_MORE_STACK_LOCATIONS";
// An IRP that is completed, freed, or not the I/O manager's was used
// (sent, completed, freed, cancelled).
inline constexpr const char* kIrpBadState = "IRP_BAD_STATE";
// An IRP from IoAllocateIrp reached the top of its stack on completion: no
// completion routine took it back with STATUS_MORE_PROCESSING_REQUIRED.
inline constexpr const char* kIrpCompletedWithoutOwner = "IRP_COMPLETED_WITHOUT_OWNER";
inline constexpr const char* kDeviceLeftAtUnload = "DEVICE_LEFT_AT_DRIVER_UNLOAD";
inline constexpr const char* kDeviceNotDeletedAtRemoval = "DEVICE_NOT_DELETED_AT_REMOVAL";
inline constexpr const char* kDeviceInitializingNotCleared = "DEVICE_INITIALIZING_NOT_CLEARED";
inline constexpr const char* kDeviceDeletedWhileAttached = "DEVICE_DELETED_WHILE_ATTACHED";
inline constexpr const char* kDeviceDeletedTwice = "DEVICE_DELETED_TWICE";
inline constexpr const char* kOpenHandlesAtUnload = "OPEN_HANDLES_AT_DRIVER_UNLOAD";
// Misuse of this control surface (unknown slot, no PnP manager running...).
inline constexpr const char* kIoState = "IO_MANAGER_STATE";
}  // namespace rule

namespace io {

// Pool tags of what the I/O and PnP managers allocate on a driver's behalf.
// Arm sim::FailNth(FaultSite::PoolAllocation, n, kInterfaceNameTag) to make
// IoRegisterDeviceInterface fail with STATUS_INSUFFICIENT_RESOURCES.
constexpr ULONG kInterfaceNameTag = MakePoolTag('I', 'o', 'D', 'i');
constexpr ULONG kSystemBufferTag = MakePoolTag('I', 'o', 'S', 'b');
constexpr ULONG kPnpReplyTag = MakePoolTag('P', 'n', 'p', 'R');  // QUERY_* answers, freed by the receiver

// ---------------------------------------------------------------------------
// PnP manager lifetime.

// Enumerates the booted machine's bus (sim::Kernel::Bus()): one physical
// device object per present slot, named \Device\NTPNP_PCI<nnnn>, owned by
// \Driver\PCI. Bugcheck kIoState when the kernel is not booted or the PnP
// manager already runs.
void StartPnp();
// Closes the device handles still open (each in its process, so drivers
// see clean-up and close as at process exit), removes every device, unloads
// every driver with its leak checks and deletes the physical device
// objects. No-op when not running.
void StopPnp();
bool PnpRunning();

// Boots the kernel on `bus` and starts the PnP manager; the destructor stops
// both (the leak checks run there).
class BootedMachine {
public:
    explicit BootedMachine(hw::Bus& bus, const BootOptions& options = {});
    ~BootedMachine() noexcept(false);
    BootedMachine(const BootedMachine&) = delete;
    BootedMachine& operator=(const BootedMachine&) = delete;
};

// An application that uses the services without a running machine gets one
// from the provider: it is called (once at a time, with no I/O lock held)
// when a service finds no PnP manager running, and should boot a machine
// (kernel, PnP manager, drivers). Null removes it.
void SetMachineProvider(std::function<void()> provider);
// Calls the provider when no machine runs; true when one runs afterwards.
bool EnsureMachine();

// ---------------------------------------------------------------------------
// Drivers.

// What the bus driver read from a board's configuration space.
struct PciIdentity {
    size_t slot = 0;
    uint32_t busNumber = 0;
    uint32_t deviceNumber = 0;
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint16_t subsystemVendorId = 0;
    uint16_t subsystemId = 0;
    uint8_t revision = 0;
};
using BoardMatch = std::function<bool(const PciIdentity&)>;

// Boards whose subsystem ID has one of these high nibbles (0xB, 0xC...).
BoardMatch MatchSubsystemFamilies(std::initializer_list<uint8_t> highNibbles);

struct DriverSpec {
    std::string serviceName;            // key name under ...\Services and \Driver\<name>
    PDRIVER_INITIALIZE entry = nullptr;
    BoardMatch match;                   // null: every board
    // Pool tags the driver allocates with; at unload each must have no block
    // left and no user view mapped.
    std::vector<ULONG> poolTags;
};

// Creates \Registry\Machine\System\CurrentControlSet\Services\<name> with a
// Parameters subkey (existing values are kept), makes the driver the
// service for matching boards and, when at least one matching board has no
// driver yet, loads it: DriverEntry once with the service key path, then for
// each matching device in slot order AddDevice and IRP_MN_START_DEVICE with
// the raw and translated resources. Returns DriverEntry's status (the driver
// is not loaded when it fails) or STATUS_SUCCESS; per-device results are in
// DeviceInfo. STATUS_OBJECT_NAME_COLLISION when the service exists.
//
// A driver is unloaded when its last device is removed (DriverUnload, then
// the leak checks) and loaded again when a device is started later.
NTSTATUS InstallDriver(const DriverSpec& config);
// Removes every device of the driver, unloads it (if loaded) and forgets
// the service. STATUS_OBJECT_NAME_NOT_FOUND for an unknown service;
// STATUS_DEVICE_BUSY when a device still has open handles (nothing changes).
NTSTATUS UninstallDriver(const std::string& serviceName);
// The loaded driver object, or null.
PDRIVER_OBJECT LoadedDriver(const std::string& serviceName);
// Times DriverEntry has run for the service.
size_t DriverLoadCount(const std::string& serviceName);

// ---------------------------------------------------------------------------
// Devices (by bus slot).

enum class DeviceState : uint8_t {
    NoDriver,         // physical device object only
    Added,            // AddDevice succeeded, not started (or start failed: see lastStatus)
    Started,
    Stopped,          // after QUERY_STOP + STOP
    SurpriseRemoved,  // SURPRISE_REMOVAL sent; REMOVE follows when the last handle closes
    Removed,          // REMOVE sent; the board is still there, so the PDO stays
    Gone,             // the board is gone and the PDO deleted
};
const char* DeviceStateName(DeviceState state);

struct DeviceInfo {
    PciIdentity identity;
    DeviceState state = DeviceState::NoDriver;
    NTSTATUS lastStatus = STATUS_SUCCESS;  // of the last PnP operation on the device
    PDEVICE_OBJECT pdo = nullptr;          // null once Gone
    PDEVICE_OBJECT top = nullptr;          // top of the stack (the PDO when no driver)
    std::string service;                   // "" when no driver serves it
    size_t openFiles = 0;
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
};

// Slots that have (or had) a device, in order.
std::vector<size_t> DeviceSlots();
// Bugcheck kIoState for a slot without device.
DeviceInfo GetDeviceInfo(size_t slot);
PDEVICE_OBJECT PhysicalDevice(size_t slot);
// The device directly above the physical device object (the function
// driver's device in a two-level stack), or null.
PDEVICE_OBJECT FunctionDevice(size_t slot);
// Raw and translated resource lists of the last start (null before).
const CM_RESOURCE_LIST* RawResources(size_t slot);
const CM_RESOURCE_LIST* TranslatedResources(size_t slot);

// Power flags of a physical device object (DO_POWER_PAGABLE is set by
// default), for drivers that copy them; only those two bits are taken.
void SetPdoPowerFlags(size_t slot, ULONG flags);

// Starts the device: AddDevice first when no driver device is attached
// (loading the driver if needed), then IRP_MN_START_DEVICE. A failed start
// is followed by IRP_MN_REMOVE_DEVICE. Returns the status.
NTSTATUS StartDevice(size_t slot);
// QUERY_STOP, then STOP; CANCEL_STOP when the query fails (returned).
NTSTATUS StopDevice(size_t slot);
// QUERY_REMOVE, then REMOVE; CANCEL_REMOVE when the query fails.
// STATUS_DEVICE_BUSY without any request when handles are open.
NTSTATUS RemoveDevice(size_t slot);
// The board is gone: its interfaces are disabled, SURPRISE_REMOVAL is sent,
// and REMOVE follows at once or when the last open handle is closed; then
// the PDO is deleted.
NTSTATUS SurpriseRemoveDevice(size_t slot);
// Re-reads the bus: slots that gained a board get a device (started when a
// service matches), devices whose slot lost its board are surprise-removed.
void RescanBus();

// Sends any PnP minor code to the top of the device's stack (parameters
// zero, IoStatus.Status preset to STATUS_NOT_SUPPORTED as the PnP manager
// does); returns the final status and, optionally, the whole status block.
NTSTATUS SendPnp(size_t slot, UCHAR minorFunction, IO_STATUS_BLOCK* result = nullptr);

// ---------------------------------------------------------------------------
// System power.

// IRP_MN_SET_POWER (SystemPowerState, the sleeping state, ShutdownType
// PowerActionSleep / PowerActionHibernate) to every started device in slot
// order; SystemContext holds the target in bits 8-11 and 12-15 and the
// current state (PowerSystemWorking) in bits 16-19. state is
// PowerSystemSleeping1..PowerSystemHibernate (S1..S4). Returns the first
// failure (the system sleeps regardless, as it would) or STATUS_SUCCESS;
// STATUS_INVALID_DEVICE_STATE when not working.
NTSTATUS SleepSystem(SYSTEM_POWER_STATE state);
// IRP_MN_SET_POWER to PowerSystemWorking with bits 16-19 of SystemContext =
// the state being left. STATUS_INVALID_DEVICE_STATE when not asleep.
NTSTATUS WakeSystem();
SYSTEM_POWER_STATE SystemPowerStateNow();

// ---------------------------------------------------------------------------
// IRP observation and accounting (for tests).

// Called at each IoCallDriver, before the dispatch routine runs.
using IrpObserver = std::function<void(PDEVICE_OBJECT device, PIRP irp)>;
class ScopedIrpObserver {
public:
    explicit ScopedIrpObserver(IrpObserver observer);
    ~ScopedIrpObserver();
    ScopedIrpObserver(const ScopedIrpObserver&) = delete;
    ScopedIrpObserver& operator=(const ScopedIrpObserver&) = delete;

private:
    uint64_t m_Id;
};

// IRPs allocated and not yet freed (all origins).
size_t LiveIrps();

// ---------------------------------------------------------------------------
// I/O fault injection: fail exactly the n-th call (n >= 1) from now, once.

enum class IoFaultSite : uint8_t {
    CreateDevice,       // IoCreateDevice: STATUS_INSUFFICIENT_RESOURCES
    AttachDevice,       // IoAttachDeviceToDeviceStack: null
    RegisterInterface,  // IoRegisterDeviceInterface: STATUS_INSUFFICIENT_RESOURCES
    AllocateIrp,        // IoAllocateIrp and the IoBuild* routines: null
};
void FailNthIo(IoFaultSite site, uint64_t n);
// Failures injected at the site since FailNthIo last armed it.
uint64_t IoFaultsInjected(IoFaultSite site);
void ClearIoFaults();

}  // namespace io
}  // namespace sim
