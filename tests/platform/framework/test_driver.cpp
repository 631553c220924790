/*
 * Implements a small driver whose handlers write each step to a shared journal that tests read
 * back. DriverEntry probes the registry, and AddDevice builds a device that attaches to the stack
 * below it and takes its resources at start. A queued request is held as the current one until
 * FinishCurrent or the cancel routine completes it; whichever claims it first owns the completion.
 * Journal entries that name a request are written before it is completed, because its buffer may
 * be gone afterwards.
 */
#include "test_driver.h"

#include <kernel/sim_io.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace fwtest {

namespace {

// Guards g_Journal, which handlers and test code may use from different threads.
std::mutex g_JournalLock;
std::vector<std::string> g_Journal;
EntryProbe g_Probe;
KTrace g_Trace("fwtest");

// Reads the id from the first ULONG of the input. A missing or short buffer gives 0, so 0 can also
// mean that no id was sent.
ULONG RequestId(KIrp I) {
    ULONG id = 0;
    if (I.IoctlBuffer() != nullptr && I.IoctlInputBufferSize() >= sizeof(ULONG))
        RtlCopyMemory(&id, I.IoctlBuffer(), sizeof(ULONG));
    return id;
}

}  // namespace

void Journal::Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(g_JournalLock);
    g_Journal.push_back(entry);
}

std::vector<std::string> Journal::Entries() {
    std::lock_guard<std::mutex> guard(g_JournalLock);
    // Returns a copy made under the lock, so the caller can walk it while handlers go on adding
    // entries.
    return g_Journal;
}

bool Journal::Contains(const std::string& entry) {
    std::lock_guard<std::mutex> guard(g_JournalLock);
    return std::find(g_Journal.begin(), g_Journal.end(), entry) != g_Journal.end();
}

void Journal::Clear() {
    std::lock_guard<std::mutex> guard(g_JournalLock);
    g_Journal.clear();
}

EntryProbe& Probe() { return g_Probe; }

std::string Hex(ULONG value) {
    // The longest result, 0x and eight digits with the terminator, takes 11 bytes. Small values
    // are padded to two digits: 2 gives 0x02.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

TestDevice* DeviceAt(size_t slot) {
    return KPnpDevice::FromDeviceObject<TestDevice>(sim::io::FunctionDevice(slot));
}

// ---------------------------------------------------------------------------

TestDevice::TestDevice(PDEVICE_OBJECT pdo, ULONG unit) : KPnpDevice(pdo, &kTestInterface) {
    Journal::Add("ctor " + std::to_string(unit));
    // The base class may have failed already. Each failure ends the constructor early and stays in
    // m_ConstructorStatus, which AddDevice checks.
    if (!NT_SUCCESS(m_ConstructorStatus)) return;
    m_ConstructorStatus = m_Lower.Initialize(this, pdo);
    if (!NT_SUCCESS(m_ConstructorStatus)) return;
    m_Unit = unit;
    // Needs m_Lower to be attached, since configuration reads go to the top of the stack below.
    m_Pci.Initialize(m_Lower.TopOfStack());
    SetLowerDevice(&m_Lower);
    SetPnpPolicy();
}

TestDevice::~TestDevice() {
    Journal::Add("dtor " + std::to_string(UnitNumber()));
    delete m_Record;
}

NTSTATUS TestDevice::Create(KIrp I) {
    Journal::Add("Create");
    return PnpComplete(I, STATUS_SUCCESS);
}

NTSTATUS TestDevice::Close(KIrp I) {
    Journal::Add("Close");
    return PnpComplete(I, STATUS_SUCCESS);
}

NTSTATUS TestDevice::DeviceControl(KIrp I) {
    switch (I.IoctlCode()) {
        case kIoctlQueue: {
            // Written before queueing, because start-I/O can run inside QueueIrp and the "queue"
            // entry has to come before "start".
            Journal::Add("queue " + std::to_string(RequestId(I)));
            // Queued under a driver lock, as the board driver does: start-I/O
            // then runs inside it.
            m_Lock.Lock();
            NTSTATUS status = DeviceQueue().QueueIrp(I, &CancelQueued);
            m_Lock.Unlock();
            return status;
        }
        case kIoctlCount: {
            ULONG count = static_cast<ULONG>(OutstandingRequestCount());
            if (I.IoctlOutputBufferSize() < sizeof(count)) return PnpComplete(I, STATUS_BUFFER_TOO_SMALL);
            RtlCopyMemory(I.IoctlBuffer(), &count, sizeof(count));
            // For buffered I/O this is the number of bytes copied back to the caller. It has to be
            // set before the request is completed.
            I.Information() = sizeof(count);
            return PnpComplete(I, STATUS_SUCCESS);
        }
        default:
            return KPnpDevice::DeviceControl(I);
    }
}

NTSTATUS TestDevice::CleanUp(KIrp I) {
    Journal::Add("CleanUp");
    DeviceQueue().CleanUp(I.FileObject());
    return PnpComplete(I, STATUS_SUCCESS);
}

void TestDevice::StartIo(KIrp I) {
    // Holds the request as the current one, still cancelable, until the test
    // finishes it.
    Journal::Add("start " + std::to_string(RequestId(I)));
}

bool TestDevice::FinishCurrent() {
    KIrp I(DeviceQueue().CurrentIrp());
    // TakeOffCancel decides the race with CancelQueued. If it fails, the cancel routine owns the
    // request and completing it here would complete it twice.
    if (I.IsNull() || !DeviceQueue().TakeOffCancel(I)) return false;
    Journal::Add("finish " + std::to_string(RequestId(I)));
    I.Information() = 0;
    DeviceQueue().StartNextIrp();
    PnpComplete(I, STATUS_SUCCESS);
    return true;
}

// The I/O manager calls this with the cancel spin lock held, so each path must release it exactly
// once, at the level saved in the request. The request is taken off the queue before the release
// and completed after it.
void TestDevice::CancelQueued(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* device = KPnpDevice::FromDeviceObject<TestDevice>(fdo);
    KDeviceQueue& queue = device->DeviceQueue();
    KIrp I(irp);
    if (irp == queue.CurrentIrp()) {
        queue.ClearCurrentIrp();
        IoReleaseCancelSpinLock(I.CancelIrql());
        Journal::Add("cancel current " + std::to_string(RequestId(I)));
        I.Information() = 0;
        I.Status() = STATUS_CANCELLED;
        queue.StartNextIrp();
        device->PnpComplete(I, STATUS_CANCELLED);
    } else if (queue.RemoveQueuedIrp(I)) {
        IoReleaseCancelSpinLock(I.CancelIrql());
        Journal::Add("cancel queued " + std::to_string(RequestId(I)));
        I.Information() = 0;
        device->PnpComplete(I, STATUS_CANCELLED);
    } else {
        // Neither current nor queued: another path has already taken the request and will complete
        // it, so only the lock is released.
        IoReleaseCancelSpinLock(I.CancelIrql());
    }
}

NTSTATUS TestDevice::OnStartDevice(KIrp I) {
    Journal::Add("OnStartDevice");
    I.Information() = 0;
    m_StartTranslated = I.AllocatedResourcesTranslated();
    // A device without resources may get a null or empty list; the port, vector and level fields
    // then keep what they held.
    if (m_StartTranslated != nullptr && m_StartTranslated->Count > 0) {
        const CM_PARTIAL_RESOURCE_LIST& list = m_StartTranslated->List[0].PartialResourceList;
        for (ULONG i = 0; i < list.Count; ++i) {
            const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list.PartialDescriptors[i];
            if (d.Type == CmResourceTypePort) m_PortStart = static_cast<ULONG>(d.u.Port.Start.QuadPart);
            if (d.Type == CmResourceTypeInterrupt) {
                m_InterruptVector = d.u.Interrupt.Vector;
                m_InterruptIrql = static_cast<KIRQL>(d.u.Interrupt.Level);
            }
        }
    }
    // Only records the parameters. Connecting a service routine is left to the tests.
    m_Interrupt.Initialize(m_InterruptIrql, m_InterruptVector, LevelSensitive, TRUE, 1, FALSE);
    m_SubsystemId = m_Pci.ReadWord(KPciConfiguration::kSubsystemId);
    m_Pci.ReadHeader(m_Header);
    // A stop does not free the record, so a restart keeps the first one instead of leaking it. The
    // null test relies on the extension arriving zeroed, since the constructor never sets
    // m_Record.
    if (m_Record == nullptr) m_Record = new (NonPagedPool) PoolRecord;
    return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnStopDevice(KIrp) {
    Journal::Add("OnStopDevice");
    return STATUS_SUCCESS;
}

NTSTATUS TestDevice::OnRemoveDevice(KIrp) {
    Journal::Add("OnRemoveDevice");
    return STATUS_SUCCESS;
}

NTSTATUS TestDevice::DefaultPnp(KIrp I) {
    Journal::Add("DefaultPnp " + Hex(I.MinorFunction()));
    return PassDown(I);
}

NTSTATUS TestDevice::DefaultPower(KIrp I) {
    std::string entry = "DefaultPower " + Hex(I.MinorFunction());
    // Only a system set-power request carries a system state. The number is the enum value, not
    // the ACPI name: PowerSystemSleeping3 is 4, so ACPI S3 reads "S4". The shift and mask pick the
    // current state out of the system context.
    if (I.MinorFunction() == IRP_MN_SET_POWER && I.PowerStateType() == SystemPowerState)
        entry += " S" + std::to_string(I.PowerStateSetting().SystemState) + " from " +
                 std::to_string((I.PowerSystemContext() >> kPowerContextCurrentShift) & kPowerContextStateMask);
    Journal::Add(entry);
    return PassPowerDown(I);
}

// ---------------------------------------------------------------------------

NTSTATUS TestDriver::DriverEntry(PUNICODE_STRING registryPath) {
    g_Trace << "In DriverEntry\n";
    SetPoolTag(kTestTag);
    // Resets the probe so that a second load does not show results of the first.
    g_Probe = EntryProbe{};
    KRegistryKey parameters(registryPath, u"Parameters");
    // A failed open does not fail the load. The status is kept for the tests and DriverEntry still
    // succeeds.
    g_Probe.openStatus = parameters.LastError();
    // Stored as "Answer": names compare without case.
    g_Probe.answerStatus = parameters.QueryValue(u"ANSWER", g_Probe.answer);
    g_Probe.missingStatus = parameters.QueryValue(u"NoSuchValue", g_Probe.missing);
    g_Trace << "answer loaded from registry: [" << g_Probe.answer << "]\n";
    parameters.Close();
    m_Unit = 0;
    return STATUS_SUCCESS;
}

NTSTATUS TestDriver::AddDevice(PDEVICE_OBJECT pdo) {
    Journal::Add("AddDevice " + std::to_string(m_Unit));
    TestDevice* device = new (u"FwTestDevice", m_Unit) TestDevice(pdo, m_Unit);
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = device->ConstructorStatus();
    if (!NT_SUCCESS(status)) {
        g_Trace << "Error constructing device FwTestDevice" << m_Unit << " status " << KTraceHex << status << "\n";
        // A constructor cannot return a status, so a half-built device is deleted here. m_Unit is
        // not advanced, and the next device reuses the number.
        delete device;
        return status;
    }
    ++m_Unit;
    return status;
}

void TestDriver::Unload() { Journal::Add("Unload"); }

}  // namespace fwtest
