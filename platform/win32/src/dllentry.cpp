// Library entry routines: the process and thread notifications a shared
// library receives from the loader on the real platform.
//
// The library registers its routine from a static initialiser; that call
// stands in for the load. Process detach is sent from an exit handler that is
// installed at the first registration (after its attach), so it runs at
// process exit in the usual reverse order relative to static objects: before
// the destruction of those constructed earlier.
#include "internal.h"

#include <win32/sim.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

struct Registration {
    DLL_ENTRY_ROUTINE entry;
    HINSTANCE instance;
};

struct DllTable {
    std::mutex lock;
    std::vector<Registration> entries;
    UINT_PTR nextInstance = 0x10000000;
    bool exitHandlerInstalled = false;
};

DllTable& Dlls() {
    // Never destroyed: exit handlers and late threads may still look at it
    // after static destructors have started.
    static DllTable* table = new DllTable;
    return *table;
}

std::vector<Registration> Snapshot() {
    std::lock_guard guard(Dlls().lock);
    return Dlls().entries;
}

void DetachAll() {
    std::vector<Registration> entries;
    {
        std::lock_guard guard(Dlls().lock);
        entries.swap(Dlls().entries);
    }
    // Newest first, as libraries are unloaded in reverse load order.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        it->entry(it->instance, DLL_PROCESS_DETACH, nullptr);
}

void AtProcessExit() { DetachAll(); }

}  // namespace

BOOL Win32RegisterDllEntry(DLL_ENTRY_ROUTINE entry) {
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HINSTANCE instance;
    {
        DllTable& table = Dlls();
        std::lock_guard guard(table.lock);
        instance = reinterpret_cast<HINSTANCE>(table.nextInstance);
        table.nextInstance += 0x10000;
    }
    // A library whose attach fails is not loaded: it gets no further calls.
    if (entry(instance, DLL_PROCESS_ATTACH, nullptr) == FALSE) return FALSE;
    bool installExitHandler = false;
    {
        DllTable& table = Dlls();
        std::lock_guard guard(table.lock);
        table.entries.push_back({entry, instance});
        installExitHandler = !table.exitHandlerInstalled;
        table.exitHandlerInstalled = true;
    }
    // Installed after the attach, so whatever static state the attach brought
    // to life is still there when the detach runs.
    if (installExitHandler) std::atexit(AtProcessExit);
    return TRUE;
}

BOOL Win32UnregisterDllEntry(DLL_ENTRY_ROUTINE entry) {
    std::vector<Registration> gone;
    {
        DllTable& table = Dlls();
        std::lock_guard guard(table.lock);
        for (auto it = table.entries.begin(); it != table.entries.end();) {
            if (it->entry == entry) {
                gone.push_back(*it);
                it = table.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Registration& r : gone) r.entry(r.instance, DLL_PROCESS_DETACH, nullptr);
    return gone.empty() ? FALSE : TRUE;
}

namespace win32::detail {

void NotifyThreadAttach() {
    for (const Registration& r : Snapshot()) r.entry(r.instance, DLL_THREAD_ATTACH, nullptr);
}

void NotifyThreadDetach() {
    const std::vector<Registration> entries = Snapshot();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        it->entry(it->instance, DLL_THREAD_DETACH, nullptr);
}

}  // namespace win32::detail

namespace win32sim {

void DetachDlls() { DetachAll(); }

}  // namespace win32sim
