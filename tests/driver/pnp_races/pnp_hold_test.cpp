// Requests across PnP transitions: a command that arrives while the board
// is stopped waits for the start, one already running finishes before the
// stop goes on, a removal cancels what still waits, and a start that cannot
// map its windows leaves none behind. Every interleaving is arranged; the
// binary runs under ThreadSanitizer too.
#include "../core/core_fixture.h"

#include <boards/digital_io.h>

#include "../../common/interleave.h"

#include <chrono>
#include <thread>

namespace coretest {
namespace {

using boards::AccessMode;

uint32_t Outputs(Machine& machine) { return machine.Board(0).FindPart<boards::DigitalIo>()->OutputGroup(0); }

using interleave::Await;

TEST(HeldRequests, ACommandSentWhileStoppedRunsAfterTheStart) {
    Machine machine({Model(0xB101, AccessMode::Memory)});
    Handle handle(0);
    QedrixDevice& dev = Machine::Device(0);
    ASSERT_EQ(sim::io::StopDevice(0), STATUS_SUCCESS);
    machine.Board(0).ClearAccessLog();

    Reply reply;
    std::thread sender([&] { reply = Send(handle, qeda::kCmdDoPutAll, {0x5A}); });
    EXPECT_TRUE(Await([&] { return dev.HeldControlRequests() == 1; }));
    EXPECT_TRUE(machine.Board(0).AccessLog().empty()) << "a stopped board is not touched";

    ASSERT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
    sender.join();
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(dev.HeldControlRequests(), 0u);
    EXPECT_EQ(Outputs(machine), 0x5Au);
}

// What ends a board's wait for its start: the board going, or the handle
// the request came on.
TEST(HeldRequests, ARemovalOrTheCleanUpOfTheirFileCancelsThem) {
    for (const bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "surprise removal" : "handle closed");
        Machine machine({Model(0xB101, AccessMode::Memory), Model(0xC401)});
        Handle handle(0);
        QedrixDevice& dev = Machine::Device(0);
        ASSERT_EQ(sim::io::StopDevice(0), STATUS_SUCCESS);
        machine.Board(0).ClearAccessLog();

        Reply reply;
        std::thread sender([&] { reply = Send(handle, qeda::kCmdDoPutAll, {0x5A}); });
        EXPECT_TRUE(Await([&] { return dev.HeldControlRequests() == 1; }));
        if (removal)
            ASSERT_EQ(sim::io::SurpriseRemoveDevice(0), STATUS_SUCCESS);
        else
            handle.Close();
        sender.join();
        EXPECT_EQ(reply.status, STATUS_CANCELLED);
        EXPECT_TRUE(machine.Board(0).AccessLog({3, 0x0, boards::Direction::Write}).empty());
    }
}

// One command is inside the driver (waiting for the register lock, which
// the test holds) when the stop comes: the stop waits for it. A command
// sent during the stop is held, and runs on the windows of the new start.
// Before, the start unmapped the windows the running command then wrote.
TEST(PnpRace, AStopWaitsForTheRunningCommandAndTheNextOneForTheStart) {
    Machine machine({Model(0xB101, AccessMode::Memory)});
    Handle first(0);
    Handle second(0);
    QedrixDevice& dev = Machine::Device(0);
    const KSPIN_LOCK* regLock = dev.m_RegLock.Get();
    const uint64_t oldWindow = dev.m_Window[3];

    dev.m_RegLock.Lock();
    Reply running;
    std::thread a([&] { running = Send(first, qeda::kCmdDoPutAll, {0x11}); });
    EXPECT_TRUE(Await([&] { return sim::SpinLockWaiters(regLock) == 1; }));
    NTSTATUS stopped = STATUS_PENDING;
    std::thread b([&] { stopped = sim::io::StopDevice(0); });
    // The stop marks the board stopped before it shuts the gate: a command
    // sent between the two would still be admitted and run before the stop.
    EXPECT_TRUE(Await([&] { return dev.PnpState() == KPnpState::Stopped && !dev.AdmitsControls(); }));
    Reply held;
    std::thread c([&] { held = Send(second, qeda::kCmdDoPutAll, {0x22}); });
    EXPECT_TRUE(Await([&] { return dev.HeldControlRequests() == 1; }));
    dev.m_RegLock.Unlock();

    a.join();
    b.join();
    EXPECT_EQ(running.status, STATUS_SUCCESS);
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_EQ(Outputs(machine), 0x11u);
    EXPECT_EQ(dev.HeldControlRequests(), 1u);

    ASSERT_EQ(sim::io::StartDevice(0), STATUS_SUCCESS);
    c.join();
    EXPECT_EQ(held.status, STATUS_SUCCESS);
    EXPECT_EQ(Outputs(machine), 0x22u);
    EXPECT_NE(dev.m_Window[3], oldWindow) << "the start mapped the windows afresh";
}

// A restart that finds no room for its windows fails and takes the old ones
// down too; the removal that follows then has nothing left to unmap.
TEST(PnpRace, AFailedStartLeavesNoWindowBehind) {
    Machine machine({Model(0xB101, AccessMode::Memory), Model(0xC401)});
    std::vector<std::pair<PVOID, SIZE_T>> fillers;
    for (const SIZE_T size : {SIZE_T{1} << 20, SIZE_T{PAGE_SIZE}}) {
        for (;;) {
            PVOID va = MmMapIoSpace(PHYSICAL_ADDRESS{0x100000000}, size, MmNonCached);
            if (va == nullptr) break;
            fillers.emplace_back(va, size);
        }
    }
    ASSERT_EQ(sim::io::StopDevice(0), STATUS_SUCCESS);
    sim::ClearDebugOutput();
    EXPECT_EQ(sim::io::StartDevice(0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(TraceCount("Memory range mapping fails !"), 1u);
    EXPECT_EQ(TraceCount("(destructor)"), 1u);
    EXPECT_EQ(sim::io::GetDeviceInfo(0).state, sim::io::DeviceState::Removed);
    for (const auto& [va, size] : fillers) MmUnmapIoSpace(va, size);
}

}  // namespace
}  // namespace coretest
