// CDevInfoSet, CDevInterface and OpenDeviceByIndex: every outcome of an
// open by index, and nothing left behind on any path.
#include <gtest/gtest.h>

#include <boards/board_factory.h>
#include <discovery.h>
#include <kernel/sim.h>
#include <qeda/protocol.h>
#include <rig.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qedalib::CDevInfoSet;
using qedalib::CDevInterface;
using qedalib::OpenDeviceByIndex;

boards::BoardConfig Board(uint16_t model) {
    boards::BoardConfig c;
    c.model = model;
    return c;
}

// The protocol header keeps its own GUID type, so the three integers are copied one by one and the
// eight trailing bytes as a block.
GUID QedaClass() {
    GUID g{qeda::kInterfaceClass.data1, qeda::kInterfaceClass.data2, qeda::kInterfaceClass.data3, {}};
    std::memcpy(g.Data4, qeda::kInterfaceClass.data4, sizeof g.Data4);
    return g;
}

// Compared before and after a sequence of opens, this shows whether any path left a handle behind
// in the default process.
size_t Handles() { return sim::HandleCount(sim::DefaultProcess()); }

class Discovery : public testing::Test {
protected:
    // Each test picks its own boards, so the rig is built here and not in SetUp. A second call
    // would construct the new rig before the old one is destroyed.
    void Boot(const std::vector<boards::BoardConfig>& boards) { m_Rig = std::make_unique<rig::Rig>(boards); }
    // Runs even after a failed ASSERT, so a failing allocator set by one test cannot carry over
    // into the next.
    void TearDown() override {
        qedalib::SetDetailAllocator(nullptr);
        m_Rig.reset();
    }
    std::unique_ptr<rig::Rig> m_Rig;
};

TEST_F(Discovery, OpensEveryIndexAndStopsPastTheLast) {
    Boot({Board(0xB101), Board(0xC401), Board(0xB402)});
    const size_t before = Handles();
    for (DWORD index = 0; index < 3; ++index) {
        // Starts at -1 so that the 0 expected below must have been written by the call.
        int32_t error = -1;
        HANDLE board = OpenDeviceByIndex(index, &error);
        ASSERT_NE(board, INVALID_HANDLE_VALUE) << index;
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(CloseHandle(board));
    }
    int32_t error = 0;
    // Three boards occupy indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(OpenDeviceByIndex(3, &error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<int32_t>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(Handles(), before);
}

TEST_F(Discovery, NoBoardMeansNoMoreItems) {
    Boot({});
    int32_t error = 0;
    EXPECT_EQ(OpenDeviceByIndex(0, &error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<int32_t>(ERROR_NO_MORE_ITEMS));
}

TEST_F(Discovery, InterfaceResolvesToAnOpenablePathOrToNothing) {
    Boot({Board(0xB101)});
    int32_t error = -1;
    CDevInfoSet set(QedaClass(), &error);
    ASSERT_EQ(error, 0);
    ASSERT_NE(set.Handle(), INVALID_HANDLE_VALUE);
    {
        CDevInterface iface(set, 0, &error);
        EXPECT_EQ(error, 0);
        ASSERT_NE(iface.DevicePath(), nullptr);
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(iface.DevicePath()).rfind("\\\\?\\", 0), 0u) << iface.DevicePath();
    }
    CDevInterface past(set, 1, &error);
    EXPECT_EQ(error, static_cast<int32_t>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(past.DevicePath(), nullptr);

    // A class nobody registers: an empty set, then nothing at index 0.
    GUID other = QedaClass();
    // Flipping the lowest bit of one field is enough to give a different class.
    other.Data1 ^= 1;
    // error still holds ERROR_NO_MORE_ITEMS from the lookup above, so the 0 expected next shows
    // that an empty set counts as success. Only the lookup at index 0 reports the end.
    CDevInfoSet empty(other, &error);
    EXPECT_EQ(error, 0);
    CDevInterface none(empty, 0, &error);
    EXPECT_EQ(error, static_cast<int32_t>(ERROR_NO_MORE_ITEMS));
}

void* FailAllocation(size_t) { return nullptr; }

TEST_F(Discovery, DetailBufferThatCannotBeAllocated) {
    Boot({Board(0xB101)});
    qedalib::SetDetailAllocator(&FailAllocation);
    // Taken with the rig already up, so whatever the open acquires before the allocation fails
    // must be released again.
    const size_t before = Handles();
    int32_t error = 0;
    EXPECT_EQ(OpenDeviceByIndex(0, &error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, static_cast<int32_t>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(Handles(), before);
    // The allocator back: the board opens again.
    qedalib::SetDetailAllocator(nullptr);
    HANDLE board = OpenDeviceByIndex(0, &error);
    ASSERT_NE(board, INVALID_HANDLE_VALUE);
    CloseHandle(board);
}

TEST_F(Discovery, BoardHeldOpenByAnotherProcessStillOpens) {
    Boot({Board(0xB101)});
    PEPROCESS other = sim::CreateProcess("other");
    HANDLE theirs = INVALID_HANDLE_VALUE;
    int32_t error = 0;
    {
        // Handles belong to a process, so this one is opened and later closed under the same
        // scope.
        sim::ProcessScope scope(other);
        theirs = OpenDeviceByIndex(0, &error);
        ASSERT_NE(theirs, INVALID_HANDLE_VALUE);
    }
    HANDLE ours = OpenDeviceByIndex(0, &error);
    // EXPECT lets the test go on after a failure, so the other process's handle is still closed
    // and the process ended.
    EXPECT_NE(ours, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, 0);
    CloseHandle(ours);
    {
        sim::ProcessScope scope(other);
        CloseHandle(theirs);
    }
    sim::TerminateProcess(other);
}

}  // namespace
