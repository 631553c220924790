// The simulated system: 64-bit, or (in a 32-bit build only) 32-bit.
#include "ke_internal.h"

#include <atomic>

namespace {

std::atomic<sim::SystemKind (*)()> g_provider{nullptr};

}  // namespace

namespace sim {

void SetSystemProvider(SystemKind (*provider)()) { g_provider.store(provider); }

SystemKind System() {
    // Asked once; a 64-bit process cannot run on a 32-bit system, so a
    // 64-bit build does not ask at all.
    static const SystemKind kind = [] {
        if constexpr (sizeof(void*) == 8) {
            return SystemKind::X64;
        } else {
            SystemKind (*provider)() = g_provider.load();
            return provider != nullptr ? provider() : SystemKind::X64;
        }
    }();
    return kind;
}

}  // namespace sim

ULONG KeSystemPointerBytes() { return sim::System() == sim::SystemKind::X64 ? 8 : 4; }
