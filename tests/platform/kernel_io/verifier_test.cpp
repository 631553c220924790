// The I/O manager's verifier rules, each tripped by the test driver
// misbehaving in one way. Every case arranges the fault, commits it, checks
// that exactly its rule was reported, and then puts right what the fault
// left behind so the machine shuts down clean.

#include "machine.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <functional>
#include <future>
#include <optional>

namespace iotest {
namespace {

// In AddressSanitizer builds, lifts the poison from n bytes at p so that a store into freed memory
// is not stopped by the sanitizer before the verifier can notice it. In other builds nothing
// happens, and the casts just keep the unused parameters from warning.
void UnpoisonForTest(void* p, size_t n) {
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

class VerifierTest;

// One row of the table run by RuleTrips. Any of the three steps may be null, but commit may be
// null only where the fault already trips while the driver is installed or the device opened.
struct VerifierCase {
    const char* name;
    const char* rule;
    // Runs after Boot and before Install, so switches that DriverEntry and AddDevice read are
    // already set when the driver loads.
    std::function<void(Faults&)> arrange;
    std::function<void(VerifierTest&)> commit;  // must raise the bugcheck
    std::function<void(VerifierTest&)> repair;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const VerifierCase& c, std::ostream* os) { *os << c.name; }

// The first part is public because the lambdas in kCases are not members and reach the handle, the
// future and the helpers through a VerifierTest reference.
class VerifierTest : public MachineTest, public ::testing::WithParamInterface<VerifierCase> {
public:
    HANDLE m_Handle = nullptr;
    // Holds the result of a request sent from another thread. A future from std::async blocks in
    // its destructor until the thread ends, so the request has to be completed before the fixture
    // is destroyed.
    std::future<NTSTATUS> m_Caller;

    void Misbehave(Misdeed misdeed) { ControlUlong(m_Handle, kIoctlMisbehave, static_cast<ULONG>(misdeed)); }
    // Takes both devices away, which the rules checked at driver unload need. The handle is nulled
    // before the removals because one of them is expected to throw, and TearDown would otherwise
    // close it a second time.
    void RemoveBoth() {
        NtClose(m_Handle);
        m_Handle = nullptr;
        sim::io::RemoveDevice(0);
        sim::io::RemoveDevice(1);
    }

protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The trap goes up before Boot, so violations from booting and installing are recorded
        // too.
        m_Trap.emplace();
        Boot();
        if (GetParam().arrange) {
            std::lock_guard<std::mutex> guard(TestDriver().lock);
            GetParam().arrange(TestDriver().faults);
        }
    }
    void TearDown() override {
        if (m_Handle != nullptr) NtClose(m_Handle);
        MachineTest::TearDown();
        // Read after the base class has shut the machine down, so what shutdown reports counts as
        // well. A violation of another rule fails the test; repeats of the case's own rule do not.
        for (const sim::Violation& v : m_Trap->Violations())
            if (v.rule != GetParam().rule) ADD_FAILURE() << "also reported: " << v.rule << ": " << v.detail;
        m_Trap.reset();
    }

    std::optional<sim::BugCheckTrap> m_Trap;
};

TEST_P(VerifierTest, RuleTrips) {
    const VerifierCase& c = GetParam();
    // If installing throws, m_Handle stays null and TearDown has nothing to close. An Install that
    // returns a failure status without throwing ends the test at the ASSERT.
    try {
        ASSERT_EQ(Install(), STATUS_SUCCESS);
        m_Handle = Open(0);
    } catch (const sim::BugCheckError&) {
        // Some faults trip while the driver is installed.
    }
    // Skipped when installing has already tripped the rule. DeviceInitializingLeftSet relies on
    // this: its commit is null, and calling an empty std::function would throw
    // std::bad_function_call, not BugCheckError.
    if (!m_Trap->Tripped(c.rule)) {
        EXPECT_THROW(c.commit(*this), sim::BugCheckError);
    }
    // A failed EXPECT does not leave the function, so the repair below still runs and the machine
    // can be shut down.
    EXPECT_TRUE(m_Trap->Tripped(c.rule)) << c.rule;
    if (c.repair) c.repair(*this);
}

// Rows without an arrange step send a Misdeed or an ordinary request that breaks the rule on the
// spot. Rows with one set a switch in Faults, and their commit step drives the driver to the point
// where the switch is read or its effect is noticed.
const VerifierCase kCases[] = {
    {"CompletedTwice", sim::rule::kIrpCompletedTwice, nullptr,
     [](VerifierTest& t) { t.Misbehave(Misdeed::CompleteTwice); }, nullptr},
    {"CompletedWithStatusPending", sim::rule::kIrpCompletedPending, nullptr,
     [](VerifierTest& t) { t.Misbehave(Misdeed::CompletePending); }, nullptr},
    {"CompletedWithCancelRoutine", sim::rule::kIrpCompletedWithCancelRoutine, nullptr,
     [](VerifierTest& t) { t.Misbehave(Misdeed::CompleteWithCancelRoutine); }, nullptr},
    {"DispatchDroppedTheRequest", sim::rule::kIrpNeverCompleted, nullptr,
     [](VerifierTest& t) { t.Misbehave(Misdeed::ReturnWithoutCompleting); }, nullptr},
    {"DispatchReturnedAtAnotherIrql", sim::rule::kIrqlChangedByDispatch, nullptr,
     [](VerifierTest& t) {
         // The repair step of this row undoes nothing; it checks that the calling thread is back
         // at PASSIVE_LEVEL after the exception.
         t.Misbehave(Misdeed::ReturnAtDispatchLevel);
     },
     [](VerifierTest&) { EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL); }},
    {"InformationLargerThanTheOutputBuffer", sim::rule::kIrpInformationTooLarge, nullptr,
     [](VerifierTest& t) {
         // The driver reports the first input byte as Information, so it claims 9 bytes for an
         // output buffer of 8.
         UCHAR in[1] = {9};
         UCHAR out[8] = {};
         MachineTest::Control(t.m_Handle, kIoctlFill, in, sizeof in, out, sizeof out);
     },
     nullptr},
    {"SystemBufferFreedByTheDriver", sim::rule::kPoolDoubleFree, nullptr,
     [](VerifierTest& t) { t.Misbehave(Misdeed::FreeSystemBuffer); }, nullptr},
    {"SystemBufferWrittenAfterCompletion", sim::rule::kPoolModifiedAfterFree, nullptr,
     [](VerifierTest& t) {
         // The request completes normally but leaves the address of its system buffer in
         // keptBuffer, which is stale from here on.
         t.Misbehave(Misdeed::KeepSystemBuffer);
         // Volatile keeps the compiler from dropping a store whose value is never read back.
         auto* stale = static_cast<volatile UCHAR*>(TestDriver().keptBuffer);
         // A store the address checker does not see, as a device's would be.
         UnpoisonForTest(const_cast<UCHAR*>(stale), 1);
         *stale = 0x5A;
         // The next request of the same size takes the buffer again.
         t.Misbehave(Misdeed::KeepSystemBuffer);
     },
     nullptr},
    {"OwnIrpCompletedToTheTop", sim::rule::kIrpCompletedWithoutOwner, nullptr,
     [](VerifierTest& t) { t.Misbehave(Misdeed::OwnIrpToTheTop); },
     [](VerifierTest&) { IoFreeIrp(TestDriver().ownIrp); }},
    {"OutOfStackLocations", sim::rule::kIrpNoMoreStackLocations, nullptr,
     [](VerifierTest& t) { t.Misbehave(Misdeed::OutOfStackLocations); },
     [](VerifierTest&) { IoFreeIrp(TestDriver().ownIrp); }},
    {"DeviceInitializingLeftSet", sim::rule::kDeviceInitializingNotCleared,
     [](Faults& f) { f.keepInitializing = true; }, nullptr, nullptr},
    {"DeviceNotDeletedAtRemoval", sim::rule::kDeviceNotDeletedAtRemoval,
     [](Faults& f) { f.keepDeviceAtRemove = true; },
     [](VerifierTest& t) {
         // Closed and nulled before the removal, since RemoveDevice is the call expected to throw.
         NtClose(t.m_Handle);
         t.m_Handle = nullptr;
         sim::io::RemoveDevice(0);
     },
     [](VerifierTest&) {
         // Finishes by hand the removal that the driver skipped. Detaching comes before deleting,
         // because deleting a device that is still attached trips a rule of its own.
         TestDriverState& s = TestDriver();
         RtlFreeUnicodeString(&s.leakedName);
         IoDetachDevice(sim::io::PhysicalDevice(0));
         IoDeleteDevice(s.keptDevice);
     }},
    {"DeviceLeftAtDriverUnload", sim::rule::kDeviceLeftAtUnload, [](Faults& f) { f.extraControlDevice = true; },
     [](VerifierTest& t) { t.RemoveBoth(); }, [](VerifierTest&) { IoDeleteDevice(TestDriver().controlDevice); }},
    {"PoolLeftAtDriverUnload", sim::rule::kPoolLeak, [](Faults& f) { f.leakPool = true; },
     [](VerifierTest& t) { t.RemoveBoth(); },
     [](VerifierTest&) { ExFreePoolWithTag(TestDriver().leakedPool, kTestTag); }},
    {"InterfaceNameNotFreed", sim::rule::kPoolLeak, [](Faults& f) { f.leakInterfaceName = true; },
     [](VerifierTest& t) { t.RemoveBoth(); }, [](VerifierTest&) { RtlFreeUnicodeString(&TestDriver().leakedName); }},
    {"FileReferenceLeftAtDriverUnload", sim::rule::kObjectReferenceLeak,
     [](Faults& f) { f.referenceFileAtCreate = true; }, [](VerifierTest& t) { t.RemoveBoth(); },
     [](VerifierTest&) { ObDereferenceObject(TestDriver().referencedFile); }},
    {"InterruptLeftConnectedAtRemoval", sim::rule::kInterruptLeftConnected,
     [](Faults& f) { f.connectAtStart = true; },
     [](VerifierTest& t) {
         // One removal is enough here: the interrupt belongs to the device in slot 0 and is
         // checked when that device goes, not at unload.
         NtClose(t.m_Handle);
         t.m_Handle = nullptr;
         sim::io::RemoveDevice(0);
     },
     [](VerifierTest&) { IoDisconnectInterrupt(TestDriver().interrupt); }},
    {"RequestStillPendingAtRemoval", sim::rule::kIrpNeverCompleted, [](Faults& f) { f.ignoreCleanup = true; },
     [](VerifierTest& t) {
         // Copied by value, because m_Handle is nulled on this thread while the other one may
         // still be using the handle.
         HANDLE handle = t.m_Handle;
         // The call blocks until the request is completed, so it needs a thread of its own.
         // Without launch::async the library could defer it until get(), and the request would
         // never reach the driver.
         t.m_Caller = std::async(std::launch::async,
                                 [handle] { return MachineTest::Control(handle, kIoctlPend, nullptr, 0, nullptr, 0); });
         // The request must be in the driver before the handle is closed, or there would be
         // nothing pending at removal. A failed ASSERT leaves only this lambda; the missing
         // exception then fails the case as well.
         ASSERT_TRUE(TestDriver().WaitPending(1));
         NtClose(t.m_Handle);  // the clean-up leaves the request pending
         t.m_Handle = nullptr;
         sim::io::RemoveDevice(0);
     },
     [](VerifierTest& t) {
         // Completing comes first, since get() waits for the blocked caller. The caller seeing
         // STATUS_SUCCESS shows that it received this completion and not a cancellation.
         EXPECT_TRUE(TestDriver().CompletePending(STATUS_SUCCESS, 0));
         EXPECT_EQ(t.m_Caller.get(), STATUS_SUCCESS);
     }},
};

// The case name becomes part of the test name, so names in kCases must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(IoRules, VerifierTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VerifierCase>& param) { return param.param.name; });

}  // namespace
}  // namespace iotest

namespace iotest {
namespace {

// Rules the test driver cannot break by itself: the test plays the driver.
class DriverMisuseTest : public MachineTest {};

TEST_F(DriverMisuseTest, DeletingADeviceStillInAStackOrTwiceTrips) {
    BootAndInstall();
    // The new devices need an owner, so they are created on the driver object of the installed
    // test driver.
    PDRIVER_OBJECT driver = sim::io::FunctionDevice(0)->DriverObject;
    PDEVICE_OBJECT lower = nullptr;
    PDEVICE_OBJECT upper = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower), STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
    // The return value is the device that was on top before; nothing else was attached, so that is
    // lower itself.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
    {
        sim::BugCheckTrap trap;
        EXPECT_THROW(IoDeleteDevice(lower), sim::BugCheckError);  // a device is attached above it
        EXPECT_THROW(IoDeleteDevice(upper), sim::BugCheckError);  // still attached to the lower one
        // Takes the device below and releases the one attached to it. After this neither device is
        // in a stack and both can be deleted.
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        ObReferenceObject(lower);  // keeps the body for the second delete
        IoDeleteDevice(lower);
        EXPECT_THROW(IoDeleteDevice(lower), sim::BugCheckError);
        ObDereferenceObject(lower);
        const auto v = trap.Violations();
        // One violation for each of the three refused deletes, in order. It is an ASSERT because
        // the lines below index the vector.
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[0].rule, sim::rule::kDeviceDeletedWhileAttached);
        EXPECT_EQ(v[1].rule, sim::rule::kDeviceDeletedWhileAttached);
        EXPECT_EQ(v[2].rule, sim::rule::kDeviceDeletedTwice);
    }
}

TEST_F(DriverMisuseTest, AHandleTheSystemLeftOpenIsReportedAtUnload) {
    // Handles of user processes are closed at shutdown as at process exit;
    // a kernel component's handle is its own to close. The stack that
    // handle keeps is left behind: shutdown is told not to report it.
    sim::BootOptions options;
    options.checkLeaksAtShutdown = false;
    Boot(options);
    ASSERT_EQ(Install(), STATUS_SUCCESS);
    const std::string path = Paths().at(0);
    HANDLE handle = nullptr;
    // Opened on a system thread so that the handle belongs to the kernel and not to a user
    // process, whose handles would be closed at shutdown. Join makes sure the handle is filled in
    // before StopPnp.
    sim::SystemThread("test", [&] { EXPECT_EQ(OpenPath(path, &handle), STATUS_SUCCESS); }).Join();
    {
        sim::BugCheckTrap trap;
        // Whether StopPnp throws is left open; what counts is that the trap recorded the rule.
        try {
            sim::io::StopPnp();
        } catch (const sim::BugCheckError&) {
        }
        EXPECT_TRUE(trap.Tripped(sim::rule::kOpenHandlesAtUnload));
    }
    // Handles are per process, so this one is closed from a system thread, just as it was opened.
    sim::SystemThread("test", [&] { EXPECT_EQ(NtClose(handle), STATUS_SUCCESS); }).Join();
}

}  // namespace
}  // namespace iotest
