// The scan seen from the board's side: the ring's view in the application
// reaches the ring and nothing of the kernel's; a memory-mode board's FIFO
// is read in half words; and a scan record on a board without a converter
// programs nothing.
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

uint32_t SetUpScan(Handle& handle, uint32_t rows) {
    int32_t channels[1] = {0};
    uint32_t status = kUntouched;
    EXPECT_EQ(Send(handle, qeda::kCmdScanSetup, {1, Addr(channels), 1000, rows, 0, Addr(&status)}).status,
              STATUS_SUCCESS);
    return status;
}

// 0xB104 in memory mode: the FIFO's half-word reads are the hardware's
// (its first output's 32-bit writes share the offset).
TEST(ScanFifo, AMemoryModeBoardDeliversItsSamples) {
    Machine machine({Model(0xB104, boards::AccessMode::Memory)});
    Handle handle(0);
    ASSERT_EQ(SetUpScan(handle, 4096), kUntouched);
    uint32_t rate = 0;
    ASSERT_EQ(Send(handle, qeda::kCmdScanStart, {1000, Addr(&rate)}).status, STATUS_SUCCESS);
    rig::Rig::Current()->StepBy(2'000'000'000);
    uint32_t scans = 0;
    EXPECT_EQ(Send(handle, qeda::kCmdScanGetCount, {Addr(&scans)}).status, STATUS_SUCCESS);
    EXPECT_GE(scans, 1024u);
    EXPECT_EQ(Send(handle, qeda::kCmdScanStop, {1}).status, STATUS_SUCCESS);
    EXPECT_TRUE(machine.TakeModelFaults().empty());
}

// A board without a converter takes a scan record (it is only memory) but
// its pacer, queue, FIFO and interrupt-source commands reach no register
// beyond the PCI interface's interrupt enable.
TEST(ScanFifo, BoardsWithoutAConverterProgramNothing) {
    for (const uint16_t model : {0xB301, 0xB414, 0xB502, 0xC302, 0xC401}) {
        SCOPED_TRACE(::testing::Message() << std::hex << model);
        Machine machine({Model(model)});
        Handle handle(0);
        machine.Board(0).ClearAccessLog();
        ASSERT_EQ(SetUpScan(handle, 16), kUntouched);
        uint32_t result = kUntouched;
        EXPECT_EQ(Send(handle, qeda::kCmdScanSetPerIrq, {64}).status, STATUS_SUCCESS);
        EXPECT_EQ(Send(handle, qeda::kCmdScanResume, {}).status, STATUS_SUCCESS);
        EXPECT_EQ(Send(handle, qeda::kCmdScanChangeRate, {500, Addr(&result)}).status, STATUS_SUCCESS);
        EXPECT_EQ(Send(handle, qeda::kCmdScanGetOverruns, {Addr(&result)}).status, STATUS_SUCCESS);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(Send(handle, qeda::kCmdScanStop, {0}).status, STATUS_SUCCESS);
        EXPECT_EQ(Send(handle, qeda::kCmdScanRelease, {}).status, STATUS_SUCCESS);
        for (const boards::Access& a : machine.Board(0).AccessLog())
            EXPECT_TRUE(a.window == 0 && a.offset == 0x4C) << "window " << a.window << " offset " << a.offset;
        EXPECT_TRUE(machine.TakeModelFaults().empty());
    }
}

}  // namespace
}  // namespace coretest
