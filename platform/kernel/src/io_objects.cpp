// Driver and device objects, device stacks, device names and symbolic
// links, and the object types of the I/O manager.
//
// Device and driver objects are object-manager objects, so drivers can hold
// references on them (IoGetAttachedDeviceReference / ObDereferenceObject):
// IoDeleteDevice drops the creation reference and the storage goes when the
// last reference does (open files hold one on their device).

#include "io_internal.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <new>

namespace {

// Null until EnsureObjectTypes has run. IsDeviceObject reads a null g_DeviceType as proof that no
// device exists yet.
POBJECT_TYPE g_DeviceType = nullptr;
POBJECT_TYPE g_DriverType = nullptr;
POBJECT_TYPE g_FileTypeValue = nullptr;

constexpr SHORT kIoTypeDevice = 3;
constexpr SHORT kIoTypeDriver = 4;

// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32. The mask works because 16 is a
// power of two.
constexpr size_t RoundUp16(size_t n) { return (n + 15) & ~size_t{15}; }

// One allocation holds the device and its kernel-side extension. The device must stay the first
// member: the object pointer, the PDEVICE_OBJECT and the DeviceBody pointer are cast into one
// another.
struct DeviceBody {
    DEVICE_OBJECT device;
    DEVOBJ_EXTENSION ext;
};
// The driver's own extension starts here, behind the body in the same allocation, on a 16-byte
// boundary relative to the object's start.
constexpr size_t kExtensionOffset = RoundUp16(sizeof(DeviceBody));

// As with DeviceBody, the driver object comes first, so the object pointer can be cast to either
// type.
struct DriverBody {
    DRIVER_OBJECT driver;
    DRIVER_EXTENSION extension;
};

// Guarded by IoLock. Both keys and link targets are stored folded, so a lookup has to fold its
// text first. Devices are held by plain pointer without a reference; IoDeleteDevice erases the
// entry before it drops the creation reference.
struct Names {
    std::map<std::u16string, PDEVICE_OBJECT> devices;   // folded \Device\... name
    std::map<std::u16string, std::u16string> links;     // folded \??\X -> device name
    ULONG nextAutoName = 1;
};
Names& GetNames() {
    static Names names;
    return names;
}

// Runs when the last reference is gone. The extension was built with placement new in
// IoCreateDevice, so its destructor has to be called by hand. The storage itself is not freed
// here.
void DeleteDevice(PVOID object) {
    auto* body = static_cast<DeviceBody*>(object);
    body->ext.~DEVOBJ_EXTENSION();
}

// Frees the two strings that CreateDriverObject allocated through SetOwnedString; they live
// outside the object's own block.
void DeleteDriver(PVOID object) {
    auto* body = static_cast<DriverBody*>(object);
    sim::KernelHeapFree(body->driver.DriverName.Buffer);
    sim::KernelHeapFree(body->extension.ServiceKeyName.Buffer);
}

// Fills every MajorFunction slot of a new driver, so a request the driver has no routine for is
// completed with an error instead of calling a null pointer. The status is returned as a constant
// because the IRP may no longer exist after IoCompleteRequest.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Copies the text into a kernel heap buffer that the target then owns. Length leaves out the
// terminator and MaximumLength counts it: 10 characters give 20 and 22 bytes. If the allocation
// fails, the target stays as it was and the caller is not told.
void SetOwnedString(UNICODE_STRING& target, const std::u16string& text) {
    auto* buffer = static_cast<WCHAR*>(sim::KernelHeapAllocate((text.size() + 1) * sizeof(WCHAR)));
    if (buffer == nullptr) return;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    target.Buffer = buffer;
    target.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    target.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// \DosDevices\X, \GLOBAL??\X and \??\X all name the same link.
std::u16string NormaliseLink(const std::u16string& link) {
    std::u16string folded = iomgr::Fold(link);
    for (const char16_t* text : {u"\\dosdevices\\", u"\\global??\\"}) {
        std::u16string prefix(text);
        if (StartsWith(folded, prefix)) return u"\\??\\" + folded.substr(prefix.size());
    }
    return folded;
}

// Declared ahead so that EnsureObjectTypes can install them; the bodies follow further down and
// forward to iomgr.
void FileCloseThunk(PVOID object, PEPROCESS process, ULONG handleCount);
void FileDeleteThunk(PVOID object);

}  // namespace

// These point at the variables rather than at the types, so they are valid from program start,
// while the value behind them stays null until EnsureObjectTypes fills it in.
POBJECT_TYPE* IoFileObjectType = &g_FileTypeValue;
POBJECT_TYPE* IoDeviceObjectType = &g_DeviceType;
POBJECT_TYPE* IoDriverObjectType = &g_DriverType;

namespace iomgr {

// Provided by io_files.cpp.
void FileClose(PVOID object, PEPROCESS process, ULONG handleCount);
void FileDelete(PVOID object);

// Guards the name tables, the attachment links, the drivers' device lists and the deleted flag.
// Functions ending in Locked expect the caller to hold it. It is not recursive, so a holder must
// not call a function here that takes it, such as IoGetAttachedDevice.
std::mutex& IoLock() {
    static std::mutex lock;
    return lock;
}

// Creates the three object types once per process. Threads that arrive during the first call wait
// for it to finish, so after returning each caller sees the types set. Every path that creates a
// device or driver calls this first.
void EnsureObjectTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        OBJECT_TYPE_INITIALIZER device{};
        device.Name = "Device";
        device.GenericMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        device.ValidAccessMask = FILE_ALL_ACCESS;
        device.DeleteProcedure = DeleteDevice;
        g_DeviceType = ObCreateObjectType(device);

        OBJECT_TYPE_INITIALIZER driver{};
        driver.Name = "Driver";
        driver.GenericMapping = {STANDARD_RIGHTS_READ, STANDARD_RIGHTS_WRITE, STANDARD_RIGHTS_EXECUTE,
                                 STANDARD_RIGHTS_ALL};
        driver.ValidAccessMask = STANDARD_RIGHTS_ALL;
        driver.DeleteProcedure = DeleteDriver;
        g_DriverType = ObCreateObjectType(driver);

        OBJECT_TYPE_INITIALIZER file{};
        file.Name = "File";
        file.GenericMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
        file.ValidAccessMask = FILE_ALL_ACCESS;
        file.CloseProcedure = FileCloseThunk;
        file.DeleteProcedure = FileDeleteThunk;
        g_FileTypeValue = ObCreateObjectType(file);
    });
}

// Goes through EnsureObjectTypes, so a file can be created before any driver or device has been.
POBJECT_TYPE FileType() {
    EnsureObjectTypes();
    return g_FileTypeValue;
}

// Lowers A to Z only and leaves other characters alone. The length never changes, and
// ResolvePathLocked relies on that to use offsets from the folded path in the original one.
std::u16string Fold(const std::u16string& text) {
    std::u16string folded = text;
    for (auto& c : folded)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return folded;
}

// Length counts bytes, so 10 bytes give 5 characters, and no terminator is needed. A null string
// or null buffer yields empty text, which callers treat as "no name".
std::u16string FromUnicode(PCUNICODE_STRING text) {
    if (text == nullptr || text->Buffer == nullptr) return {};
    return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

// Like SetOwnedString, but the buffer comes from pool under the given tag and failure is reported.
// On false, out is untouched; on true, the caller has a nonpaged buffer to free.
bool MakePoolString(const std::u16string& text, ULONG tag, PUNICODE_STRING out) {
    size_t bytes = (text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, bytes, tag));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = 0;
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(bytes);
    return true;
}

// Accepts a device only if its extension pointer leads to the extension in its own body and the
// magic is there. The pointer is read to find this out, so it must at least point to readable
// memory.
bool IsDeviceObject(PDEVICE_OBJECT device) {
    if (device == nullptr || g_DeviceType == nullptr) return false;
    auto* body = reinterpret_cast<DeviceBody*>(device);
    return device->DeviceObjectExtension == &body->ext && body->ext.magic == kDevObjMagic;
}

// Checks and fetches in one step. BugCheck throws or aborts, so the return is reached only for a
// real device. Several callers use it just for the check and ignore the result.
DEVOBJ_EXTENSION* ExtOf(PDEVICE_OBJECT device) {
    if (!IsDeviceObject(device)) {
        char text[64];
        std::snprintf(text, sizeof text, "%p is not a device object", static_cast<void*>(device));
        sim::BugCheck(sim::rule::kIoState, text);
    }
    return device->DeviceObjectExtension;
}

// Follows the links upward. With B attached to A and C to B, starting at A gives C; a device with
// nothing above it is its own top.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

// Turns a path into a device plus the rest of the path. The device comes back with a reference
// that the caller must drop; an empty Resolved means nothing matched. IoLock must be held.
Resolved ResolvePathLocked(const std::u16string& rawPath) {
    std::u16string path = Fold(rawPath);
    // Win32 forms of the object-manager paths.
    if (StartsWith(path, u"\\\\?\\") || StartsWith(path, u"\\\\.\\")) path = u"\\??\\" + path.substr(4);
    Names& names = GetNames();
    Resolved result;
    // The reference is taken while IoLock is held. IoDeleteDevice needs the same lock to remove
    // the name before it drops the creation reference, so a device found here cannot vanish in
    // between.
    auto byName = [&](const std::u16string& name, const std::u16string& rest) {
        auto found = names.devices.find(name);
        if (found == names.devices.end()) return false;
        result.device = found->second;
        result.remainder = rest;
        ObReferenceObject(result.device);
        return true;
    };
    // Finds the end of the path component that starts at from, or the end of the text if no
    // backslash follows.
    auto splitAt = [](const std::u16string& text, size_t from) {
        size_t slash = text.find(u'\\', from);
        return slash == std::u16string::npos ? text.size() : slash;
    };
    if (StartsWith(path, u"\\??\\")) {
        // Device interfaces are tried before symbolic links, so an interface wins if both would
        // match.
        if (LookupInterfaceLocked(path, rawPath, &result)) return result;
        size_t end = splitAt(path, 4);
        auto link = names.links.find(path.substr(0, end));
        // One level only: the link's target is looked up among devices, not among other links. A
        // link whose device is absent resolves to nothing.
        if (link != names.links.end() && byName(link->second, rawPath.substr(end))) return result;
        return {};
    }
    if (StartsWith(path, u"\\device\\")) {
        // For \Device\Disk0\x the search starts behind the 8-character prefix and stops at 13,
        // giving the key \device\disk0 and the remainder \x.
        size_t end = splitAt(path, 8);
        if (byName(path.substr(0, end), rawPath.substr(end))) return result;
    }
    return {};
}

// Builds a driver object with its extension, names and default dispatch table. The entry routine
// is recorded but not called here. Returns null if the object cannot be created.
PDRIVER_OBJECT CreateDriverObject(const std::string& name, PDRIVER_INITIALIZE entry) {
    EnsureObjectTypes();
    // The driver's image is loaded: its data is kernel space from now on.
    if (entry != nullptr) sim::RegisterKernelImage(reinterpret_cast<const void*>(entry));
    PVOID object = nullptr;
    if (!NT_SUCCESS(ObCreateObject(g_DriverType, sizeof(DriverBody), &object))) return nullptr;
    auto* body = static_cast<DriverBody*>(object);
    PDRIVER_OBJECT driver = &body->driver;
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &body->extension;
    driver->DriverInit = entry;
    body->extension.DriverObject = driver;
    SetOwnedString(driver->DriverName, sim::Widen("\\Driver\\" + name));
    SetOwnedString(body->extension.ServiceKeyName, sim::Widen(name));
    // Every slot is filled before the driver gets the object, so its entry routine only has to
    // overwrite the ones it supports.
    for (auto& dispatch : driver->MajorFunction) dispatch = InvalidDeviceRequest;
    return driver;
}

// Drops one reference. The strings are freed by DeleteDriver, and only once no other reference is
// left.
void DeleteDriverObject(PDRIVER_OBJECT driver) { ObDereferenceObject(driver); }

}  // namespace iomgr

namespace {

void FileCloseThunk(PVOID object, PEPROCESS process, ULONG handleCount) {
    iomgr::FileClose(object, process, handleCount);
}
void FileDeleteThunk(PVOID object) { iomgr::FileDelete(object); }

}  // namespace

using iomgr::ExtOf;

// ---------------------------------------------------------------------------
// Device objects.

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    // *DeviceObject is written only on success, so after any failure the caller's variable keeps
    // its old value.
    if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    iomgr::EnsureObjectTypes();
    if (iomgr::ShouldFail(sim::io::IoFaultSite::CreateDevice)) return STATUS_INSUFFICIENT_RESOURCES;

    std::u16string name = iomgr::FromUnicode(DeviceName);
    PVOID object = nullptr;
    // One block holds the DeviceBody, padding up to a multiple of 16, and the driver's extension.
    NTSTATUS status = ObCreateObject(g_DeviceType, static_cast<ULONG>(kExtensionOffset + DeviceExtensionSize), &object);
    if (!NT_SUCCESS(status)) return status;
    auto* body = static_cast<DeviceBody*>(object);
    // The extension has members that need construction, such as its name, so it is constructed in
    // place; DeleteDevice undoes this.
    new (&body->ext) DEVOBJ_EXTENSION();
    PDEVICE_OBJECT device = &body->device;
    body->ext.magic = iomgr::kDevObjMagic;
    body->ext.device = device;
    body->ext.systemPower.SystemState = PowerSystemWorking;
    body->ext.devicePower.DeviceState = PowerDeviceD0;
    device->Type = kIoTypeDevice;
    // Counts the device object and the driver's extension, but not the kernel-side extension
    // between them, so it is smaller than the real allocation.
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    // The auto-name flag is a request to this call, not a property of the device, so it is not
    // kept.
    device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    // Null when no extension was asked for, so a stray use does not land behind the body.
    device->DeviceExtension = DeviceExtensionSize != 0 ? static_cast<char*>(object) + kExtensionOffset : nullptr;
    device->DeviceType = DeviceType;
    // A device alone needs one IRP stack location; attaching it to a stack raises this.
    device->StackSize = 1;
    device->DeviceObjectExtension = &body->ext;
    KeInitializeDeviceQueue(&device->DeviceQueue);

    {
        // The name check, the registration and the driver's list change under one lock hold. Two
        // threads creating the same name therefore cannot both succeed.
        std::lock_guard<std::mutex> guard(iomgr::IoLock());
        Names& names = GetNames();
        // A name given by the caller wins over the flag. The first generated name is
        // \Device\00000001, and the counter moves on with each one made.
        if (name.empty() && (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) != 0) {
            char text[32];
            std::snprintf(text, sizeof text, "\\Device\\%08X", names.nextAutoName++);
            name = sim::Widen(text);
        }
        if (!name.empty()) {
            // The folded form is the key, so names differing only in the case of A to Z collide.
            // The original spelling is kept in the extension for messages and for the later erase.
            std::u16string folded = iomgr::Fold(name);
            if (names.devices.count(folded) != 0) {
                status = STATUS_OBJECT_NAME_COLLISION;
            } else {
                names.devices.emplace(folded, device);
                body->ext.name = name;
                device->Flags |= DO_DEVICE_HAS_NAME;
            }
        }
        if (NT_SUCCESS(status)) {
            // New devices go to the head, so the driver's list runs from newest to oldest.
            device->NextDevice = DriverObject->DeviceObject;
            DriverObject->DeviceObject = device;
        }
    }
    // After a collision the device is in neither the name table nor the driver's list, so dropping
    // the creation reference leaves no pointer to it behind.
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(object);
        return status;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Takes the device out of reach and drops the creation reference. It must be detached on both
// sides first. Open references keep the storage alive, but the name can be used again at once.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    DEVOBJ_EXTENSION* ext = ExtOf(DeviceObject);
    // The verdict is reached under the lock and reported after the lock is released. In the three
    // refused cases nothing has been changed.
    enum class Refusal { None, Twice, Above, Below } refusal = Refusal::None;
    {
        std::lock_guard<std::mutex> guard(iomgr::IoLock());
        if (ext->deleted) {
            refusal = Refusal::Twice;
        } else if (DeviceObject->AttachedDevice != nullptr) {
            refusal = Refusal::Above;
        } else if (ext->attachedTo != nullptr) {
            refusal = Refusal::Below;
        } else {
            // Setting the flag makes later attaches to this device fail and lets a second delete
            // be recognised while references still hold the storage.
            ext->deleted = true;
            Names& names = GetNames();
            if (!ext->name.empty()) names.devices.erase(iomgr::Fold(ext->name));
            // The walk holds the address of the pointer that leads to the device, so head and
            // middle are handled alike. With C, B, A in the list, deleting B makes C point to A,
            // and deleting C makes B the head.
            PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
            while (*link != nullptr && *link != DeviceObject) link = &(*link)->NextDevice;
            if (*link == DeviceObject) *link = DeviceObject->NextDevice;
            DeviceObject->NextDevice = nullptr;
        }
    }
    std::string name = ext->name.empty() ? std::string("an unnamed device") : sim::Narrow(ext->name);
    // The refusing cases need no break because BugCheck does not return.
    switch (refusal) {
    case Refusal::Twice:
        sim::BugCheck(sim::rule::kDeviceDeletedTwice, "IoDeleteDevice twice on " + name);
    case Refusal::Above:
        sim::BugCheck(sim::rule::kDeviceDeletedWhileAttached,
                      "IoDeleteDevice on " + name + " while another device is attached above it");
    case Refusal::Below:
        sim::BugCheck(sim::rule::kDeviceDeletedWhileAttached,
                      "IoDeleteDevice on " + name + " while it is still attached to a lower device (IoDetachDevice first)");
    case Refusal::None:
        break;
    }
    // Comes last because this may free the device and its extension. IoLock is already released,
    // so DeleteDevice runs without it.
    ObDereferenceObject(DeviceObject);
}

// Records the link without checking that the device exists, so a link may be made before its
// device. An existing link is not replaced: the second call gets a collision.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    std::u16string link = NormaliseLink(iomgr::FromUnicode(SymbolicLinkName));
    std::u16string target = iomgr::Fold(iomgr::FromUnicode(DeviceName));
    if (link.empty() || target.empty()) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    if (!GetNames().links.emplace(link, target).second) return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    std::u16string link = NormaliseLink(iomgr::FromUnicode(SymbolicLinkName));
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    return GetNames().links.erase(link) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Device stacks.

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    // Both devices are checked before the lock is taken; a bad pointer ends in a bugcheck rather
    // than a null return.
    DEVOBJ_EXTENSION* source = ExtOf(SourceDevice);
    ExtOf(TargetDevice);
    if (iomgr::ShouldFail(sim::io::IoFaultSite::AttachDevice)) return nullptr;
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    // The source goes on top of the whole stack, not directly on the target. If B already sits on
    // A, attaching C to A puts C on B and returns B, the device C should pass requests to.
    PDEVICE_OBJECT top = iomgr::TopOfStackLocked(TargetDevice);
    // A device can sit on only one lower device at a time, so a source that is already attached is
    // refused with null and no link changes.
    if (ExtOf(top)->deleted || ExtOf(TargetDevice)->deleted || source->attachedTo != nullptr) return nullptr;
    top->AttachedDevice = SourceDevice;
    source->attachedTo = top;
    // Each layer needs its own IRP stack location plus those below: on a top device with 2, the
    // source gets 3.
    SourceDevice->StackSize = static_cast<CHAR>(top->StackSize + 1);
    // Takes over the stricter alignment from below, so buffers that suit the top of the stack also
    // suit the lower device. It is never lowered.
    if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
        SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// Takes the lower device and removes whatever is attached directly above it. Both directions of
// the link are cleared together, since IoDeleteDevice tests both. With nothing attached, the call
// does nothing.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    ExtOf(TargetDevice);
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    PDEVICE_OBJECT source = TargetDevice->AttachedDevice;
    if (source == nullptr) return;
    ExtOf(source)->attachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Returns the top without a reference. Once the lock is released, the result is valid only as long
// as something else keeps that device alive.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    ExtOf(DeviceObject);
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    return iomgr::TopOfStackLocked(DeviceObject);
}

// The reference is taken before the lock is released, so the top device cannot be freed on the way
// to the caller, who must drop it with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    ExtOf(DeviceObject);
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    PDEVICE_OBJECT top = iomgr::TopOfStackLocked(DeviceObject);
    ObReferenceObject(top);
    return top;
}

// Returns the device directly below, or null at the bottom of a stack. A non-null result carries a
// reference for the caller to drop.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    DEVOBJ_EXTENSION* ext = ExtOf(DeviceObject);
    std::lock_guard<std::mutex> guard(iomgr::IoLock());
    PDEVICE_OBJECT lower = ext->attachedTo;
    if (lower != nullptr) ObReferenceObject(lower);
    return lower;
}
