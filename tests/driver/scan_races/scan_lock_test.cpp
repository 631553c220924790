// The scan record shared by the threads of one handle: a command that looks
// at the record keeps it until it is done, a command that arrives while a
// release is under way answers from what the release leaves, and a set-up
// that fails leaves no record behind. Each interleaving is arranged by
// holding a lock the thread inside must take next (the PID lock, or the
// interrupt's lock through a running Synchronize) and waiting until the
// other thread is seen waiting for the scan lock.
#include "../core/core_fixture.h"

#include "../../common/interleave.h"

#include <atomic>
#include <thread>

namespace coretest {
namespace {

using interleave::Await;

constexpr ULONG kTag = 0x2077654E;  // the driver's pool tag

uint32_t SetUpScan(HANDLE handle, uint32_t rate, uint32_t rows = 64) {
    int32_t channels[2] = {0, 1};
    uint32_t status = kUntouched;
    EXPECT_EQ(Send(handle, qeda::kCmdScanSetup, {2, Addr(channels), rate, rows, 1, Addr(&status)}).status,
              STATUS_SUCCESS);
    return status;
}

// Waiting for the scan lock right now.
size_t ScanLockWaiters(QedrixDevice& dev) { return sim::WaitersOf(dev.m_ScanLock.WaitObject()); }

// Command 102 has read the record to scale its gains and waits for the PID
// lock (the test holds it) when a release comes on another thread of the
// same handle: the release waits until 102 is done with the record.
TEST(ScanLock, AReleaseWaitsForACommandThatHoldsTheRecord) {
    Machine machine({Model(0xB101)});
    Handle handle(0);
    QedrixDevice& dev = Machine::Device(0);
    ASSERT_EQ(SetUpScan(handle, 0), kUntouched);  // external clock: the rate counts as known
    uint32_t enabled = kUntouched;
    ASSERT_EQ(Send(handle, qeda::kCmdPidEnable, {Addr(&enabled)}).status, STATUS_SUCCESS);
    ASSERT_EQ(enabled, kUntouched);

    dev.m_PidLock.Lock();
    uint32_t paramsStatus = kUntouched;
    Reply params;
    std::thread setter([&] { params = Send(handle, qeda::kCmdPidSetParams, {0, 0, Addr(&paramsStatus)}); });
    EXPECT_TRUE(Await([&] { return sim::SpinLockWaiters(dev.m_PidLock.Get()) == 1; }));

    std::atomic<bool> released{false};
    Reply release;
    std::thread releaser([&] {
        release = Send(handle, qeda::kCmdScanRelease, {});
        released = true;
    });
    EXPECT_TRUE(Await([&] { return released || ScanLockWaiters(dev) == 1; }));
    EXPECT_FALSE(released) << "the record was released under a command using it";
    dev.m_PidLock.Unlock();
    setter.join();
    releaser.join();

    EXPECT_EQ(params.status, STATUS_SUCCESS);
    EXPECT_EQ(paramsStatus, kUntouched);
    EXPECT_EQ(release.status, STATUS_SUCCESS);
    EXPECT_EQ(dev.m_Scan, nullptr);
    sim::CheckFreedPool();
}

// A release is under way (stopping the scan: its disconnect waits for a
// Synchronize the test runs) when a reader comes on another thread of the
// same handle. The reader waits for the release and finds no scan.
TEST(ScanLock, AReaderDuringAReleaseWaitsAndFindsNoScan) {
    struct Case {
        const char* what;
        bool service;      // the interrupt service's record (702, 701) rather than a scan (49, 50)
        int32_t release;   // 80 or 703
        int32_t reader;
        uint32_t resultBytes;
        uint64_t expected;  // what the reader leaves in its result
    };
    const Case cases[] = {
        {"ring address", false, qeda::kCmdScanRelease, qeda::kCmdScanGetBuffer, 8, 0},
        {"scan count", false, qeda::kCmdScanRelease, qeda::kCmdScanGetCount, 4, 0},
        {"scan configuration", false, qeda::kCmdScanRelease, qeda::kCmdScanGetConfig, 4, kUntouched},
        {"served count", true, qeda::kCmdIntStop, qeda::kCmdIntServedCount, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine({Model(0xB101)});
        Handle handle(0);
        QedrixDevice& dev = Machine::Device(0);
        uint32_t status = kUntouched;
        if (c.service) {
            ASSERT_EQ(Send(handle, qeda::kCmdIntPrepare, {Addr(&status)}).status, STATUS_SUCCESS);
            ASSERT_EQ(Send(handle, qeda::kCmdIntStart, {Addr(&status)}).status, STATUS_SUCCESS);
        } else {
            ASSERT_EQ(SetUpScan(handle, 1000), kUntouched);
            ASSERT_EQ(Send(handle, qeda::kCmdScanStart, {1000, Addr(&status)}).status, STATUS_SUCCESS);
        }
        ASSERT_EQ(status, c.service ? kUntouched : 1000u);
        ASSERT_TRUE(dev.m_Interrupt.IsConnected());

        interleave::HeldSynchronize synchronize(dev.m_Interrupt);
        EXPECT_TRUE(synchronize.Entered());
        Reply release;
        std::thread releaser([&] { release = Send(handle, c.release, {}); });
        EXPECT_TRUE(Await([&] { return sim::SpinLockWaiters(dev.m_Interrupt.ObjectLock()) == 1; }));

        uint64_t result = c.resultBytes == 8 ? ~uint64_t{0} : kUntouched;
        std::atomic<bool> answered{false};
        std::thread reader([&] {
            EXPECT_EQ(Send(handle, c.reader, {Addr(&result), 0, 0}).status, STATUS_SUCCESS);
            answered = true;
        });
        EXPECT_TRUE(Await([&] { return answered || ScanLockWaiters(dev) == 1; }));
        EXPECT_FALSE(answered) << "answered from a record being released";
        synchronize.Leave();
        releaser.join();
        reader.join();

        EXPECT_EQ(release.status, STATUS_SUCCESS);
        EXPECT_EQ(dev.m_Scan, nullptr);
        EXPECT_EQ(c.resultBytes == 8 ? result : result & 0xFFFFFFFFu, c.expected);
    }
}

// Every way a set-up can fail once the old scan is gone: the status says
// so, no record is left (nor a view of one, nor its pool), and the board
// takes the next set-up.
TEST(ScanLock, AFailedSetUpLeavesNoRecord) {
    struct Case {
        const char* what;
        sim::FaultSite site;
        uint64_t nth;
        const char* trace;
    };
    const Case cases[] = {
        {"record", sim::FaultSite::PoolAllocation, 1, "Scan structure variable allocation fails !"},
        {"ring", sim::FaultSite::PoolAllocation, 2, "Scan buffer allocation fails !"},
        {"view", sim::FaultSite::UserMapping, 1, "User's scan buffer allocation fails !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine machine({Model(0xB101)});
        Handle handle(0);
        QedrixDevice& dev = Machine::Device(0);
        const size_t blocks = sim::PoolBlocks(kTag);
        ASSERT_EQ(SetUpScan(handle, 1000), kUntouched);
        uint32_t started = kUntouched;
        ASSERT_EQ(Send(handle, qeda::kCmdScanStart, {1000, Addr(&started)}).status, STATUS_SUCCESS);

        sim::FailNth(c.site, c.nth, c.site == sim::FaultSite::PoolAllocation ? kTag : 0);
        EXPECT_EQ(SetUpScan(handle, 1000), static_cast<uint32_t>(qeda::kErrMemory));
        EXPECT_EQ(sim::FaultsInjected(c.site), 1u);
        sim::ClearFaults();
        EXPECT_NE(sim::DebugOutput().find(c.trace), std::string::npos);

        EXPECT_EQ(dev.m_Scan, nullptr);
        EXPECT_FALSE(dev.m_Interrupt.IsConnected()) << "the old scan was stopped";
        EXPECT_EQ(sim::UserMappings(kTag), 0u);
        EXPECT_EQ(sim::PoolBlocks(kTag), blocks);
        uint64_t view = ~uint64_t{0};
        uint32_t count = kUntouched;
        EXPECT_EQ(Send(handle, qeda::kCmdScanGetBuffer, {Addr(&view)}).status, STATUS_SUCCESS);
        EXPECT_EQ(Send(handle, qeda::kCmdScanGetCount, {Addr(&count)}).status, STATUS_SUCCESS);
        EXPECT_EQ(view, 0u);
        EXPECT_EQ(count, 0u);
        sim::CheckFreedPool();

        EXPECT_EQ(SetUpScan(handle, 1000), kUntouched);
        EXPECT_NE(dev.m_Scan, nullptr);
    }
}

}  // namespace
}  // namespace coretest
