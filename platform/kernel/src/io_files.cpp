// File objects and the user-side I/O services: NtCreateFile on a device
// path, NtDeviceIoControlFile, and the File type's close hook that sends
// IRP_MJ_CLEANUP and IRP_MJ_CLOSE when the last handle goes.

#include <kernel/services.h>
#include <kernel/services_io.h>

#include "io_internal.h"
#include "shard.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace iomgr {

struct FileBody {
    FILE_OBJECT file;
    uint32_t magic;
    PDEVICE_OBJECT named;   // the device the path named (referenced)
    PDEVICE_OBJECT target;  // top of its stack at open: every request goes here (referenced)
    std::shared_ptr<DevNode> node;
    PEPROCESS opener;
    HANDLE handle;  // the handle NtCreateFile returned (in `opener`)
    bool counted;  // holds an open count on `named` and the devnode
    bool opened;   // IRP_MJ_CREATE succeeded
    bool closed;   // IRP_MJ_CLEANUP/CLOSE sent
    bool lastOnNode;  // its close was the last open file of the devnode
};

namespace {

constexpr SHORT kIoTypeFile = 5;
constexpr uint32_t kFileMagic = 0x46494C45;  // "ELIF"

// Replaces each generic right by the file rights it stands for, since later checks test specific
// bits. GENERIC_READ alone (0x80000000) becomes FILE_GENERIC_READ (0x120089), which contains
// FILE_READ_DATA and so sets ReadAccess and satisfies a read-access control code.
ACCESS_MASK MapFileAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

bool DeviceDeleted(PDEVICE_OBJECT device) { return ExtOf(device)->deleted.load(); }

// Sends a file request (create, clean-up, close) and waits for it.
NTSTATUS SendFileIrp(FileBody* body, UCHAR major, KPROCESSOR_MODE mode, IO_STATUS_BLOCK* status,
                     PIO_SECURITY_CONTEXT security = nullptr, ULONG options = 0, ULONG share = 0) {
    // The IRP needs one stack location for each driver from the target down, hence the target's
    // own StackSize.
    PIRP irp = AllocateIrp(body->target->StackSize, IrpOrigin::Service);
    irp->RequestorMode = mode;
    irp->Tail.Overlay.OriginalFileObject = &body->file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = &body->file;
    if (major == IRP_MJ_CREATE) {
        next->Parameters.Create.SecurityContext = security;
        next->Parameters.Create.Options = options;
        next->Parameters.Create.ShareAccess = static_cast<USHORT>(share);
    }
    NTSTATUS result = SendAndWait(body->target, irp);
    // Copied before ReleaseIrp, after which the IRP must not be read. Callers that don't need the
    // result pass null.
    if (status != nullptr) *status = irp->IoStatus;
    ReleaseIrp(irp);
    return result;
}

// Gives back the open count taken at open; true when that was the last
// open file on the devnode's stack.
bool Uncount(FileBody* body) {
    // The `counted` flag makes a second call harmless: a failed open uncounts at once, and
    // FileDelete calls this again for the same body. The second call changes nothing and returns
    // false, so the last close is reported once.
    std::lock_guard<std::mutex> guard(IoLock());
    if (!body->counted) return false;
    body->counted = false;
    body->named->ReferenceCount--;
    if (body->node == nullptr) return false;
    DevNode& node = *body->node;
    node.openFiles--;
    return node.openFiles == 0;
}

}  // namespace

// The machine may be shut down by an exit handler that runs after the
// static destructors of everything first used after it was registered (a
// machine booted lazily by an application's first open). So the I/O
// manager's state, like the kernel's, is never destroyed.
std::set<FileBody*>& OpenFiles() {
    static auto* files = new std::set<FileBody*>;
    return *files;
}

namespace {

// ---------------------------------------------------------------------------
// Small system buffers. Every buffered request needs one, and a pool block
// with all its checks costs more than the rest of a cheap request. So the
// buffer of a finished request is kept, one per thread shard, for the next
// request of the same size. While kept it holds the freed pattern (and is
// poisoned for the address checker); it is checked when it is taken again or
// given back to the pool, so a driver that stored into the buffer of a
// completed request is still stopped. Taking a kept buffer is still an
// allocation for fault injection. PnP stop gives every kept buffer back.

constexpr size_t kKeptBufferMax = 256;
constexpr uint8_t kKeptFill = 0xDD;
constexpr unsigned kSizeShift = 48;  // pool addresses stay below 2^47

struct alignas(64) KeptBuffer {
    std::atomic<uint64_t> packed{0};  // address | size << kSizeShift; 0: none
};
KeptBuffer* KeptBuffers() {
    static auto* kept = new KeptBuffer[kshard::kShards];  // never destroyed: see OpenFiles
    return kept;
}

void Poison(void* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}
void Unpoison(void* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Unpoisons a kept buffer; "" or what was found written in it.
std::string KeptDamage(uint8_t* p, size_t size) {
    Unpoison(p, size);
    static const auto* pattern = [] {
        auto* fill = new uint8_t[kKeptBufferMax];
        std::memset(fill, kKeptFill, kKeptBufferMax);
        return fill;
    }();
    if (std::memcmp(p, pattern, size) == 0) return {};
    for (size_t i = 0; i < size; ++i)
        if (p[i] != kKeptFill) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "system buffer %#zx (%zu bytes) was written at offset %zu after its request completed",
                          static_cast<size_t>(reinterpret_cast<uintptr_t>(p)), size, i);
            return text;
        }
    return {};
}

uint8_t* KeptAddress(uint64_t packed) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(packed & ((uint64_t{1} << kSizeShift) - 1)));
}

// Gives a kept buffer back to the pool; then reports damage found in it.
void ReleaseKept(uint64_t packed) {
    uint8_t* p = KeptAddress(packed);
    std::string damage = KeptDamage(p, static_cast<size_t>(packed >> kSizeShift));
    ExFreePoolWithTag(p, sim::io::kSystemBufferTag);
    if (!damage.empty()) sim::BugCheck(sim::rule::kPoolModifiedAfterFree, damage);
}

// A zeroed system buffer of `size` bytes, kept or new; null when the pool
// refuses.
PVOID TakeSystemBuffer(size_t size) {
    if (size <= kKeptBufferMax) {
        uint64_t packed = KeptBuffers()[kshard::ThreadShard()].packed.exchange(0, std::memory_order_acquire);
        if (packed != 0 && (packed >> kSizeShift) == size) {
            if (ke::ShouldFail(sim::FaultSite::PoolAllocation, sim::io::kSystemBufferTag)) {
                ReleaseKept(packed);
                return nullptr;
            }
            uint8_t* p = KeptAddress(packed);
            if (!KeptDamage(p, size).empty()) ReleaseKept(packed);  // reports it
            std::memset(p, 0, size);
            return p;
        }
        if (packed != 0) ReleaseKept(packed);
    }
    PVOID system = ExAllocatePoolWithTag(NonPagedPool, size, sim::io::kSystemBufferTag);
    if (system != nullptr) std::memset(system, 0, size);
    return system;
}

// TakeSystemBuffer's buffer, and in `departures` the pool's count for
// FreeSystemBuffer.
PVOID AllocateSystemBuffer(size_t size, uint64_t* departures) {
    PVOID system = TakeSystemBuffer(size);
    if (system != nullptr) *departures = ke::PoolDepartures(system);
    return system;
}

// `departures` as AllocateSystemBuffer gave it: while the pool's count
// stands still, nobody freed the buffer meanwhile and the look-up is spared.
void FreeSystemBuffer(PVOID system, size_t size, uint64_t departures) {
    if (size > kKeptBufferMax ||
        (ke::PoolDepartures(system) != departures && !ke::FindPoolBlock(system, size, nullptr))) {
        // Not a live block (a driver freed it): the pool reports the double free.
        ExFreePoolWithTag(system, sim::io::kSystemBufferTag);
        return;
    }
    std::memset(system, kKeptFill, size);
    Poison(system, size);
    uint64_t packed = reinterpret_cast<uintptr_t>(system) | (uint64_t{size} << kSizeShift);
    uint64_t previous = KeptBuffers()[kshard::ThreadShard()].packed.exchange(packed, std::memory_order_acq_rel);
    if (previous != 0) ReleaseKept(previous);
}

struct Rundown {
    std::mutex lock;  // for `idle` only
    std::condition_variable idle;
    kshard::ShardedCount inside;
    std::atomic<bool> refusing{false};
};
Rundown& IoRundown() {
    static auto* rundown = new Rundown;  // never destroyed: see OpenFiles
    return *rundown;
}

}  // namespace

// One file-service call in progress; false when the machine is shutting
// down. A call counts itself in and then looks at the refusal, and the
// rundown sets the refusal and then looks at the count, so one of the two
// always sees the other; the lock is only taken to wake the rundown.
class IoCall {
public:
    IoCall() {
        Rundown& r = IoRundown();
        r.inside.Add(1);
        m_Admitted = !r.refusing.load();
        if (!m_Admitted) Leave(r);
    }
    ~IoCall() {
        if (m_Admitted) Leave(IoRundown());
    }
    IoCall(const IoCall&) = delete;
    IoCall& operator=(const IoCall&) = delete;
    bool Admitted() const { return m_Admitted; }

private:
    static void Leave(Rundown& r) {
        r.inside.Add(-1);
        if (r.refusing.load()) {
            std::lock_guard guard(r.lock);
            r.idle.notify_all();
        }
    }
    bool m_Admitted;
};

void FreeKeptBuffers() {
    for (size_t i = 0; i < kshard::kShards; ++i)
        if (uint64_t packed = KeptBuffers()[i].packed.exchange(0, std::memory_order_acq_rel); packed != 0)
            ReleaseKept(packed);
}

void BeginIoRundown() { IoRundown().refusing.store(true); }

void WaitIoRundown() {
    // Bounded: a call that waits for something only the rest of the stop
    // would end must not hang the exit; what it still holds is then
    // reported by the checks that follow.
    Rundown& r = IoRundown();
    std::unique_lock guard(r.lock);
    r.idle.wait_for(guard, std::chrono::seconds(10), [&] { return r.inside.Total() == 0; });
}

void EndIoRundown() { IoRundown().refusing.store(false); }

void CloseOpenFiles() {
    struct Open {
        PEPROCESS process;
        HANDLE handle;
        PVOID file;
    };
    // Closing a handle can lead to FileClose and FileDelete, which take IoLock and change the set.
    // The candidates are therefore copied under the lock and closed after it is released.
    std::vector<Open> open;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        // A body whose create has not finished has no handle yet and is skipped, as are files
        // opened by the system process.
        for (FileBody* body : OpenFiles())
            if (body->opened && !body->closed && body->handle != nullptr && body->opener != sim::SystemProcess())
                open.push_back({body->opener, body->handle, body});
    }
    for (const Open& o : open) {
        // Close the handle only if it still names this file: it may have
        // been closed and its value reused meanwhile.
        sim::ProcessScope scope(o.process);
        PVOID object = nullptr;
        if (!NT_SUCCESS(ObReferenceObjectByHandle(o.handle, 0, FileType(), KernelMode, &object, nullptr))) continue;
        ObDereferenceObject(object);
        // The saved file pointer is only compared, not followed, because the body may already be
        // gone.
        if (object == o.file) NtClose(o.handle);
    }
}

void FileClose(PVOID object, PEPROCESS /*process*/, ULONG handleCount) {
    auto* body = static_cast<FileBody*>(object);
    if (handleCount != 0 || !body->opened || body->closed) return;
    body->closed = true;
    std::shared_ptr<DevNode> node = body->node;
    if (!DeviceDeleted(body->target)) {
        SendFileIrp(body, IRP_MJ_CLEANUP, UserMode, nullptr);
        SendFileIrp(body, IRP_MJ_CLOSE, KernelMode, nullptr);
    }
    // What the last close sets off (the end of a surprise removal, which
    // may unload the driver) waits until the file itself is gone: the
    // handle's reference is still held here, and the unload checks would
    // find it.
    if (Uncount(body)) body->lastOnNode = true;
}

void FileDelete(PVOID object) {
    auto* body = static_cast<FileBody*>(object);
    if (body->magic != kFileMagic) return;
    const bool last = Uncount(body) || body->lastOnNode;
    std::shared_ptr<DevNode> node = body->node;
    {
        std::lock_guard<std::mutex> guard(IoLock());
        OpenFiles().erase(body);
    }
    sim::KernelHeapFree(body->file.FileName.Buffer);
    if (body->target != nullptr) ObDereferenceObject(body->target);
    if (body->named != nullptr) ObDereferenceObject(body->named);
    body->~FileBody();
    if (last && node != nullptr) OnLastFileClosed(node);
}

}  // namespace iomgr

using iomgr::FileBody;

NTSTATUS NtCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, PCSTR path, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PIO_STATUS_BLOCK ioStatusBlock) {
    if (fileHandle == nullptr) return STATUS_INVALID_PARAMETER;
    if (path == nullptr || *path == '\0') return STATUS_OBJECT_NAME_INVALID;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) sim::BugCheck(sim::rule::kIrqlTooHigh, "NtCreateFile above PASSIVE_LEVEL");
    sim::io::EnsureMachine();
    const iomgr::IoCall call;
    if (!call.Admitted()) return STATUS_NO_SUCH_DEVICE;
    POBJECT_TYPE fileType = iomgr::FileType();

    std::u16string widePath = sim::Widen(path);
    iomgr::Resolved resolved;
    PDEVICE_OBJECT top = nullptr;
    std::shared_ptr<iomgr::DevNode> node;
    NTSTATUS refusal = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(iomgr::IoLock());
        resolved = iomgr::ResolvePathLocked(widePath);
        if (resolved.device != nullptr) {
            node = iomgr::DevNodeOfStackLocked(resolved.device);
            if (node != nullptr && node->refuseOpens) {
                refusal = STATUS_DELETE_PENDING;
            } else if (createDisposition != kNtFileOpen && createDisposition != kNtFileOpenIf) {
                refusal = STATUS_OBJECT_NAME_COLLISION;
            } else if ((resolved.device->Flags & DO_EXCLUSIVE) != 0 && resolved.device->ReferenceCount > 0) {
                refusal = STATUS_ACCESS_DENIED;
            } else {
                top = iomgr::TopOfStackLocked(resolved.device);
                ObReferenceObject(top);
                resolved.device->ReferenceCount++;
                if (node != nullptr) node->openFiles++;
            }
        }
    }
    if (resolved.device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (refusal != STATUS_SUCCESS) {
        ObDereferenceObject(resolved.device);
        return refusal;
    }

    PVOID object = nullptr;
    NTSTATUS status = ObCreateObject(fileType, sizeof(FileBody), &object);
    auto* body = status == STATUS_SUCCESS ? new (object) FileBody() : nullptr;
    if (body == nullptr) {
        // Undo the open count by hand: there is no file object to carry it.
        bool last = false;
        {
            std::lock_guard<std::mutex> guard(iomgr::IoLock());
            resolved.device->ReferenceCount--;
            if (node != nullptr) {
                node->openFiles--;
                last = node->openFiles == 0;
            }
        }
        ObDereferenceObject(top);
        ObDereferenceObject(resolved.device);
        if (last) iomgr::OnLastFileClosed(node);
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    ACCESS_MASK access = iomgr::MapFileAccess(desiredAccess);
    body->magic = iomgr::kFileMagic;
    body->named = resolved.device;
    body->target = top;
    body->node = node;
    body->opener = PsGetCurrentProcess();
    body->counted = true;
    {
        std::lock_guard<std::mutex> guard(iomgr::IoLock());
        iomgr::OpenFiles().insert(body);
    }
    FILE_OBJECT& file = body->file;
    file.Type = iomgr::kIoTypeFile;
    file.Size = sizeof(FILE_OBJECT);
    file.DeviceObject = resolved.device;
    file.ReadAccess = (access & FILE_READ_DATA) != 0 ? TRUE : FALSE;
    file.WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0 ? TRUE : FALSE;
    file.SharedRead = (shareAccess & kNtFileShareRead) != 0 ? TRUE : FALSE;
    file.SharedWrite = (shareAccess & kNtFileShareWrite) != 0 ? TRUE : FALSE;
    if (!resolved.remainder.empty()) {
        auto* name = static_cast<WCHAR*>(sim::KernelHeapAllocate((resolved.remainder.size() + 1) * sizeof(WCHAR)));
        if (name != nullptr) {
            std::memcpy(name, resolved.remainder.data(), resolved.remainder.size() * sizeof(WCHAR));
            name[resolved.remainder.size()] = 0;
            file.FileName.Buffer = name;
            file.FileName.Length = static_cast<USHORT>(resolved.remainder.size() * sizeof(WCHAR));
            file.FileName.MaximumLength = static_cast<USHORT>(file.FileName.Length + sizeof(WCHAR));
        }
    }

    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    security.FullCreateOptions = createOptions;
    IO_STATUS_BLOCK result{};
    status = iomgr::SendFileIrp(body, IRP_MJ_CREATE, UserMode, &result, &security,
                                (createDisposition << 24) | (createOptions & 0x00FFFFFF), shareAccess);
    if (!NT_SUCCESS(status)) {
        bool last = iomgr::Uncount(body);
        ObDereferenceObject(object);
        if (last && node != nullptr) iomgr::OnLastFileClosed(node);
        if (ioStatusBlock != nullptr) *ioStatusBlock = result;
        return status;
    }
    body->opened = true;
    HANDLE handle = nullptr;
    status = ObOpenObjectByPointer(object, 0, access, &handle);
    if (!NT_SUCCESS(status)) {
        // The driver saw the open; let it see the close too.
        iomgr::FileClose(object, PsGetCurrentProcess(), 0);
        ObDereferenceObject(object);
        return status;
    }
    ObDereferenceObject(object);  // the handle keeps the file alive
    body->handle = handle;
    *fileHandle = handle;
    if (ioStatusBlock != nullptr) {
        ioStatusBlock->Status = STATUS_SUCCESS;
        ioStatusBlock->Information = kNtFileOpened;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NtDeviceIoControlFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatusBlock, ULONG ioControlCode,
                               PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                               ULONG outputBufferLength) {
    if (fileHandle == nullptr || fileHandle == reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
        return STATUS_INVALID_HANDLE;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        sim::BugCheck(sim::rule::kIrqlTooHigh, "NtDeviceIoControlFile above PASSIVE_LEVEL");
    // Declared first: it ends after the file reference below is dropped.
    const iomgr::IoCall call;
    if (!call.Admitted()) return STATUS_NO_SUCH_DEVICE;
    ULONG requiredAccess = (ioControlCode >> 14) & 3;
    ACCESS_MASK access = ((requiredAccess & FILE_READ_ACCESS) != 0 ? FILE_READ_DATA : 0) |
                         ((requiredAccess & FILE_WRITE_ACCESS) != 0 ? FILE_WRITE_DATA : 0);
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(fileHandle, access, iomgr::FileType(), UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) return status;
    struct Reference {
        PVOID object;
        ~Reference() { ObDereferenceObject(object); }
    } reference{object};
    auto* body = static_cast<FileBody*>(object);
    if (iomgr::DeviceDeleted(body->target)) return STATUS_NO_SUCH_DEVICE;

    ULONG method = IoControlMethod(ioControlCode);
    if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && outputBufferLength != 0)
        return STATUS_INVALID_PARAMETER;
    PVOID system = nullptr;
    size_t systemSize = 0;
    uint64_t departures = 0;
    if (method != METHOD_NEITHER) {
        if (inputBufferLength != 0 && !NT_SUCCESS(ProbeForRead(inputBuffer, inputBufferLength, 1)))
            return STATUS_ACCESS_VIOLATION;
        if (outputBufferLength != 0 && !NT_SUCCESS(ProbeForWrite(outputBuffer, outputBufferLength, 1)))
            return STATUS_ACCESS_VIOLATION;
        systemSize = std::max(inputBufferLength, outputBufferLength);
        if (systemSize != 0) {
            system = iomgr::AllocateSystemBuffer(systemSize, &departures);
            if (system == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
            if (inputBufferLength != 0 && !NT_SUCCESS(MmCopyFromUser(system, inputBuffer, inputBufferLength))) {
                iomgr::FreeSystemBuffer(system, systemSize, departures);
                return STATUS_ACCESS_VIOLATION;
            }
        }
    }

    PIRP irp = iomgr::AllocateIrp(body->target->StackSize, iomgr::IrpOrigin::Service);
    auto* block = reinterpret_cast<iomgr::IrpBlock*>(irp);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = &body->file;
    irp->AssociatedIrp.SystemBuffer = system;
    irp->UserBuffer = outputBuffer;
    block->bufferedIoctl = method == METHOD_BUFFERED;
    block->outputLength = outputBufferLength;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = &body->file;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = inputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outputBufferLength;
    if (method == METHOD_NEITHER) next->Parameters.DeviceIoControl.Type3InputBuffer = inputBuffer;

    struct Cleanup {
        PIRP irp;
        PVOID system;
        size_t size;
        uint64_t departures;
        // May report a driver's fault with the buffer (a trapped bugcheck).
        ~Cleanup() noexcept(false) {
            iomgr::ReleaseIrp(irp);
            if (system != nullptr) iomgr::FreeSystemBuffer(system, size, departures);
        }
    } cleanup{irp, system, systemSize, departures};
    status = iomgr::SendAndWait(body->target, irp);
    ULONG_PTR information = irp->IoStatus.Information;
    if (method == METHOD_BUFFERED && !NT_ERROR(status) && outputBufferLength != 0) {
        size_t count = std::min<size_t>(information, outputBufferLength);
        if (count != 0 && !NT_SUCCESS(MmCopyToUser(outputBuffer, system, count))) status = STATUS_ACCESS_VIOLATION;
    }
    if (ioStatusBlock != nullptr) {
        ioStatusBlock->Status = status;
        ioStatusBlock->Information = information;
    }
    return status;
}
