// User views of non-paged pool: a second mapping of the same pages in the
// current process, owned by that process and invalid once unmapped.
#include "fake_machine.h"

#include <wdm.h>

#include <cstring>

namespace {

constexpr ULONG kTag = MakePoolTag('T', 'm', 'd', 'l');

// A pool ring that does not start on a page boundary, described by an MDL.
struct Ring {
    // Data starts 100 bytes into the block, and the extra 100 bytes keep its end inside the
    // allocation.
    explicit Ring(size_t bytes) : length(bytes) {
        block = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, bytes + 100, kTag));
        data = block + 100;
        mdl = IoAllocateMdl(data, static_cast<ULONG>(length), FALSE, FALSE, nullptr);
        // Fills in the pages behind the buffer, which mapping needs. Non-paged pool is always
        // resident, so no lock step comes first.
        MmBuildMdlForNonPagedPool(mdl);
    }
    // Does not unmap views, so a test has to remove its own before the ring goes away.
    ~Ring() {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, kTag);
    }
    // Maps into whichever process is current. The FALSE asks for null on failure instead of a bug
    // check, which the fault injection test relies on.
    PVOID MapUser() { return MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority); }
    char* block;
    char* data;
    size_t length;
    PMDL mdl;
};

TEST(UserMapping, ViewAliasesThePoolPages) {
    Ring ring(3 * PAGE_SIZE);
    auto* view = static_cast<char*>(ring.MapUser());
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view, ring.data);
    // Mapping works on whole pages, so the view starts at the same offset in its page as the pool
    // data.
    EXPECT_EQ(BYTE_OFFSET(view), BYTE_OFFSET(ring.data));
    EXPECT_EQ(MmGetMdlByteOffset(ring.mdl), BYTE_OFFSET(ring.data));
    EXPECT_TRUE(MmIsUserRange(view, ring.length));

    // Kernel writes show through the view, user writes through the pool.
    std::memcpy(ring.data + ring.length - 4, "kern", 4);
    char seen[4];
    // These are the last four bytes of a range of three pages, so the view must reach to its end,
    // not just its first page.
    ASSERT_EQ(MmCopyFromUser(seen, view + ring.length - 4, 4), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(seen, "kern", 4), 0);
    std::memcpy(view, "user", 4);
    EXPECT_EQ(std::memcmp(ring.data, "user", 4), 0);

    // Passes the page base instead of the pointer that mapping returned; the later tests pass the
    // pointer itself. Both forms have to remove the view.
    MmUnmapLockedPages(reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(view) & ~uintptr_t{0xFFF}), ring.mdl);
    EXPECT_EQ(MmCopyFromUser(seen, view, 4), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(sim::UserMappings(kTag), 0u);
}

TEST(UserMapping, ViewBelongsToTheMappingProcess) {
    Ring ring(PAGE_SIZE);
    PEPROCESS other = sim::CreateProcess("other");
    PVOID view = nullptr;
    {
        sim::ProcessScope as(other);
        view = ring.MapUser();
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(sim::UserMappingCount(other), 1u);
    }
    // The default process has no such address.
    const uint32_t v = 7;
    EXPECT_EQ(MmCopyToUser(view, &v, sizeof v), STATUS_ACCESS_VIOLATION);
    {
        sim::BugCheckTrap trap;
        // The refused unmap must leave the view in place, as the successful copy in the owning
        // process shows below.
        EXPECT_THROW(MmUnmapLockedPages(view, ring.mdl), sim::BugCheckError);
        EXPECT_TRUE(trap.Tripped(sim::rule::kUserMappingWrongProcess));
    }
    {
        sim::ProcessScope as(other);
        EXPECT_EQ(MmCopyToUser(view, &v, sizeof v), STATUS_SUCCESS);
        // Unmapped before the process ends, since a view left behind trips the leak rule, as the
        // next test shows.
        MmUnmapLockedPages(view, ring.mdl);
    }
    sim::TerminateProcess(other);
}

TEST(UserMapping, ProcessTeardownReportsAndRemovesLeftViews) {
    Ring ring(PAGE_SIZE);
    PEPROCESS other = sim::CreateProcess("leaky");
    PVOID view;
    {
        sim::ProcessScope as(other);
        view = ring.MapUser();
    }
    sim::BugCheckTrap trap;
    EXPECT_THROW(sim::TerminateProcess(other), sim::BugCheckError);
    EXPECT_TRUE(trap.Tripped(sim::rule::kUserMappingLeak));
    // Teardown threw, yet it still has to remove the view.
    EXPECT_EQ(sim::UserMappings(kTag), 0u);
    uint32_t v;
    EXPECT_EQ(MmCopyFromUser(&v, view, sizeof v), STATUS_ACCESS_VIOLATION);
}

TEST(UserMapping, FaultInjectionFailsExactlyTheNthMapping) {
    Ring ring(PAGE_SIZE);
    // With 2, the first mapping succeeds, the second returns null and the third works again.
    sim::FaultScope fault(sim::FaultSite::UserMapping, 2);
    PVOID first = ring.MapUser();
    PVOID second = ring.MapUser();
    PVOID third = ring.MapUser();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(sim::FaultsInjected(sim::FaultSite::UserMapping), 1u);
    MmUnmapLockedPages(first, ring.mdl);
    MmUnmapLockedPages(third, ring.mdl);
}

}  // namespace
