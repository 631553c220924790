// The PnP manager: one devnode per board slot, driver services and their
// loading and unloading, the start / stop / removal / surprise-removal
// sequences, and the removal and unload checks of the verifier.
//
// Every operation runs on a fresh System thread while the caller waits
// (PnpOperation); operations are serialised by one mutex. Code already on
// that thread (a close hook that finishes a surprise removal during
// shutdown, say) runs nested operations in place.

#include "io_internal.h"

#include <kernel/services.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

namespace iomgr {
namespace {

// Ends in a backslash, so the service name is appended directly.
constexpr const char* kServicesKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// One installed driver service. The driver pointer is set once DriverEntry has succeeded and is
// null again after the unload. registryPathString points into registryPath, so the path must not
// change while the driver may still use the string.
struct ServiceRecord {
    sim::io::DriverSpec config;
    std::string key;  // folded service name
    PDRIVER_OBJECT driver = nullptr;
    std::u16string registryPath;
    UNICODE_STRING registryPathString{};
    // Counts the calls of DriverEntry, failed ones included.
    size_t loads = 0;
};

// State of the one PnP manager. The running flag and the bus pointer are atomic so that they can
// be read without IoLock. StopPnp empties the rest, so that StartPnp can run again in the same
// process.
struct Pnp {
    std::atomic<bool> running{false};
    std::atomic<hw::Bus*> bus{nullptr};
    PDRIVER_OBJECT pci = nullptr;
    // Not reset by StopPnp, so a later machine does not reuse the device names of an earlier one.
    ULONG pdoSequence = 0;
    // Under IoLock (written by the PnP worker only).
    std::map<size_t, std::shared_ptr<DevNode>> nodes;
    // The order matters: where several services match a board, the first one installed gets it.
    std::vector<std::unique_ptr<ServiceRecord>> services;  // installation order
    SYSTEM_POWER_STATE systemState = PowerSystemWorking;
    // Driver objects unloaded with devices left behind (reported): freed at
    // PnP stop once those devices are gone.
    std::vector<PDRIVER_OBJECT> zombies;
};
Pnp& State() {
    static auto* pnp = new Pnp;  // never destroyed: see OpenFiles
    return *pnp;
}

// Serialises whole operations and is taken before IoLock. IoLock protects single reads and updates
// and is not held while driver code runs from here.
std::mutex& OperationLock() {
    static std::mutex lock;
    return lock;
}
// True on the threads that RunAsSystem starts. It lets a nested operation run in place; otherwise
// it would wait for an operation lock that its own caller holds.
thread_local bool t_PnpWorker = false;

// The callback that EnsureMachine uses to boot a machine on demand. The lock is held across the
// callback, so one thread boots while others wait.
struct Provider {
    std::mutex lock;
    std::function<void()> provide;
};
Provider& GetProvider() {
    static auto* provider = new Provider;  // never destroyed: see OpenFiles
    return *provider;
}
// True while this thread is inside the callback, so that a nested EnsureMachine does not lock the
// provider's mutex a second time.
thread_local bool t_InProvider = false;

// Lowers ASCII letters and leaves other bytes alone: "MyDrv" and "MYDRV" both become "mydrv".
// Service names are compared in this form.
std::string FoldText(const std::string& text) {
    std::string folded = text;
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

std::string Hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The device's own name if it has one, else its address, as in "device 0x1f00".
std::string DeviceText(PDEVICE_OBJECT device) {
    DEVOBJ_EXTENSION* ext = ExtOf(device);
    return ext->name.empty() ? "device " + Hex(reinterpret_cast<uintptr_t>(device)) : sim::Narrow(ext->name);
}

// Compares without regard to case and returns null for an unknown name. It takes no lock, so the
// caller must be on the PnP worker or hold IoLock.
ServiceRecord* FindService(const std::string& name) {
    std::string key = FoldText(name);
    for (auto& record : State().services)
        if (record->key == key) return record.get();
    return nullptr;
}

// The shared pointer keeps the node alive after the lock is released. An unknown slot is a bug
// check, but a node in state Gone is still returned, so callers must be ready for a null pdo.
std::shared_ptr<DevNode> NodeAt(size_t slot, const char* who) {
    std::shared_ptr<DevNode> node;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        auto found = State().nodes.find(slot);
        if (found != State().nodes.end()) node = found->second;
    }
    if (node == nullptr) sim::BugCheck(sim::rule::kIoState, std::string(who) + ": no device in slot " + std::to_string(slot));
    return node;
}

// State and status change under one lock hold, so GetDeviceInfo does not show a new state with an
// old status.
void SetState(DevNode& node, sim::io::DeviceState state, NTSTATUS status) {
    std::lock_guard<std::mutex> guard(IoLock());
    node.state = state;
    node.lastStatus = status;
}

sim::io::DeviceState StateOf(const DevNode& node) {
    std::lock_guard<std::mutex> guard(IoLock());
    return node.state;
}

// True while driver devices sit on the PDO. SurpriseRemoved belongs here because the stack stays
// until REMOVE is sent, which may wait for the last handle to close.
bool HasDriverStack(sim::io::DeviceState state) {
    return state == sim::io::DeviceState::Added || state == sim::io::DeviceState::Started ||
           state == sim::io::DeviceState::Stopped || state == sim::io::DeviceState::SurpriseRemoved;
}

// Tells whether a driver is still needed: zero means no board has a stack of this service. Callers
// set a node's new state first, or the node being removed would count itself.
size_t ActiveNodesOf(const ServiceRecord& record) {
    std::lock_guard<std::mutex> guard(IoLock());
    size_t count = 0;
    for (auto& entry : State().nodes)
        if (FoldText(entry.second->service) == record.key && HasDriverStack(entry.second->state)) ++count;
    return count;
}

// Calls a driver routine (DriverEntry, AddDevice, DriverUnload) and checks
// that it returns at the IRQL it was entered at with no spin lock held.
template <class F>
auto CallRoutine(const std::string& what, F routine) {
    sim::CallState before = sim::CaptureCallState();
    auto result = routine();
    sim::CheckCallState(before, sim::rule::kIrqlChangedByDispatch, what);
    return result;
}

// DriverUnload returns void, which CallRoutine cannot store as a result, so the same check is
// written out here.
void CallUnload(PDRIVER_OBJECT driver, const std::string& what) {
    sim::CallState before = sim::CaptureCallState();
    driver->DriverUnload(driver);
    sim::CheckCallState(before, sim::rule::kIrqlChangedByDispatch, what);
}

// Builds the node of one board: reads its identity from configuration space, creates the PDO,
// picks a service and enters the node in the map last. Nothing is loaded or started here; that is
// left to AddAndStart.
std::shared_ptr<DevNode> CreateNode(size_t slot) {
    Pnp& pnp = State();
    hw::Bus& bus = *pnp.bus.load();
    auto node = std::make_shared<DevNode>();
    sim::io::PciIdentity& id = node->identity;
    id.slot = slot;
    id.busNumber = bus.BusNumber(slot);
    id.deviceNumber = bus.DeviceNumber(slot);
    // The offsets are those of the standard PCI configuration header; the last argument is the
    // width of the read in bytes.
    id.vendorId = static_cast<uint16_t>(bus.ConfigRead(slot, 0x00, 2));
    id.deviceId = static_cast<uint16_t>(bus.ConfigRead(slot, 0x02, 2));
    id.revision = static_cast<uint8_t>(bus.ConfigRead(slot, 0x08, 1));
    id.subsystemVendorId = static_cast<uint16_t>(bus.ConfigRead(slot, 0x2C, 2));
    id.subsystemId = static_cast<uint16_t>(bus.ConfigRead(slot, 0x2E, 2));

    char name[48];
    // The number is padded to four digits: sequence 7 gives \Device\NTPNP_PCI0007.
    std::snprintf(name, sizeof name, "\\Device\\NTPNP_PCI%04u", pnp.pdoSequence++);
    std::u16string wide = sim::Widen(name);
    // Both lengths are in bytes and leave out the terminator: a name of 21 characters gives 42.
    UNICODE_STRING nameString{static_cast<USHORT>(wide.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(wide.size() * sizeof(WCHAR)), wide.data()};
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(pnp.pci, 0, &nameString, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
    if (!NT_SUCCESS(status)) sim::BugCheck(sim::rule::kIoState, "cannot create the physical device object of slot " +
                                                                    std::to_string(slot));
    pdo->Flags |= DO_POWER_PAGABLE;
    // A new device object starts with this flag set. Outside DriverEntry it is up to the creator
    // to clear it, and here the manager itself is the creator.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The node hangs on the PDO alone. DevNodeOfStackLocked walks down from upper devices to find
    // it.
    ExtOf(pdo)->devnode = node;
    node->pdo = pdo;
    for (auto& record : pnp.services) {
        // A service without a match function takes any board. If no service matches, the name
        // stays empty and the slot waits for InstallDriver or StartDevice to find one.
        if (!record->config.match || record->config.match(id)) {
            node->service = record->config.serviceName;
            break;
        }
    }
    std::lock_guard<std::mutex> guard(IoLock());
    // Takes the place of a Gone node when a board returns to its slot. Whoever still holds the old
    // node keeps it through the shared pointer.
    pnp.nodes[slot] = node;
    return node;
}

// Deletes the PDO and marks the node Gone.
void DeletePdo(DevNode& node) {
    PDEVICE_OBJECT pdo = node.pdo;
    // Already deleted, for example by a surprise removal before StopPnp goes over the nodes again.
    if (pdo == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        if (pdo->AttachedDevice != nullptr) return;  // a device left behind was reported; keep the stack
    }
    // Done while the PDO still exists, because the interfaces are looked up by it.
    ForgetInterfacesOf(pdo);
    IoDeleteDevice(pdo);
    std::lock_guard<std::mutex> guard(IoLock());
    // The pointer and the state change together, so a reader under IoLock does not see a live
    // state with a null PDO.
    node.pdo = nullptr;
    node.state = sim::io::DeviceState::Gone;
}

// Creates the driver object and calls DriverEntry with the service's registry path. The driver
// must not be loaded already: callers check that record.driver is null.
NTSTATUS LoadDriver(ServiceRecord& record) {
    PDRIVER_OBJECT driver = CreateDriverObject(record.config.serviceName, record.config.entry);
    if (driver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    record.registryPath = sim::Widen(kServicesKey + record.config.serviceName);
    record.registryPathString = {static_cast<USHORT>(record.registryPath.size() * sizeof(WCHAR)),
                                 static_cast<USHORT>(record.registryPath.size() * sizeof(WCHAR)),
                                 record.registryPath.data()};
    // Counted before the call, so a DriverEntry that fails still shows up in DriverLoadCount.
    record.loads++;
    NTSTATUS status = CallRoutine("DriverEntry of " + record.config.serviceName,
                                  [&] { return record.config.entry(driver, &record.registryPathString); });
    if (!NT_SUCCESS(status)) {
        // A failed DriverEntry gets no DriverUnload call, so it must have deleted its devices
        // itself.
        if (driver->DeviceObject != nullptr)
            sim::BugCheck(sim::rule::kDeviceLeftAtUnload,
                          "DriverEntry of " + record.config.serviceName + " failed and left " +
                              DeviceText(driver->DeviceObject) + " behind");
        DeleteDriverObject(driver);
        return status;
    }
    std::lock_guard<std::mutex> guard(IoLock());
    // Published only once DriverEntry has succeeded, so LoadedDriver does not hand out a driver
    // that is still initialising.
    record.driver = driver;
    return STATUS_SUCCESS;
}

// Calls DriverUnload and then looks for what the driver left behind: devices, IRPs, interface
// names, pool, mappings and object references. Each violation goes into checks, so one finding
// does not stop the rest of the unload; the caller must call Rethrow. It does nothing if the
// driver is not loaded.
void UnloadDriver(ServiceRecord& record, DeferredBugChecks& checks) {
    PDRIVER_OBJECT driver = record.driver;
    if (driver == nullptr) return;
    const std::string& name = record.config.serviceName;
    std::string when = "driver unload of " + name;
    // DriverUnload is optional. The checks below run either way, even if the routine itself raised
    // a bug check.
    if (driver->DriverUnload != nullptr) checks.Run([&] { CallUnload(driver, "DriverUnload of " + name); });

    std::string leftDevices;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        // The names are collected under IoLock, which guards the device list, and reported after
        // it is released.
        for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
            leftDevices += (leftDevices.empty() ? "" : ", ") + DeviceText(d);
    }
    if (!leftDevices.empty())
        checks.Run([&] { sim::BugCheck(sim::rule::kDeviceLeftAtUnload, when + ": " + leftDevices + " not deleted"); });
    // Counted before the driver object is freed, because the test compares each device's driver
    // with it.
    size_t inside = CountIrpsInside([driver](PDEVICE_OBJECT d) { return d->DriverObject == driver; });
    if (inside != 0)
        checks.Run([&] {
            sim::BugCheck(sim::rule::kIrpNeverCompleted,
                          when + ": " + std::to_string(inside) + " IRP(s) still inside the driver's devices");
        });
    size_t names = OutstandingInterfaceNames(name);
    if (names != 0)
        checks.Run([&] {
            sim::BugCheck(sim::rule::kPoolLeak, when + ": " + std::to_string(names) +
                                                    " device interface name(s) not freed with RtlFreeUnicodeString");
        });
    // Pool is checked by the tags the driver declared in its spec; a block under another tag goes
    // unnoticed here.
    for (ULONG tag : record.config.poolTags) {
        checks.Run([&] { sim::CheckNoLeaks(tag, when); });
        checks.Run([&] { sim::CheckNoUserMappings(tag, when); });
    }
    std::string orphans;
    for (const sim::OrphanedObject& orphan : sim::OrphanedObjects()) {
        if (orphan.type == "Device" || orphan.type == "Driver") continue;  // the bus's own objects
        orphans += (orphans.empty() ? "" : ", ") + orphan.type + " " + Hex(reinterpret_cast<uintptr_t>(orphan.object)) +
                   " (" + std::to_string(orphan.references) + " references)";
    }
    if (!orphans.empty())
        checks.Run([&] { sim::BugCheck(sim::rule::kObjectReferenceLeak, when + ": " + orphans); });

    // Interrupts and DPCs are counted for the whole system and not per driver, so they can be
    // blamed on this driver only if no other is loaded. With A and B loaded, unloading A skips the
    // check and unloading B afterwards makes it.
    bool otherDriverLoaded = false;
    for (auto& other : State().services)
        if (other.get() != &record && other->driver != nullptr) otherDriverLoaded = true;
    if (!otherDriverLoaded) {
        // Nothing else could own them: whatever is still connected or
        // queued was left behind by this driver.
        sim::Kernel::Quiesce(std::chrono::seconds(2));
        if (sim::ConnectedInterrupts() != 0)
            checks.Run([&] { sim::BugCheck(sim::rule::kInterruptLeftConnected, when); });
        if (sim::QueuedDpcs() != 0) checks.Run([&] { sim::BugCheck(sim::rule::kDpcLeftQueued, when); });
    }
    {
        std::lock_guard<std::mutex> guard(IoLock());
        // Cleared before the object is freed, so LoadedDriver cannot return a deleted driver.
        record.driver = nullptr;
    }
    // A device left behind still points to its driver object, so that object is kept until
    // StopPnp, when the device may be gone.
    if (leftDevices.empty()) DeleteDriverObject(driver);
    else State().zombies.push_back(driver);
}

// Sends REMOVE to the stack and checks what the driver left behind; then
// the PDO goes if the board is gone, and the driver if this was its last
// device.
NTSTATUS RemoveStack(const std::shared_ptr<DevNode>& node) {
    // Collects the violations so that the whole removal runs. Rethrow at the end raises the first
    // one.
    DeferredBugChecks checks;
    std::vector<PDEVICE_OBJECT> stack;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        // Closes the door to new opens before the stack is listed and torn down.
        node->refuseOpens = true;
        for (PDEVICE_OBJECT d = node->pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
            // The drivers delete these devices while they handle REMOVE. The reference keeps the
            // memory readable for the checks that follow. The list starts above the PDO, which is
            // not part of the driver stack.
            ObReferenceObject(d);
            stack.push_back(d);
        }
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The preset status is what comes back if no driver sets one. If the send itself raises a bug
    // check, status stays STATUS_SUCCESS.
    checks.Run([&] { status = SendToStack(node, [](PIO_STACK_LOCATION s) { s->MinorFunction = IRP_MN_REMOVE_DEVICE; },
                                          STATUS_NOT_SUPPORTED, nullptr); });
    std::string what = "removal of the device in slot " + std::to_string(node->identity.slot);
    for (PDEVICE_OBJECT d : stack) {
        bool deleted;
        {
            std::lock_guard<std::mutex> guard(IoLock());
            deleted = ExtOf(d)->deleted;
        }
        if (!deleted)
            checks.Run([&] {
                sim::BugCheck(sim::rule::kDeviceNotDeletedAtRemoval, what + ": " + DeviceText(d) + " still exists");
            });
        // The extension is allocated behind the device object, so its size is the rest: with a
        // 200-byte DEVICE_OBJECT and a Size of 264 it is 64 bytes. A device without an extension
        // gives 0 and is skipped.
        size_t extension = d->Size > sizeof(DEVICE_OBJECT) ? d->Size - sizeof(DEVICE_OBJECT) : 0;
        if (extension != 0 && d->DeviceExtension != nullptr)
            checks.Run([&] { sim::CheckDeviceRemoval(d->DeviceExtension, extension, what); });
    }
    // Done while the references are still held, so that no address in the list can have been
    // reused by a new device.
    size_t inside = CountIrpsInside([&](PDEVICE_OBJECT d) {
        return std::find(stack.begin(), stack.end(), d) != stack.end();
    });
    if (inside != 0)
        checks.Run([&] {
            sim::BugCheck(sim::rule::kIrpNeverCompleted,
                          what + ": " + std::to_string(inside) + " IRP(s) still inside the removed devices");
        });
    // From here on the devices may be freed; the stack list must not be used any more.
    for (PDEVICE_OBJECT d : stack) ObDereferenceObject(d);
    DisableInterfacesOf(node->pdo);
    // Must come before ActiveNodesOf below: in its old state this node would still count, and the
    // driver would stay loaded.
    SetState(*node, sim::io::DeviceState::Removed, status);
    // With the board still in its slot the PDO stays, so that StartDevice can build a new stack on
    // it. SurpriseRemove clears boardPresent before it gets here.
    if (!node->boardPresent) checks.Run([&] { DeletePdo(*node); });

    ServiceRecord* record = FindService(node->service);
    // The last stack takes the driver with it. With two boards on one driver, removing the first
    // leaves it loaded and removing the second unloads it.
    if (record != nullptr && record->driver != nullptr && ActiveNodesOf(*record) == 0) UnloadDriver(*record, checks);
    checks.Rethrow();
    return status;
}

// Looks over the stack that AddDevice built for devices still marked as initialising and reports
// them together.
void CheckInitializingCleared(const std::shared_ptr<DevNode>& node) {
    std::string offenders;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        for (PDEVICE_OBJECT d = node->pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice) {
            if ((d->Flags & DO_DEVICE_INITIALIZING) == 0) continue;
            // Cleared before the report, so the device is usable if the caller goes on after the
            // bug check; the node is in state Added by then and StartDevice can start it.
            d->Flags &= ~DO_DEVICE_INITIALIZING;
            offenders += (offenders.empty() ? "" : ", ") + DeviceText(d);
        }
    }
    if (!offenders.empty())
        sim::BugCheck(sim::rule::kDeviceInitializingNotCleared, "AddDevice returned with DO_DEVICE_INITIALIZING set on " +
                                                                     offenders);
}

// Sends START with the board's resources. It serves the first start as well as a restart after
// StopDevice. On failure the stack is removed, so the caller must not expect the node to be Added
// or Stopped still.
NTSTATUS StartStack(const std::shared_ptr<DevNode>& node) {
    hw::Bus& bus = *State().bus.load();
    std::vector<hw::Resource> resources = bus.Resources(node->identity.slot);
    {
        std::lock_guard<std::mutex> guard(IoLock());
        // Each start adds a new pair of lists; RawResources and TranslatedResources return the
        // last one. The first list holds bus addresses as assigned, the second the translated
        // form.
        node->rawLists.push_back(BuildResourceList(node->identity, resources, false));
        node->translatedLists.push_back(BuildResourceList(node->identity, resources, true));
    }
    auto* raw = reinterpret_cast<PCM_RESOURCE_LIST>(node->rawLists.back().data());
    auto* translated = reinterpret_cast<PCM_RESOURCE_LIST>(node->translatedLists.back().data());
    NTSTATUS status = SendToStack(
        node,
        [&](PIO_STACK_LOCATION s) {
            s->MinorFunction = IRP_MN_START_DEVICE;
            s->Parameters.StartDevice.AllocatedResources = raw;
            s->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
        },
        STATUS_NOT_SUPPORTED, nullptr);
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> guard(IoLock());
        node->state = sim::io::DeviceState::Started;
        node->lastStatus = status;
        // Opens are let in together with the change to Started. AddAndStart and RemoveStack are
        // among those that shut them out.
        node->refuseOpens = false;
        return status;
    }
    // A device that fails to start is removed again, as the real PnP
    // manager does.
    RemoveStack(node);
    // RemoveStack has stored the status of REMOVE. This puts the start failure back as the last
    // status and keeps the state that the removal left, Removed or Gone.
    SetState(*node, StateOf(*node), status);
    return status;
}

// AddDevice (loading the driver first if needed), then START.
NTSTATUS AddAndStart(const std::shared_ptr<DevNode>& node) {
    ServiceRecord* record = FindService(node->service);
    // No installed service fits the board. The node is left untouched.
    if (record == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Loaded on demand: the first board of a service loads the driver and later ones find it
    // there.
    if (record->driver == nullptr) {
        NTSTATUS status = LoadDriver(*record);
        if (!NT_SUCCESS(status)) {
            // Passes the present state back in, so that only the status changes.
            SetState(*node, StateOf(*node), status);
            return status;
        }
    }
    PDRIVER_OBJECT driver = record->driver;
    if (driver->DriverExtension->AddDevice == nullptr) {
        SetState(*node, StateOf(*node), STATUS_INVALID_DEVICE_REQUEST);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    {
        std::lock_guard<std::mutex> guard(IoLock());
        node->refuseOpens = true;  // until started
    }
    // AddDevice is expected to create its device and attach it above this PDO, which is where the
    // checks below look for it.
    NTSTATUS status = CallRoutine("AddDevice of " + record->config.serviceName,
                                  [&] { return driver->DriverExtension->AddDevice(driver, node->pdo); });
    if (!NT_SUCCESS(status)) {
        SetState(*node, StateOf(*node), status);
        bool leftAttached;
        {
            std::lock_guard<std::mutex> guard(IoLock());
            // A device still attached after a failure belongs to the driver, so that case is
            // reported and the driver stays loaded. Otherwise the driver goes if no other board
            // uses it.
            leftAttached = node->pdo->AttachedDevice != nullptr;
        }
        DeferredBugChecks checks;
        if (leftAttached)
            checks.Run([&] {
                sim::BugCheck(sim::rule::kDeviceNotDeletedAtRemoval,
                              "AddDevice of " + record->config.serviceName + " failed and left " +
                                  DeviceText(node->pdo->AttachedDevice) + " attached");
            });
        else if (ActiveNodesOf(*record) == 0)
            UnloadDriver(*record, checks);
        checks.Rethrow();
        return status;
    }
    // Set before the flag check, which may throw: the stack exists by now, and the state must say
    // so for a later removal to find it.
    SetState(*node, sim::io::DeviceState::Added, status);
    CheckInitializingCleared(node);
    return StartStack(node);
}

// The board has vanished. The drivers are told at once, but REMOVE waits until the last handle is
// closed: with no file open it follows right here, otherwise OnLastFileClosed sends it.
NTSTATUS SurpriseRemove(const std::shared_ptr<DevNode>& node) {
    sim::io::DeviceState state = StateOf(*node);
    // A second surprise removal is refused, as the drivers have already been told.
    if (state == sim::io::DeviceState::Gone || state == sim::io::DeviceState::SurpriseRemoved)
        return STATUS_NO_SUCH_DEVICE;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        // Makes the later RemoveStack delete the PDO too, and keeps RescanBus from reporting the
        // same loss again.
        node->boardPresent = false;
        node->refuseOpens = true;
    }
    DisableInterfacesOf(node->pdo);
    // No driver has a stack on this board, so there is nobody to tell and the PDO can go right
    // away.
    if (!HasDriverStack(state)) {
        DeletePdo(*node);
        return STATUS_SUCCESS;
    }
    NTSTATUS status = SendToStack(node, [](PIO_STACK_LOCATION s) { s->MinorFunction = IRP_MN_SURPRISE_REMOVAL; },
                                  STATUS_NOT_SUPPORTED, nullptr);
    bool idle;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        // The state is set and the file count read under one lock hold. A last close that comes
        // later finds SurpriseRemoved and finishes the removal itself; one that came earlier shows
        // here as idle. Without this the REMOVE could be left to nobody.
        node->state = sim::io::DeviceState::SurpriseRemoved;
        node->lastStatus = status;
        idle = node->openFiles == 0;
    }
    if (idle) RemoveStack(node);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared with the I/O and power managers.

void DeferredBugChecks::Run(const std::function<void()>& check) {
    // Catches bug checks only; other exceptions pass through. The first bug check is kept and
    // later ones are dropped, since the first is most likely the cause of the others.
    try {
        check();
    } catch (const sim::BugCheckError&) {
        if (!m_First) m_First = std::current_exception();
    }
}

// Does nothing if no check failed. It must be the last step, as whatever follows is skipped when
// it throws.
void DeferredBugChecks::Rethrow() {
    if (m_First) std::rethrow_exception(m_First);
}

// Null before StartPnp and after StopPnp.
hw::Bus* BusOrNull() { return State().bus.load(std::memory_order_acquire); }

PDRIVER_OBJECT PciDriver() { return State().pci; }

// Walks from any device of a stack down to the bottom one, the PDO, which carries the node. The
// caller must hold IoLock, so that the links do not change on the way.
std::shared_ptr<DevNode> DevNodeOfStackLocked(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT bottom = device;
    while (ExtOf(bottom)->attachedTo != nullptr) bottom = ExtOf(bottom)->attachedTo;
    return ExtOf(bottom)->devnode;
}

// Runs the body on a new System thread and waits for it, so the body may use the caller's locals
// by reference. On a PnP worker it runs in place.
void RunAsSystem(const std::function<void()>& body) {
    if (t_PnpWorker) {
        body();
        return;
    }
    std::exception_ptr thrown;
    {
        sim::SystemThread worker("PnP", [&] {
            t_PnpWorker = true;
            try {
                body();
            } catch (...) {
                // Any exception is caught and raised again on the caller's thread. SystemThread
                // would swallow a BugCheckError, and anything else leaving the thread would end
                // the program.
                thrown = std::current_exception();
            }
        });
        worker.Join();
    }
    if (thrown) std::rethrow_exception(thrown);
}

// Entry point for operations that change the device tree. The caller must not hold IoLock, because
// the bodies take it on another thread while the caller waits.
void PnpOperation(const std::function<void()>& body) {
    if (t_PnpWorker) {
        body();
        return;
    }
    // Held until the worker has finished, so two operations do not overlap. Nested calls have
    // returned above and do not reach this line.
    std::lock_guard<std::mutex> guard(OperationLock());
    RunAsSystem(body);
}

// A snapshot in ascending slot order. A node in it may leave the Started state as soon as the lock
// is released.
std::vector<std::shared_ptr<DevNode>> StartedNodes() {
    std::lock_guard<std::mutex> guard(IoLock());
    std::vector<std::shared_ptr<DevNode>> started;
    for (auto& entry : State().nodes)
        if (entry.second->state == sim::io::DeviceState::Started) started.push_back(entry.second);
    return started;
}

// Hands out a reference to the shared value, so the caller must hold IoLock for as long as it
// reads or writes through it.
SYSTEM_POWER_STATE& SystemStateLocked() { return State().systemState; }

// Sends one PnP IRP to the top of the node's stack and waits for it to complete. The caller's fill
// function sets the minor code and parameters. The PDO must exist.
NTSTATUS SendToStack(const std::shared_ptr<DevNode>& node, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     NTSTATUS preset, IO_STATUS_BLOCK* result) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    // Releases the IRP and the reference on the top device even if the send throws. That reference
    // matters for REMOVE, during which the drivers delete the very device the IRP was sent to.
    struct Held {
        PDEVICE_OBJECT top;
        PIRP irp;
        ~Held() {
            ReleaseIrp(irp);
            ObDereferenceObject(top);
        }
    } held{top, AllocateIrp(top->StackSize, IrpOrigin::Service)};
    // Drivers that do not know a minor code pass the IRP on unchanged, so this value is what the
    // sender sees if nobody handles it.
    held.irp->IoStatus.Status = preset;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(held.irp);
    next->MajorFunction = IRP_MJ_PNP;
    fill(next);
    NTSTATUS status = SendAndWait(top, held.irp);
    // Copied out before Held releases the IRP.
    if (result != nullptr) *result = held.irp->IoStatus;
    return status;
}

// Second half of a surprise removal that had to wait for open files. The unlocked test keeps an
// ordinary close from starting a PnP operation.
void OnLastFileClosed(const std::shared_ptr<DevNode>& node) {
    if (!State().running.load() || StateOf(*node) != sim::io::DeviceState::SurpriseRemoved) return;
    PnpOperation([&] {
        bool finish;
        {
            std::lock_guard<std::mutex> guard(IoLock());
            // Tested again on the worker, because another operation may have finished the removal
            // while this one waited for its turn.
            finish = node->state == sim::io::DeviceState::SurpriseRemoved && node->openFiles == 0;
        }
        if (finish) RemoveStack(node);
    });
}

}  // namespace iomgr

// ---------------------------------------------------------------------------
// Control surface.

namespace sim::io {

using iomgr::IoLock;
using iomgr::State;

// Sets up the manager on a booted kernel: object types, the bus, the PCI driver object and one
// node for each occupied slot.
void StartPnp() {
    if (!Kernel::Booted()) BugCheck(rule::kIoState, "StartPnp without a booted kernel");
    iomgr::PnpOperation([] {
        iomgr::Pnp& pnp = State();
        if (pnp.running.load()) BugCheck(rule::kIoState, "StartPnp: the PnP manager is already running");
        iomgr::EnsureObjectTypes();
        hw::Bus& bus = Kernel::Bus();
        // Must be set before CreateNode, which reads the board's configuration space through it.
        pnp.bus.store(&bus);
        // The manager's own driver, which owns the PDOs. It has no entry routine; its dispatch
        // table is filled here so that IRPs reaching a PDO end in PciDispatch.
        pnp.pci = iomgr::CreateDriverObject("PCI", nullptr);
        for (auto& dispatch : pnp.pci->MajorFunction) dispatch = iomgr::PciDispatch;
        pnp.systemState = PowerSystemWorking;
        // InstallDriver requires a running manager, so no service exists yet and these nodes begin
        // without one.
        for (size_t slot = 0; slot < bus.SlotCount(); ++slot)
            if (bus.SlotPresent(slot)) iomgr::CreateNode(slot);
        // Set last, so that other threads see the manager as running only when all nodes are in
        // place.
        pnp.running.store(true);
    });
}

// Takes the whole machine down: open files first, then stacks, drivers, PDOs and at last the
// manager's own objects. Violations are collected on the way and the first is raised at the end.
// It does nothing if the manager is not running.
void StopPnp() {
    if (!State().running.load()) return;
    iomgr::PnpOperation([] {
        iomgr::Pnp& pnp = State();
        // Asked again on the worker, because another thread may have stopped the manager while
        // this one waited for the operation lock.
        if (!pnp.running.load()) return;
        iomgr::DeferredBugChecks checks;

        // No new open or request gets in from here on. Handles still open
        // on devices are closed first, so the drivers see them go as they
        // would at process exit (which also cancels requests waiting for a
        // start); then the calls other threads still have inside finish.
        iomgr::BeginIoRundown();
        // Ends the rundown on every way out of this function, including the throw from Rethrow.
        struct EndRundown {
            ~EndRundown() { iomgr::EndIoRundown(); }
        } endRundown;
        checks.Run([] { iomgr::CloseOpenFiles(); });
        iomgr::WaitIoRundown();

        std::vector<std::shared_ptr<iomgr::DevNode>> nodes;
        {
            std::lock_guard<std::mutex> guard(IoLock());
            for (auto& entry : pnp.nodes) nodes.push_back(entry.second);
        }
        // The map yields ascending slots, so stacks go in reverse order: slots 0, 1 and 3 are
        // removed as 3, 1, 0.
        std::reverse(nodes.begin(), nodes.end());
        for (auto& node : nodes) {
            DeviceState state;
            size_t open;
            {
                std::lock_guard<std::mutex> guard(IoLock());
                state = node->state;
                open = node->openFiles;
            }
            if (!iomgr::HasDriverStack(state)) continue;
            // Closing the files above should have left none. A stack with an open file is reported
            // and left in place, since REMOVE must not reach a driver that still has handles.
            if (open != 0) {
                checks.Run([&] {
                    BugCheck(rule::kOpenHandlesAtUnload, std::to_string(open) + " handle(s) still open on slot " +
                                                             std::to_string(node->identity.slot) + " at shutdown");
                });
                continue;
            }
            checks.Run([&] { iomgr::RemoveStack(node); });
        }
        // RemoveStack has already unloaded the drivers whose last stack went. This pass takes
        // those loaded without any stack, such as a driver that has no AddDevice routine.
        for (auto& record : pnp.services)
            if (record->driver != nullptr && iomgr::ActiveNodesOf(*record) == 0) iomgr::UnloadDriver(*record, checks);
        // Deletes the PDOs of boards that are still in their slots; RemoveStack leaves those
        // alone. Nodes that are already Gone are skipped inside.
        for (auto& node : nodes) checks.Run([&] { iomgr::DeletePdo(*node); });
        // A PDO that had to stay still points to this driver object, so the object is freed only
        // once its device list is empty.
        if (pnp.pci != nullptr && pnp.pci->DeviceObject == nullptr) iomgr::DeleteDriverObject(pnp.pci);
        pnp.pci = nullptr;
        // These were kept because of devices left at unload. One whose devices are still there is
        // not freed.
        for (PDRIVER_OBJECT zombie : pnp.zombies)
            if (zombie->DeviceObject == nullptr) iomgr::DeleteDriverObject(zombie);
        pnp.zombies.clear();
        {
            std::lock_guard<std::mutex> guard(IoLock());
            pnp.nodes.clear();
            pnp.services.clear();
            pnp.systemState = PowerSystemWorking;
        }
        pnp.bus.store(nullptr);
        // From here on OnLastFileClosed does nothing and EnsureMachine may boot again.
        pnp.running.store(false);
        // Counted after all stacks and drivers are gone, when no IRP has a reason to exist.
        if (size_t live = iomgr::LiveIrpCount(); live != 0)
            checks.Run([&] {
                BugCheck(rule::kIrpNeverCompleted,
                         std::to_string(live) + " IRP(s) still allocated when the PnP manager stopped");
            });
        iomgr::FreeQuarantine();
        iomgr::FreeKeptBuffers();
        iomgr::ForgetInterfaceNames();
        // Last of all, so that the manager is fully stopped even if a check failed, and the next
        // StartPnp finds a clean slate.
        checks.Rethrow();
    });
}

bool PnpRunning() { return State().running.load(); }

BootedMachine::BootedMachine(hw::Bus& bus, const BootOptions& options) {
    Kernel::Boot(bus, options);
    try {
        StartPnp();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the kernel booted
        // above must be shut down here.
        Kernel::Shutdown();
        throw;
    }
}

// May throw, so that violations found during shutdown reach the owner of the object. If one leaves
// while another exception is already unwinding the stack, the program ends.
BootedMachine::~BootedMachine() noexcept(false) {
    std::exception_ptr thrown;
    try {
        StopPnp();
    } catch (...) {
        thrown = std::current_exception();
    }
    // Runs whether or not StopPnp failed; its exception is held back until the kernel is down.
    Kernel::Shutdown();
    if (thrown) std::rethrow_exception(thrown);
}

void SetMachineProvider(std::function<void()> provider) {
    iomgr::Provider& p = iomgr::GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    // Replacing the provider waits for a boot in progress, because EnsureMachine holds the same
    // lock while it calls it.
    p.provide = std::move(provider);
}

// Boots a machine through the provider if none is running, and tells whether one is running
// afterwards. Without a provider it changes nothing.
bool EnsureMachine() {
    // Inside its own provider a thread gets the present answer at once. Taking the lock below
    // again would hang it.
    if (PnpRunning() || iomgr::t_InProvider) return PnpRunning();
    iomgr::Provider& p = iomgr::GetProvider();
    std::lock_guard<std::mutex> guard(p.lock);
    // A kernel booted without the PnP manager (a kernel-only test) is left
    // alone: the provider would boot a second one.
    if (!PnpRunning() && !Kernel::Booted() && p.provide) {
        iomgr::t_InProvider = true;
        try {
            p.provide();
        } catch (...) {
            // Reset on failure as well; otherwise this thread would never try to boot a machine
            // again.
            iomgr::t_InProvider = false;
            throw;
        }
        iomgr::t_InProvider = false;
    }
    return PnpRunning();
}

BoardMatch MatchSubsystemFamilies(std::initializer_list<uint8_t> highNibbles) {
    // Copied into a vector, because the array behind an initializer_list may end with the call,
    // while the returned function lives on in a DriverSpec.
    std::vector<uint8_t> nibbles(highNibbles);
    return [nibbles](const PciIdentity& id) {
        // Keeps the top four of the 16 bits: subsystem id 0x5123 gives 5, so a list containing 5
        // matches it. A listed value above 15 cannot match.
        uint8_t nibble = static_cast<uint8_t>(id.subsystemId >> 12);
        return std::find(nibbles.begin(), nibbles.end(), nibble) != nibbles.end();
    };
}

// Registers a service, gives it the boards that have none yet, and loads and starts the driver on
// them. The result tells about registration and DriverEntry; how each board fared is in its
// lastStatus.
NTSTATUS InstallDriver(const DriverSpec& config) {
    if (config.entry == nullptr || config.serviceName.empty()) return STATUS_INVALID_PARAMETER;
    if (!PnpRunning()) BugCheck(rule::kIoState, "InstallDriver without a running PnP manager");
    NTSTATUS result = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        iomgr::Pnp& pnp = State();
        // Names that differ only in case collide too.
        if (iomgr::FindService(config.serviceName) != nullptr) {
            result = STATUS_OBJECT_NAME_COLLISION;
            return;
        }
        // The service key with its Parameters subkey; values already there
        // (a test's BreakOnEntry) stay.
        std::string key = iomgr::kServicesKey + config.serviceName;
        if (!RegistryGetDword(key, "Type")) RegistrySetDword(key, "Type", 1);
        if (!RegistryGetDword(key, "Start")) RegistrySetDword(key, "Start", 3);
        if (!RegistryKeyExists(key + "\\Parameters")) {
            std::u16string wide = Widen(key + "\\Parameters");
            UNICODE_STRING name{static_cast<USHORT>(wide.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(wide.size() * sizeof(WCHAR)), wide.data()};
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
            // The handle serves only to create the key and is closed at once. A failure here does
            // not stop the installation.
            HANDLE handle = nullptr;
            if (NT_SUCCESS(ZwCreateKey(&handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, nullptr))) ZwClose(handle);
        }
        auto record = std::make_unique<iomgr::ServiceRecord>();
        record->config = config;
        record->key = iomgr::FoldText(config.serviceName);
        // Stays valid after the move below: that moves the owning pointer, while the record itself
        // stays where it is on the heap.
        iomgr::ServiceRecord& added = *record;
        std::vector<std::shared_ptr<iomgr::DevNode>> matching;
        {
            std::lock_guard<std::mutex> guard(IoLock());
            pnp.services.push_back(std::move(record));
            for (auto& entry : pnp.nodes) {
                iomgr::DevNode& node = *entry.second;
                // A board that already has a service keeps it, even if that driver failed to
                // start. Boards that were pulled are passed over.
                if (!node.service.empty() || !node.boardPresent) continue;
                if (config.match && !config.match(node.identity)) continue;
                node.service = config.serviceName;
                matching.push_back(entry.second);
            }
        }
        // Without a board the driver is not loaded and the installation still succeeds.
        // AddAndStart loads it later, when RescanBus finds a fitting board.
        if (matching.empty()) return;
        result = iomgr::LoadDriver(added);
        if (!NT_SUCCESS(result)) {
            // The failure is noted on each board that wanted this driver; the states stay as they
            // were. The service remains installed, so StartDevice can try again.
            for (auto& node : matching) iomgr::SetState(*node, node->state, result);
            return;
        }
        iomgr::DeferredBugChecks checks;
        // One board's bug check does not keep the next from starting. If the first board's
        // AddDevice fails, the driver is unloaded for want of users and the second board loads it
        // again, which makes DriverLoadCount 2.
        for (auto& node : matching) checks.Run([&] { iomgr::AddAndStart(node); });
        checks.Rethrow();
    });
    return result;
}

// Removes the service's stacks, unloads the driver and forgets the service. The boards are left
// without a service, free for another driver.
NTSTATUS UninstallDriver(const std::string& serviceName) {
    NTSTATUS result = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        iomgr::ServiceRecord* record = iomgr::FindService(serviceName);
        if (record == nullptr) {
            result = STATUS_OBJECT_NAME_NOT_FOUND;
            return;
        }
        std::vector<std::shared_ptr<iomgr::DevNode>> nodes;
        {
            std::lock_guard<std::mutex> guard(IoLock());
            for (auto& entry : State().nodes) {
                if (iomgr::FoldText(entry.second->service) != record->key) continue;
                // One open file on any of the boards refuses the whole request. This is settled
                // before the first stack is touched, so a refusal changes nothing.
                if (entry.second->openFiles != 0) {
                    result = STATUS_DEVICE_BUSY;
                    return;
                }
                nodes.push_back(entry.second);
            }
        }
        iomgr::DeferredBugChecks checks;
        for (auto& node : nodes) {
            if (iomgr::HasDriverStack(iomgr::StateOf(*node))) checks.Run([&] { iomgr::RemoveStack(node); });
            std::lock_guard<std::mutex> guard(IoLock());
            // Cleared only after RemoveStack, which finds the service and counts its remaining
            // boards by this name.
            node->service.clear();
        }
        // Usually RemoveStack has unloaded the driver with its last stack and this does nothing.
        // It is needed for a driver that was loaded but has no stack. It must come before the
        // record is erased.
        iomgr::UnloadDriver(*record, checks);
        {
            std::lock_guard<std::mutex> guard(IoLock());
            auto& services = State().services;
            services.erase(std::remove_if(services.begin(), services.end(),
                                          [&](auto& r) { return r.get() == record; }),
                           services.end());
        }
        checks.Rethrow();
    });
    return result;
}

// Null for an unknown service as well as for one that is installed but not loaded.
PDRIVER_OBJECT LoadedDriver(const std::string& serviceName) {
    std::lock_guard<std::mutex> guard(IoLock());
    iomgr::ServiceRecord* record = iomgr::FindService(serviceName);
    return record != nullptr ? record->driver : nullptr;
}

// Zero for an unknown service, so the count is lost once the service is uninstalled.
size_t DriverLoadCount(const std::string& serviceName) {
    std::lock_guard<std::mutex> guard(IoLock());
    iomgr::ServiceRecord* record = iomgr::FindService(serviceName);
    return record != nullptr ? record->loads : 0;
}

const char* DeviceStateName(DeviceState state) {
    switch (state) {
    case DeviceState::NoDriver: return "NoDriver";
    case DeviceState::Added: return "Added";
    case DeviceState::Started: return "Started";
    case DeviceState::Stopped: return "Stopped";
    case DeviceState::SurpriseRemoved: return "SurpriseRemoved";
    case DeviceState::Removed: return "Removed";
    case DeviceState::Gone: return "Gone";
    }
    // Reached only for a value outside the enumeration. The switch has no default, so that
    // compilers can warn about a state missing above.
    return "?";
}

// Lists Gone nodes too, since they stay in the map until a new board takes the slot or the manager
// stops.
std::vector<size_t> DeviceSlots() {
    std::lock_guard<std::mutex> guard(IoLock());
    std::vector<size_t> slots;
    for (auto& entry : State().nodes) slots.push_back(entry.first);
    return slots;
}

// A copy taken under one lock hold, so its fields fit together. The device pointers in it carry no
// reference and are null once the PDO is gone.
DeviceInfo GetDeviceInfo(size_t slot) {
    std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "GetDeviceInfo");
    std::lock_guard<std::mutex> guard(IoLock());
    DeviceInfo info;
    info.identity = node->identity;
    info.state = node->state;
    info.lastStatus = node->lastStatus;
    info.pdo = node->pdo;
    info.top = node->pdo != nullptr ? iomgr::TopOfStackLocked(node->pdo) : nullptr;
    info.service = node->service;
    info.openFiles = node->openFiles;
    info.systemState = State().systemState;
    return info;
}

PDEVICE_OBJECT PhysicalDevice(size_t slot) { return GetDeviceInfo(slot).pdo; }

// The device attached directly to the PDO, or null without a stack. With further devices above it,
// GetDeviceInfo gives the top one.
PDEVICE_OBJECT FunctionDevice(size_t slot) {
    std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "FunctionDevice");
    std::lock_guard<std::mutex> guard(IoLock());
    return node->pdo != nullptr ? node->pdo->AttachedDevice : nullptr;
}

const CM_RESOURCE_LIST* RawResources(size_t slot) {
    std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "RawResources");
    std::lock_guard<std::mutex> guard(IoLock());
    // The list of the latest start, or null if the board was never started. It stays available
    // after the device is stopped or removed.
    return node->rawLists.empty() ? nullptr
                                  : reinterpret_cast<const CM_RESOURCE_LIST*>(node->rawLists.back().data());
}

const CM_RESOURCE_LIST* TranslatedResources(size_t slot) {
    std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "TranslatedResources");
    std::lock_guard<std::mutex> guard(IoLock());
    return node->translatedLists.empty()
               ? nullptr
               : reinterpret_cast<const CM_RESOURCE_LIST*>(node->translatedLists.back().data());
}

void SetPdoPowerFlags(size_t slot, ULONG flags) {
    std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "SetPdoPowerFlags");
    constexpr ULONG kPowerFlags = DO_POWER_PAGABLE | DO_POWER_INRUSH;
    std::lock_guard<std::mutex> guard(IoLock());
    // Replaces the two power flags and keeps all others: bits outside kPowerFlags in the argument
    // are ignored, and a power flag that is not passed is cleared.
    if (node->pdo != nullptr) node->pdo->Flags = (node->pdo->Flags & ~kPowerFlags) | (flags & kPowerFlags);
}

// Brings a device to Started from whatever state it is in; a device already started counts as
// success and gets no IRP.
NTSTATUS StartDevice(size_t slot) {
    NTSTATUS result = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "StartDevice");
        switch (iomgr::StateOf(*node)) {
        case DeviceState::Started:
            return;
        case DeviceState::Stopped:
        // The stack is still there, so START alone is enough and AddDevice is not called again.
        case DeviceState::Added:
            result = iomgr::StartStack(node);
            return;
        case DeviceState::NoDriver:
        case DeviceState::Removed:
            // The board has no service, for example because its driver was uninstalled. The
            // installed services are searched again in installation order, as in CreateNode.
            if (node->service.empty()) {
                for (auto& record : State().services) {
                    if (!record->config.match || record->config.match(node->identity)) {
                        std::lock_guard<std::mutex> guard(IoLock());
                        node->service = record->config.serviceName;
                        break;
                    }
                }
            }
            result = iomgr::AddAndStart(node);
            return;
        case DeviceState::SurpriseRemoved:
        case DeviceState::Gone:
            result = STATUS_NO_SUCH_DEVICE;
            return;
        }
    });
    return result;
}

// Asks the drivers with QUERY_STOP and sends STOP only if they agree. The stack stays in place,
// ready for StartDevice.
NTSTATUS StopDevice(size_t slot) {
    NTSTATUS result = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "StopDevice");
        if (iomgr::StateOf(*node) != DeviceState::Started) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        auto minor = [](UCHAR code) { return [code](PIO_STACK_LOCATION s) { s->MinorFunction = code; }; };
        result = iomgr::SendToStack(node, minor(IRP_MN_QUERY_STOP_DEVICE), STATUS_NOT_SUPPORTED, nullptr);
        if (!NT_SUCCESS(result)) {
            // Sent after a refusal because drivers that had already agreed must learn that the
            // stop is off. The device stays Started and keeps the refusal as its last status.
            iomgr::SendToStack(node, minor(IRP_MN_CANCEL_STOP_DEVICE), STATUS_NOT_SUPPORTED, nullptr);
            iomgr::SetState(*node, DeviceState::Started, result);
            return;
        }
        result = iomgr::SendToStack(node, minor(IRP_MN_STOP_DEVICE), STATUS_NOT_SUPPORTED, nullptr);
        iomgr::SetState(*node, DeviceState::Stopped, result);
    });
    return result;
}

// Orderly removal: refused while files are open or if a driver says no to QUERY_REMOVE, otherwise
// carried out by RemoveStack. The board itself stays, so StartDevice can bring the device back.
NTSTATUS RemoveDevice(size_t slot) {
    NTSTATUS result = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "RemoveDevice");
        DeviceState state = iomgr::StateOf(*node);
        // After a surprise removal the REMOVE belongs to the last close, so it must not be sent
        // from here as well.
        if (!iomgr::HasDriverStack(state) || state == DeviceState::SurpriseRemoved) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        bool wasRefusing;
        {
            std::lock_guard<std::mutex> guard(IoLock());
            if (node->openFiles != 0) {
                // An application still holds the device: the removal is
                // vetoed before any driver hears of it.
                result = STATUS_DEVICE_BUSY;
                node->lastStatus = result;
                return;
            }
            // The file count is tested and opens are shut out under one lock hold, so no open can
            // slip in between. The old value is kept because a device that was not started yet
            // refused opens before, and must do so again after a veto.
            wasRefusing = node->refuseOpens;
            node->refuseOpens = true;
        }
        auto minor = [](UCHAR code) { return [code](PIO_STACK_LOCATION s) { s->MinorFunction = code; }; };
        result = iomgr::SendToStack(node, minor(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_NOT_SUPPORTED, nullptr);
        if (!NT_SUCCESS(result)) {
            // Tells drivers that had agreed to carry on. After that, opens are allowed again as
            // they were before.
            iomgr::SendToStack(node, minor(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_NOT_SUPPORTED, nullptr);
            std::lock_guard<std::mutex> guard(IoLock());
            node->refuseOpens = wasRefusing;
            node->lastStatus = result;
            return;
        }
        result = iomgr::RemoveStack(node);
    });
    return result;
}

NTSTATUS SurpriseRemoveDevice(size_t slot) {
    NTSTATUS result = STATUS_SUCCESS;
    // NodeAt runs inside the operation, so the slot is looked up after any earlier operation has
    // finished.
    iomgr::PnpOperation([&] { result = iomgr::SurpriseRemove(iomgr::NodeAt(slot, "SurpriseRemoveDevice")); });
    return result;
}

// Compares the slots with the known nodes: a new board gets a node and, if a service fits, is
// started; a missing one is treated as surprise-removed. A violation on one slot does not stop the
// scan of the others.
void RescanBus() {
    iomgr::PnpOperation([] {
        hw::Bus* bus = iomgr::BusOrNull();
        if (bus == nullptr) BugCheck(rule::kIoState, "RescanBus without a running PnP manager");
        iomgr::DeferredBugChecks checks;
        for (size_t slot = 0; slot < bus->SlotCount(); ++slot) {
            std::shared_ptr<iomgr::DevNode> node;
            {
                std::lock_guard<std::mutex> guard(IoLock());
                auto found = State().nodes.find(slot);
                if (found != State().nodes.end()) node = found->second;
            }
            bool present = bus->SlotPresent(slot);
            // A Gone node counts as an empty slot, so a board put back gets a fresh node. While an
            // earlier removal still waits for open files the node is live, and the new board is
            // picked up by a later rescan.
            bool live = node != nullptr && iomgr::StateOf(*node) != DeviceState::Gone;
            if (present && !live) {
                std::shared_ptr<iomgr::DevNode> fresh = iomgr::CreateNode(slot);
                if (!fresh->service.empty()) checks.Run([&] { iomgr::AddAndStart(fresh); });
            } else if (!present && live && node->boardPresent) {
                // boardPresent is already false if the loss was reported before, so the drivers
                // hear of it once.
                checks.Run([&] { iomgr::SurpriseRemove(node); });
            }
        }
        checks.Rethrow();
    });
}

// Sends a bare PnP minor code without touching the node's state, its last status or its open
// checks. Use the functions above for a real start, stop or removal, or the node's record will no
// longer fit its stack.
NTSTATUS SendPnp(size_t slot, UCHAR minorFunction, IO_STATUS_BLOCK* result) {
    NTSTATUS status = STATUS_SUCCESS;
    iomgr::PnpOperation([&] {
        std::shared_ptr<iomgr::DevNode> node = iomgr::NodeAt(slot, "SendPnp");
        // The board is gone, so there is no stack that could receive the IRP.
        if (node->pdo == nullptr) {
            status = STATUS_NO_SUCH_DEVICE;
            return;
        }
        status = iomgr::SendToStack(node, [minorFunction](PIO_STACK_LOCATION s) { s->MinorFunction = minorFunction; },
                                    STATUS_NOT_SUPPORTED, result);
    });
    return status;
}

}  // namespace sim::io
