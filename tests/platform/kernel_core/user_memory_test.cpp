// Caller addresses: what probing accepts and rejects, and that the guarded
// copy reports bad pages as STATUS_ACCESS_VIOLATION instead of faulting.
#include "fake_machine.h"

#include <kernel/services.h>
#include <wdm.h>

#include <sys/mman.h>

#include <cstring>

namespace {

// Two sides of handling caller addresses are tested: probing, which judges an address range and
// returns a status, and the guarded copies, which move the bytes and report a bad page. The probe
// test builds one live example of several kinds of kernel memory and runs a table of ranges
// through both probe routines. The copy test uses three adjacent pages with different protection,
// so that success, a refused store and a missing page can be compared with the same four-byte
// value.
constexpr ULONG kTag = MakePoolTag('T', 'u', 'm', ' ');

// A page that exists, then one that is read-only, then one that is gone.
struct Pages {
    Pages() {
        base = static_cast<char*>(mmap(nullptr, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // The fill must come before mprotect, because afterwards a store to the second page would
        // fault.
        std::memset(base, 0x11, 2 * PAGE_SIZE);
        mprotect(readOnly(), PAGE_SIZE, PROT_READ);
        // Unmapping the third page leaves a hole directly behind the read-only one, so a copy that
        // starts two bytes before the end of page two has two good bytes and two bad ones.
        munmap(unmapped(), PAGE_SIZE);
    }
    // Only two pages are given back. The third is already gone, and its address may belong to
    // another mapping by now. A copy of this struct would unmap the same pages a second time.
    ~Pages() { munmap(base, 2 * PAGE_SIZE); }
    char* writable() const { return base; }
    char* readOnly() const { return base + PAGE_SIZE; }
    char* unmapped() const { return base + 2 * PAGE_SIZE; }
    char* base;
};

TEST(UserMemory, ProbingRejectsEverythingButUserRanges) {
    // The pool block, I/O mapping, event and IRP must stay alive until the loop has run, since the
    // table holds their addresses.
    void* pool = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    PHYSICAL_ADDRESS phys{0xFE000000};
    void* io = MmMapIoSpace(phys, 0x100, MmNonCached);
    int stackVariable = 0;
    auto* heap = new int[4];
    // A kernel object and a global of the kernel's image.
    HANDLE eventHandle = nullptr;
    ASSERT_EQ(NtCreateEvent(&eventHandle, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
    PVOID event = nullptr;
    // This turns the handle into the address of the object body and takes a reference, which is
    // dropped separately from the handle at the end.
    ASSERT_EQ(ObReferenceObjectByHandle(eventHandle, 0, nullptr, KernelMode, &event, nullptr), STATUS_SUCCESS);
    PIRP irp = IoAllocateIrp(1, FALSE);

    // Each row has a range and the status both probes must give. Some rows fail by their start and
    // others by their end: four bytes from two below the object reach two bytes into it, and four
    // bytes from two below the user limit pass it by two. The largest length makes address plus
    // length overflow. A zero length succeeds even at null, because there is no byte to check.
    struct Case {
        const char* what;
        const void* address;
        SIZE_T length;
        NTSTATUS expected;
    } cases[] = {
        {"null", nullptr, 4, STATUS_ACCESS_VIOLATION},
        {"low page", reinterpret_cast<void*>(0x1000), 4, STATUS_ACCESS_VIOLATION},
        {"just below 64 KiB", reinterpret_cast<void*>(0xFFFC), 8, STATUS_ACCESS_VIOLATION},
        {"pool block", pool, 4, STATUS_ACCESS_VIOLATION},
        {"I/O space", io, 4, STATUS_ACCESS_VIOLATION},
        {"object body", event, 4, STATUS_ACCESS_VIOLATION},
        {"an IRP", irp, 4, STATUS_ACCESS_VIOLATION},
        {"object type", ObGetObjectType(event), 4, STATUS_ACCESS_VIOLATION},
        {"kernel global", &IoFileObjectType, sizeof IoFileObjectType, STATUS_ACCESS_VIOLATION},
        {"ends in a kernel object", static_cast<char*>(event) - 2, 4, STATUS_ACCESS_VIOLATION},
        {"at the user limit", reinterpret_cast<void*>(MM_USER_PROBE_ADDRESS), 1, STATUS_ACCESS_VIOLATION},
        {"straddling the limit", reinterpret_cast<void*>(MM_USER_PROBE_ADDRESS - 2), 4, STATUS_ACCESS_VIOLATION},
        {"kernel half", reinterpret_cast<void*>(0xFFFFF80000000000ull), 4, STATUS_ACCESS_VIOLATION},
        {"length wraps", &stackVariable, ~SIZE_T{0}, STATUS_ACCESS_VIOLATION},
        {"stack", &stackVariable, sizeof stackVariable, STATUS_SUCCESS},
        {"heap", heap, 4 * sizeof(int), STATUS_SUCCESS},
        {"zero length at null", nullptr, 0, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        // Alignment 1 accepts every address, so the result depends on the range alone.
        EXPECT_EQ(ProbeForRead(c.address, c.length, 1), c.expected) << c.what;
        EXPECT_EQ(ProbeForWrite(const_cast<void*>(c.address), c.length, 1), c.expected) << c.what;
    }
    // The range, bytes 1 to 4 of a 16-byte array, is valid. Only the alignment of 4 is broken, and
    // it has a status of its own.
    EXPECT_EQ(ProbeForWrite(reinterpret_cast<char*>(heap) + 1, 4, 4), STATUS_DATATYPE_MISALIGNMENT);

    delete[] heap;
    IoFreeIrp(irp);
    ObDereferenceObject(event);
    NtClose(eventHandle);
    MmUnmapIoSpace(io, 0x100);
    ExFreePoolWithTag(pool, kTag);
}

TEST(UserMemory, GuardedCopyNeverFaults) {
    Pages pages;
    const uint32_t value = 0xA5A5A5A5;
    uint32_t readBack = 0;

    // The user address is the destination here and the source in MmCopyFromUser. This round trip
    // shows that both work on a good page before the failures are tried.
    EXPECT_EQ(MmCopyToUser(pages.writable(), &value, sizeof value), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(pages.writable(), &value, sizeof value), 0);
    EXPECT_EQ(MmCopyFromUser(&readBack, pages.writable(), sizeof readBack), STATUS_SUCCESS);
    EXPECT_EQ(readBack, value);

    // The read-only page keeps its contents: the store really was refused.
    EXPECT_EQ(MmCopyToUser(pages.readOnly(), &value, sizeof value), STATUS_ACCESS_VIOLATION);
    // 0x11 is the fill from the Pages constructor.
    EXPECT_EQ(pages.readOnly()[0], 0x11);
    // Read-only blocks stores alone, so loading from the same page succeeds.
    EXPECT_EQ(MmCopyFromUser(&readBack, pages.readOnly(), sizeof readBack), STATUS_SUCCESS);

    EXPECT_EQ(MmCopyToUser(pages.unmapped(), &value, sizeof value), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(MmCopyFromUser(&readBack, pages.unmapped(), sizeof readBack), STATUS_ACCESS_VIOLATION);
    // A copy that runs off the end of a good page into a bad one fails.
    EXPECT_EQ(MmCopyFromUser(&readBack, pages.readOnly() + PAGE_SIZE - 2, sizeof readBack),
              STATUS_ACCESS_VIOLATION);

    // Kernel addresses are refused before anything is touched.
    void* pool = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
    // The pool block is mapped and writable, so it is refused for being kernel memory and not
    // because a store would fail.
    EXPECT_EQ(MmCopyToUser(pool, &value, sizeof value), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(MmCopyToUser(nullptr, &value, sizeof value), STATUS_ACCESS_VIOLATION);
    ExFreePoolWithTag(pool, kTag);
}

}  // namespace
