// The whole machine as one shared object: loading it registers the machine
// provider, so the first device enumeration or open of an application that
// has no rig boots the default machine with the default driver.

#include "rig.h"

#include <cstdio>
#include <mutex>
#include <string>

#if QEDA_RIG_HAS_RACK
#include "rack.h"
#endif

namespace {

void BootMachine() {
#if QEDA_RIG_HAS_RACK
    // The rack file QEDA_RACK names, else the embedded default rack; its
    // [machine] table says how the clock moves (paced unless it says stepped).
    const rig::Rack rack = rig::RackDocumentFromEnvironment();
    rig::MachineOptions options;
    options.paced = rack.machine.Clock() == rig::ClockMode::Paced;
    options.speed = rack.machine.Speed();
    rig::BootDefaultMachine(rack.boards, options);
#else
    rig::BootDefaultMachine(rig::OneBoardPerFamily());
#endif
}

// The provider runs again at every enumeration or open while no machine
// runs, so an application that keeps looking for boards on a bad rack would
// repeat the same complaint on every call. Each failure is told once per
// rack (the variable may name another file later in the process).
void ReportBootFailure(const char* what) {
    static std::mutex lock;
    static bool reported = false;
    static std::string reportedRack;
#if QEDA_RIG_HAS_RACK
    const std::string rack = rig::RackPathFromEnvironment();
#else
    const std::string rack;
#endif
    std::lock_guard<std::mutex> guard(lock);
    if (reported && rack == reportedRack) return;
    reported = true;
    reportedRack = rack;
    std::fprintf(stderr, "qeda: the machine did not boot: %s\n", what);
}

// The system is settled before the boards boot: the library asks at its
// load whether it runs under WOW64. A rack that does not read leaves the
// default system; booting then reports what is wrong with it.
sim::SystemKind SystemFromRack() {
#if QEDA_RIG_HAS_RACK
    try {
        if (rig::RackDocumentFromEnvironment().machine.System() == rig::MachineSystem::X86)
            return sim::SystemKind::X86;
    } catch (const std::exception&) {
    }
#endif
    return sim::SystemKind::X64;
}

struct RegisterMachineProvider {
    RegisterMachineProvider() {
        sim::SetSystemProvider(&SystemFromRack);
        sim::io::SetMachineProvider([] {
            try {
                BootMachine();
            } catch (const std::exception& e) {
                // No machine: the application sees no boards.
                ReportBootFailure(e.what());
            }
        });
    }
} g_RegisterMachineProvider;

}  // namespace
