// The sample ring's view in the application: what the application can
// reach through it is its ring and nothing of the kernel's.
#include "core_fixture.h"

#include <cstring>

namespace coretest {
namespace {

constexpr ULONG kNeighbourTag = MakePoolTag('N', 'b', 'o', 'r');

// A ring of six bytes shares its page with whatever the pool puts next to
// it unless it has the page to itself. The application writes over every
// page of its view (its own business, as far as its ring goes); the pool
// blocks handed out after the ring keep their contents.
TEST(ScanRing, TheViewHoldsTheRingAndNoOtherPool) {
    Machine machine({Model(0xB101)});
    Handle handle(0);
    int32_t channels[1] = {0};
    uint32_t status = kUntouched;
    ASSERT_EQ(Send(handle, qeda::kCmdScanSetup, {1, Addr(channels), 1000, 3, 0, Addr(&status)}).status,
              STATUS_SUCCESS);
    ASSERT_EQ(status, kUntouched);
    uint64_t view = 0;
    ASSERT_EQ(Send(handle, qeda::kCmdScanGetBuffer, {Addr(&view)}).status, STATUS_SUCCESS);
    ASSERT_NE(view, 0u);

    std::vector<uint8_t*> neighbours;
    for (int i = 0; i < 128; ++i) {
        auto* block = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 32, kNeighbourTag));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, 32);
        neighbours.push_back(block);
    }
    // The view shows the fresh ring and nothing else: no byte of the page
    // is a neighbour's. Only then is writing over it harmless.
    auto* page = reinterpret_cast<uint8_t*>(view & ~uint64_t{PAGE_SIZE - 1});
    size_t shown = 0;
    for (size_t k = 0; k < PAGE_SIZE; ++k) shown += page[k] != 0;
    EXPECT_EQ(shown, 0u) << "kernel memory visible through the view";
    if (shown == 0) std::memset(page, 0x5A, PAGE_SIZE);

    const int16_t* ring = Machine::Device(0).m_Scan->Samples;
    if (shown == 0) {
        EXPECT_EQ(ring[0], 0x5A5A) << "the view is the ring";
    }
    size_t touched = 0;
    for (uint8_t* block : neighbours) {
        for (int k = 0; k < 32; ++k) touched += block[k] != 0xA5;
        ExFreePoolWithTag(block, kNeighbourTag);
    }
    EXPECT_EQ(touched, 0u);
}

}  // namespace
}  // namespace coretest
