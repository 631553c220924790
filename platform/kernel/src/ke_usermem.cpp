// Caller addresses: range probing and the one guarded copy to and from them.
// A range inside the calling thread's live stack (between its stack pointer
// and the top of its stack) is copied plainly: nothing can unmap those pages
// while the thread is in here, and they are always readable and writable.
// Every other range is copied with process_vm_readv / process_vm_writev on
// our own process: the host kernel performs the access and reports an
// unmapped or read-only page as EFAULT instead of delivering a fault, which
// becomes STATUS_ACCESS_VIOLATION. (Checked: a write to a PROT_READ page
// through process_vm_writev fails with EFAULT; the tests hold us to it.)
#include "ke_internal.h"

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

uintptr_t Addr(const volatile void* p) { return reinterpret_cast<uintptr_t>(const_cast<const void*>(p)); }

bool AlignmentOk(uintptr_t a, ULONG alignment) {
    if (alignment == 0) return true;
    return (a & (alignment - 1)) == 0;
}

// Touching caller memory is only allowed where a page fault could be taken.
void CheckUserAccessContext(const char* service) {
    // The lock is the more telling cause: it is checked first.
    auto& ts = ke::Current();
    if (!ts.heldLocks.empty())
        sim::BugCheck(sim::rule::kUserMemoryUnderSpinLock, std::string(service) + " while holding " +
                                                               std::to_string(ts.heldLocks.size()) + " spin lock(s)");
    if (ts.irql != PASSIVE_LEVEL)
        sim::BugCheck(sim::rule::kUserMemoryAtRaisedIrql,
                      std::string(service) + " at IRQL " + std::to_string(ts.irql));
}

// Some sandboxes refuse process_vm_* on oneself; then fall back to reading
// the page protections from /proc/self/maps before a plain copy.
std::atomic<int> g_vmSupported{-1};  // -1 unknown, 0 no, 1 yes

bool RangeHasProtection(uintptr_t begin, uintptr_t end, bool write) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return false;
    uintptr_t covered = begin;
    char line[512];
    while (covered < end && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        if (hi <= covered || lo > covered) continue;
        bool ok = perms[0] == 'r' && (!write || perms[1] == 'w');
        if (!ok) break;
        covered = hi;
    }
    std::fclose(f);
    return covered >= end;
}

// Our own process id, for process_vm_*: asked once, and again in the child
// of a fork (a stale id would name the parent).
std::atomic<pid_t> g_pid{0};

pid_t OwnPid() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static const int registered = pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
    (void)registered;
    pid = getpid();
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

// The calling thread's stack, [low, high); asked once per thread.
struct StackBounds {
    uintptr_t low;
    uintptr_t high;
};
thread_local StackBounds t_stack{0, 0};

// [begin, end) lies in frames that are live below the caller: from this
// function's own frame up to the top of the thread's stack.
__attribute__((noinline)) bool OnOwnLiveStack(uintptr_t begin, uintptr_t end) {
    if (t_stack.high == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
        void* low = nullptr;
        size_t size = 0;
        int r = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        if (r != 0) return false;
        t_stack = {reinterpret_cast<uintptr_t>(low), reinterpret_cast<uintptr_t>(low) + size};
    }
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return begin >= here && begin < end && end <= t_stack.high;
}

NTSTATUS GuardedCopy(void* dst, const void* src, size_t n, bool toUser) {
    uintptr_t user = reinterpret_cast<uintptr_t>(toUser ? dst : src);
    if (OnOwnLiveStack(user, user + n)) {
        std::memcpy(dst, src, n);
        return STATUS_SUCCESS;
    }
    iovec local{};
    iovec remote{};
    if (toUser) {
        local = {const_cast<void*>(src), n};
        remote = {dst, n};
    } else {
        local = {dst, n};
        remote = {const_cast<void*>(src), n};
    }
    if (g_vmSupported.load() != 0) {
        pid_t pid = OwnPid();
        ssize_t r = toUser ? process_vm_writev(pid, &local, 1, &remote, 1, 0)
                           : process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (r >= 0 || errno == EFAULT) {
            g_vmSupported.store(1);
            return r == static_cast<ssize_t>(n) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
        }
        if (errno != ENOSYS && errno != EPERM) return STATUS_ACCESS_VIOLATION;
        g_vmSupported.store(0);
    }
    if (!RangeHasProtection(user, user + n, toUser)) return STATUS_ACCESS_VIOLATION;
    std::memcpy(dst, src, n);
    return STATUS_SUCCESS;
}

}  // namespace

BOOLEAN MmIsUserRange(const volatile void* address, SIZE_T length) {
    if (length == 0) return TRUE;
    uintptr_t begin = Addr(address);
    uintptr_t end = begin + length;
    if (begin < MM_LOWEST_USER_ADDRESS || end < begin || end > MM_USER_PROBE_ADDRESS) return FALSE;
    if (ke::InPoolArena(begin, end) || ke::InIoSpace(begin, end)) return FALSE;
    // Kernel objects, the kernel's own records and the kernel images' data.
    if (ke::InKernelHeap(begin, end) || ke::InKernelImage(begin, end)) return FALSE;
    if (ke::ForeignUserView(begin, end)) return FALSE;
    return TRUE;
}

NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
    if (length == 0) return STATUS_SUCCESS;
    if (!AlignmentOk(Addr(address), alignment)) return STATUS_DATATYPE_MISALIGNMENT;
    return MmIsUserRange(address, length) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
    return ProbeForRead(address, length, alignment);
}

NTSTATUS MmCopyToUser(void* userDestination, const void* source, SIZE_T length) {
    CheckUserAccessContext("MmCopyToUser");
    if (length == 0) return STATUS_SUCCESS;
    if (!MmIsUserRange(userDestination, length)) return STATUS_ACCESS_VIOLATION;
    return GuardedCopy(userDestination, source, length, true);
}

NTSTATUS MmCopyFromUser(void* destination, const void* userSource, SIZE_T length) {
    CheckUserAccessContext("MmCopyFromUser");
    if (length == 0) return STATUS_SUCCESS;
    if (!MmIsUserRange(userSource, length)) return STATUS_ACCESS_VIOLATION;
    return GuardedCopy(destination, userSource, length, false);
}
