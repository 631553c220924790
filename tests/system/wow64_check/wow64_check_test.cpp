// A WOW64 query that fails leaves the library on narrow slots, for the rest
// of the process: the check is made once, at load, and never again.
#include "system_fixture.h"

#include <dlfcn.h>

namespace systest {
namespace {

using LoadDevice = QEDA_HANDLE (*)(uint16_t, int32_t);

TEST(Wow64Check, AFailedQueryLeavesNarrowSlotsForTheLifeOfTheProcess) {
    rig::Rig machine({Board(0xB402)});
    void* library = nullptr;
    {
        // Loading the library settles the state: its question whether its
        // own process runs under WOW64 fails.
        sim::FaultScope fail(sim::FaultSite::Wow64Query, 1);
        library = dlopen(QEDALIB_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        EXPECT_EQ(sim::FaultsInjected(sim::FaultSite::Wow64Query), 1u);
    }
    const auto load = reinterpret_cast<LoadDevice>(dlsym(library, "QEDA_LoadDevice"));
    const auto unload = reinterpret_cast<int32_t (*)(QEDA_HANDLE)>(dlsym(library, "QEDA_UnloadDevice"));
    ASSERT_NE(load, nullptr);
    ASSERT_NE(unload, nullptr);

    // Twice: the second load, long after the failure, is sent the same way.
    for (int round = 0; round < 2; ++round) {
        RequestLog log;
        const QEDA_HANDLE board = load(0xB402, 0);
        const std::vector<Request> sent = log.Take();
        ASSERT_FALSE(sent.empty());
        const std::array<uint8_t, 100>& identify = sent[0].packet;
        EXPECT_EQ(identify[0], qeda::kCmdGetDeviceId);
        uint32_t narrowAddress = 0;
        std::memcpy(&narrowAddress, identify.data() + 4, 4);
        if constexpr (sizeof(void*) == 8) {
            // A 64-bit library sends wide slots whatever the check says.
            EXPECT_NE(board, NoBoard()) << "round " << round;
            EXPECT_EQ(narrowAddress, 0u);
            if (board != NoBoard()) unload(board);
        } else {
            // The 32-bit library falls back to 4-byte slots: the address
            // sits where the 64-bit driver reads the high half of the
            // command slot, so the driver finds no address, the board is
            // never identified and the load finds nothing.
            EXPECT_NE(narrowAddress, 0u) << "round " << round;
            EXPECT_TRUE(std::all_of(identify.begin() + 8, identify.end(), [](uint8_t b) { return b == 0; }));
            EXPECT_EQ(board, NoBoard()) << "round " << round;
        }
    }
    dlclose(library);
}

}  // namespace
}  // namespace systest
