// The whole machine as one shared object: loading it registers the machine
// provider, so the first device enumeration or open of an application that
// has no rig boots the default machine with the default driver.

#include "rig.h"

#include <cstdio>

#if QEDA_RIG_HAS_RACK
#include "rack.h"
#endif

namespace {

std::vector<boards::BoardConfig> DefaultBoards() {
#if QEDA_RIG_HAS_RACK
    // The rack file QEDA_RACK names, else the embedded default rack.
    return rig::RackFromEnvironment();
#else
    return rig::OneBoardPerFamily();
#endif
}

struct RegisterMachineProvider {
    RegisterMachineProvider() {
        sim::io::SetMachineProvider([] {
            try {
                rig::BootDefaultMachine(DefaultBoards());
            } catch (const std::exception& e) {
                // No machine: the application sees no boards.
                std::fprintf(stderr, "qeda machine: %s\n", e.what());
            }
        });
    }
} g_RegisterMachineProvider;

}  // namespace
