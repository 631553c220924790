// Private state shared by the I/O manager, the PnP manager and the power
// manager. Nothing outside platform/kernel/src includes this.
//
// Locking: one I/O-manager mutex (IoLock) guards names, symbolic links,
// interfaces, device stacks (AttachedDevice/attachedTo), driver device
// lists and the devnodes' open-file counts. It is never held while a driver
// routine runs. PnP operations are serialised by the PnP mutex in
// pnp_manager.cpp, and run on a System thread.
#pragma once

#include <kernel/io.h>
#include <kernel/sim.h>
#include <kernel/sim_io.h>

#include <atomic>
#include <exception>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// The pool's fault site and books, for system buffers the I/O manager
// keeps for reuse.
namespace ke {
bool ShouldFail(sim::FaultSite site, ULONG tag);
struct PoolBlockInfo;
bool FindPoolBlock(const volatile void* address, size_t length, PoolBlockInfo* info);
uint64_t PoolDepartures(const volatile void* address);
}

namespace iomgr {

struct DevNode;

// ---------------------------------------------------------------------------
// IRPs.

enum class IrpOrigin : uint8_t {
    Driver,   // IoAllocateIrp: freed by its owner (IoFreeIrp)
    Service,  // built by the I/O or PnP manager, which waits for it and frees it
    Builder,  // IoBuild*: finished and freed by the I/O manager at completion
};

enum class IrpState : uint8_t {
    Allocated,   // not sent (or reused)
    InFlight,    // sent; a driver or a completion routine owns it
    Completing,  // IoCompleteRequest is walking up the stack
    Completed,   // completion reached the top
    Freed,       // in quarantine, waiting to be released for real
};

constexpr uint32_t kIrpMagic = 0x49525042;  // "BPRI"
constexpr uint8_t kIrpFinished = 1;
constexpr uint8_t kIrpWaiter = 2;

struct IrpBlock {
    IRP irp;  // first, so an IRP pointer is the block's address
    uint32_t magic;
    std::atomic<IrpState> state;
    IrpOrigin origin;
    uint8_t shard;  // of the IRP registry
    CHAR capacity;  // stack locations the block has room for (>= StackCount)
    // Service IRPs: kIrpFinished is set at the top of completion,
    // kIrpWaiter by a sender that found its request pending and waits on
    // `done`. Whichever of the two comes second knows about the first, so a
    // request completed before its dispatch returned costs no event work,
    // and the completer touches `done` only when someone waits on it.
    std::atomic<uint8_t> completion;
    KEVENT done;
    // METHOD_BUFFERED device controls built by the I/O manager.
    bool bufferedIoctl;
    ULONG outputLength;
    PVOID builderOutput;  // IoBuildDeviceIoControlRequest: where the output goes
    bool builderOwnsBuffer;
    // The registry's list of live blocks (under the shard's lock).
    IrpBlock* livePrev;
    IrpBlock* liveNext;
    bool abandoned;  // dropped by a driver: kept live until the PnP stop

    IO_STACK_LOCATION* Stack();  // the stack array (StackCount entries)
};

// Bugcheck kIrpBadState when not an IRP, freedRule when already freed.
IrpBlock* BlockOf(PIRP irp, const char* who, const char* freedRule = sim::rule::kIrpBadState);
PIRP AllocateIrp(CHAR stackSize, IrpOrigin origin);  // null on injected fault (not for Service)
void ReleaseIrp(PIRP irp);                           // frees into quarantine
void FreeQuarantine();                               // at PnP stop

// Sends a Service IRP to `device` and waits until it is completed (when it
// pends). Bugcheck kIrpNeverCompleted when the dispatch routine returned
// without pending or completing it (the IRP is then left alone). Returns the
// final IoStatus.Status; the caller frees the IRP with ReleaseIrp.
NTSTATUS SendAndWait(PDEVICE_OBJECT device, PIRP irp);

// Uncompleted IRPs that are (or were last) inside one of the devices for
// which `inside` is true.
size_t CountIrpsInside(const std::function<bool(PDEVICE_OBJECT)>& inside);
size_t LiveIrpCount();

bool ShouldFail(sim::io::IoFaultSite site);

// ---------------------------------------------------------------------------
// Objects.

void EnsureObjectTypes();
POBJECT_TYPE FileType();

// Creates a driver object (\Driver\<name>) with every major function set to
// the default routine. One reference, dropped by DeleteDriverObject.
PDRIVER_OBJECT CreateDriverObject(const std::string& name, PDRIVER_INITIALIZE entry);
void DeleteDriverObject(PDRIVER_OBJECT driver);

}  // namespace iomgr

// The I/O manager's private part of a device object.
struct DEVOBJ_EXTENSION {
    uint32_t magic;
    PDEVICE_OBJECT device;
    PDEVICE_OBJECT attachedTo;  // the device this one sits on (IoLock)
    std::atomic<bool> deleted;  // IoDeleteDevice ran (written under IoLock, read without)
    std::u16string name;        // "" when unnamed
    std::shared_ptr<iomgr::DevNode> devnode;  // physical device objects only
    POWER_STATE systemPower;
    POWER_STATE devicePower;
};

namespace iomgr {

constexpr uint32_t kDevObjMagic = 0x44455649;  // "IVED"

DEVOBJ_EXTENSION* ExtOf(PDEVICE_OBJECT device);  // bugcheck kIoState when not a device object
bool IsDeviceObject(PDEVICE_OBJECT device);
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device);  // IoLock held

// ---------------------------------------------------------------------------
// Shared registries (under IoLock).

std::mutex& IoLock();

// Lower-case ASCII copy for name comparisons.
std::u16string Fold(const std::u16string& text);
std::u16string FromUnicode(PCUNICODE_STRING text);
// A pool-allocated UNICODE_STRING (tag) holding `text`, NUL-terminated;
// false when the pool refused.
bool MakePoolString(const std::u16string& text, ULONG tag, PUNICODE_STRING out);

// Resolves an NT or Win32 path to a device object (referenced) and the rest
// of the path after the device; null when nothing matches. IoLock held.
struct Resolved {
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
};
Resolved ResolvePathLocked(const std::u16string& path);
// The enabled interface whose link starts `foldedPath` (\??\ form).
// The remainder is taken from rawPath (same length, original case).
bool LookupInterfaceLocked(const std::u16string& foldedPath, const std::u16string& rawPath, Resolved* out);

struct InterfaceRecord {
    std::u16string link;  // kernel form, \??\PCI#...#{guid}[\ref]
    GUID classGuid;
    PDEVICE_OBJECT pdo;
    size_t slot;
    uint64_t order;  // registration sequence
    bool enabled;
};
// Disables every interface of a physical device object (at removal).
void DisableInterfacesOf(PDEVICE_OBJECT pdo);
// Forgets the interfaces of a deleted physical device object.
void ForgetInterfacesOf(PDEVICE_OBJECT pdo);
// Interface name buffers handed to the service's devices and not yet freed
// ("" counts all); ForgetInterfaceNames drops the bookkeeping (PnP stop).
size_t OutstandingInterfaceNames(const std::string& service);
void ForgetInterfaceNames();
// PCI\VEN_v&DEV_d&SUBSYS_ss&REV_r and the instance part of the device's ids.
std::string DeviceIdOf(const sim::io::PciIdentity& identity);
std::string InstanceIdOf(const sim::io::PciIdentity& identity);

// ---------------------------------------------------------------------------
// PnP manager hooks used by the I/O manager.

struct DevNode {
    sim::io::PciIdentity identity;
    PDEVICE_OBJECT pdo = nullptr;  // referenced while the devnode has it
    std::string service;           // the driver serving it ("" none)
    sim::io::DeviceState state = sim::io::DeviceState::NoDriver;
    NTSTATUS lastStatus = STATUS_SUCCESS;
    // CM_RESOURCE_LIST storage of every start (8-byte aligned), the last at
    // the back. Earlier lists stay valid: a driver may keep the pointer it
    // was started with.
    std::deque<std::vector<uint64_t>> rawLists;
    std::deque<std::vector<uint64_t>> translatedLists;
    std::atomic<bool> boardPresent{true};
    // Under IoLock:
    bool refuseOpens = false;  // removal in progress or done
    size_t openFiles = 0;
};

// The devnode whose stack holds `device` (PDO or any device above it), or
// null. IoLock held.
std::shared_ptr<DevNode> DevNodeOfStackLocked(PDEVICE_OBJECT device);
// A file on the devnode's stack was closed and it was the last one: the PnP
// manager finishes a pending surprise removal. Called without locks, PASSIVE.
void OnLastFileClosed(const std::shared_ptr<DevNode>& node);

hw::Bus* BusOrNull();

// Closes the handles NtCreateFile handed out that are still open (at PnP
// stop), each in its process.
void CloseOpenFiles();

// The file services' rundown for the PnP stop. Threads of the application
// may still be inside NtCreateFile or NtDeviceIoControlFile when the machine
// shuts down (an exit handler runs while they go on): from BeginIoRundown on
// new calls fail with STATUS_NO_SUCH_DEVICE, WaitIoRundown waits (at most
// 10 s) until the calls already inside have returned and dropped their file
// references, EndIoRundown admits calls again for the next boot.
// Gives the system buffers kept for reuse back to the pool (PnP stop).
void FreeKeptBuffers();
void BeginIoRundown();
void WaitIoRundown();
void EndIoRundown();
struct FileBody;
std::set<FileBody*>& OpenFiles();  // IoLock

// The PCI bus driver stand-in.
PDRIVER_OBJECT PciDriver();
NTSTATUS PciDispatch(PDEVICE_OBJECT device, PIRP irp);
std::vector<uint64_t> BuildResourceList(const sim::io::PciIdentity& identity, const std::vector<hw::Resource>& res,
                                        bool translated);

// Runs `body` on a System thread (directly when already on the PnP worker)
// and rethrows what it threw.
void RunAsSystem(const std::function<void()>& body);
// RunAsSystem, serialised with every other PnP and power operation.
void PnpOperation(const std::function<void()>& body);

// For the power manager (PnP worker only).
std::vector<std::shared_ptr<DevNode>> StartedNodes();
SYSTEM_POWER_STATE& SystemStateLocked();  // IoLock held
// Sends a request built by `fill` (major, minor, parameters) to the top of
// the devnode's stack and waits; IoStatus.Status starts as `preset`.
NTSTATUS SendToStack(const std::shared_ptr<DevNode>& node, const std::function<void(PIO_STACK_LOCATION)>& fill,
                     NTSTATUS preset, IO_STATUS_BLOCK* result);

// Collects the first bugcheck thrown (in trap mode) by several checks so
// that all of them run and the state stays consistent; Rethrow at the end.
class DeferredBugChecks {
public:
    void Run(const std::function<void()>& check);
    void Rethrow();

private:
    std::exception_ptr m_First;
};

}  // namespace iomgr
