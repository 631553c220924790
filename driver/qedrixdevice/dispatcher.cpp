// The command dispatcher: the device's IRP_MJ_DEVICE_CONTROL handler.
//
// One control code carries every command. The dispatcher checks the
// request, looks the command code up in the union of the board functions'
// command tables, lets the handler run and writes the handler's results to
// the caller. Commands 1500 and 5010 live here. A code no table knows takes
// the device queue to the start-I/O routine, which fails it.
#include "qedrixdevice.h"

#include <qeda/protocol.h>

namespace {

// ---- The command index: every table's entries, sorted by code.

constexpr size_t kMaxCommands = 128;
const CommandEntry* g_Index[kMaxCommands];
size_t g_IndexSize = 0;

// 1500: where the digital-I/O registers and the output shadows are, for
// diagnostic tools that watch them.
NTSTATUS DioLocations(QedrixDevice& dev, const CommandPacket& packet) {
    NTSTATUS status = STATUS_SUCCESS;
    switch (dev.m_DeviceId & 0xFF00) {
        case 0xB100:
            status = packet.Store32(1, static_cast<uint32_t>(dev.m_Window[3]));
            break;
        case 0xB400:
            status = packet.Store32(1, static_cast<uint32_t>(dev.m_Window[1]));
            break;
        default:
            break;  // the other families keep their digital lines elsewhere
    }
    if (NT_SUCCESS(status)) status = packet.Store32(2, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&dev.m_DoShadow[0])));
    if (NT_SUCCESS(status)) status = packet.Store32(3, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&dev.m_DoShadow[1])));
    return status;
}

ULONG QueryProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG preset, bool* ok) {
    ULONG value = preset;
    ULONG length = 0;
    const NTSTATUS status = IoGetDeviceProperty(pdo, property, sizeof value, &value, &length);
    *ok = NT_SUCCESS(status) && length == sizeof value;
    return *ok ? value : preset;
}

// 5010: the board's location number: the slot's UI number when the bus
// gives a small one, else bus number x 1000 + device number.
NTSTATUS LocationNumber(QedrixDevice& dev, const CommandPacket& packet) {
    constexpr ULONG kNoLocation = 0xFFFFFFFF;
    PDEVICE_OBJECT pdo = dev.m_Lower.PDO();
    bool ok = false;
    const ULONG ui = QueryProperty(pdo, DevicePropertyUINumber, kNoLocation, &ok);
    DbgPrint("DevicePropertyUINumber = %d\n", static_cast<int>(ui));
    if (ui < 32) return packet.Store32(1, ui);

    bool busOk = false;
    bool addressOk = false;
    const ULONG bus = QueryProperty(pdo, DevicePropertyBusNumber, kNoLocation, &busOk);
    DbgPrint("DevicePropertyBusNumber = 0x%x\n", bus);
    const ULONG address = QueryProperty(pdo, DevicePropertyAddress, kNoLocation, &addressOk);
    DbgPrint("DevicePropertyAddress = 0x%x\n", address);
    // Without both halves there is no location to compose; say so rather
    // than report a number some other board might own.
    if (!busOk || !addressOk) return packet.Store32(1, kNoLocation);
    return packet.Store32(1, bus * 1000 + (address >> 16));
}

const CommandEntry kDispatcherCommands[] = {
    {qeda::kCmdDioLocations, &DioLocations, {Arg::Ref, Arg::Out32, Arg::Out32}},
    {qeda::kCmdLocationNumber, &LocationNumber, {Arg::Out32}},
    {0, nullptr, {}},
};

const CommandEntry* const kAllTables[] = {
    kRegisterCommands, kDispatcherCommands, kIntEventCommands, kSerialCommands, kDigitalIoCommands,
    kCounterCommands, kEncoderCommands, kPulseCommands, kMultiCounterCommands,
    kAnalogInputCommands, kAnalogOutputCommands, kWaveformCommands,
    kScanSetupCommands, kScanControlCommands, kScanTransferCommands,
    kPidCommands,
};

// Size in bytes of a fixed-width result.
size_t ResultBytes(Arg use) {
    switch (use) {
        case Arg::Out8:
            return 1;
        case Arg::Out16:
            return 2;
        case Arg::Out32:
            return 4;
        case Arg::Out64:
            return 8;
        default:
            return 0;
    }
}

// Checks made before a handler may run: the packet holds every slot the
// command uses (else STATUS_INVALID_PARAMETER), and every fixed-width
// result address lies in the caller's user space for its full width (else
// STATUS_ACCESS_VIOLATION).
NTSTATUS CheckPacket(const CommandEntry& entry, const CommandPacket& packet) {
    unsigned last = 0;
    for (unsigned k = 1; k <= CommandPacket::kMaxSlot; ++k)
        if (entry.args[k - 1] != Arg::None) last = k;
    if (!packet.HasSlots(last)) return STATUS_INVALID_PARAMETER;
    for (unsigned k = 1; k <= last; ++k) {
        const size_t bytes = ResultBytes(entry.args[k - 1]);
        if (bytes != 0 && !NT_SUCCESS(packet.ProbeResult(k, bytes))) return STATUS_ACCESS_VIOLATION;
    }
    return STATUS_SUCCESS;
}

}  // namespace

bool BuildCommandIndex() {
    bool unique = true;
    g_IndexSize = 0;
    for (const CommandEntry* table : kAllTables) {
        for (const CommandEntry* entry = table; entry->handler != nullptr; ++entry) {
            if (FindCommand(entry->code) != nullptr || g_IndexSize == kMaxCommands) {
                g_Trace << "Command " << entry->code << " is claimed twice\n";
                unique = false;
                continue;
            }
            // Insertion keeps the index sorted; it is built once per load.
            size_t at = g_IndexSize++;
            while (at > 0 && g_Index[at - 1]->code > entry->code) {
                g_Index[at] = g_Index[at - 1];
                --at;
            }
            g_Index[at] = entry;
        }
    }
    return unique;
}

const CommandEntry* FindCommand(int32_t code) {
    size_t low = 0;
    size_t high = g_IndexSize;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (g_Index[mid]->code == code) return g_Index[mid];
        if (g_Index[mid]->code < code) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return nullptr;
}

NTSTATUS QedrixDevice::DeviceControl(KIrp I) {
    I.Information() = 0;
    if (I.IoctlBuffer() == nullptr) return PnpComplete(I, STATUS_UNSUCCESSFUL);

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (I.IoctlCode() == qeda::kIoctlCommand) {
        CommandPacket packet(I.IoctlBuffer(), I.IoctlInputBufferSize(), I.FileObject());
        if (!packet.HasSlots(0)) {
            // Not even a command code: nothing to dispatch.
            status = STATUS_INVALID_PARAMETER;
        } else if (const CommandEntry* entry = FindCommand(packet.Code())) {
            status = CheckPacket(*entry, packet);
            if (NT_SUCCESS(status)) status = entry->handler(*this, packet);
            // Results reach the caller only for a handled command, and only
            // all of them.
            if (NT_SUCCESS(status)) status = packet.CommitStores();
        } else {
            // Unknown commands are served by start-I/O, one at a time; it
            // runs at once on this thread when the queue is idle.
            m_RegLock.Lock();
            status = DeviceQueue().QueueIrp(I, &QedrixDevice::CancelQueuedIrp);
            m_RegLock.Unlock();
        }
    }
    if (status == STATUS_PENDING) return status;
    I.Information() = 0;
    return PnpComplete(I, status);
}

void QedrixDevice::StartIo(KIrp I) {
    // A request that is being cancelled belongs to its cancel routine.
    if (!DeviceQueue().TakeOffCancel(I)) return;
    if (I.MajorFunction() == IRP_MJ_DEVICE_CONTROL) {
        m_QueueLock.Lock();
        const ULONG code = I.IoctlCode();
        m_QueueLock.Unlock();
        // Only commands that no table knows are queued, always on our one
        // control code; each of them fails here.
        if (code != qeda::kIoctlCommand) g_Trace << "Queued request with control code " << KTraceHex << code << "\n";
    }
    FinishQueuedIrp(I, STATUS_INVALID_PARAMETER);
}

void QedrixDevice::FinishQueuedIrp(KIrp I, NTSTATUS status) {
    I.Information() = 0;
    I.Status() = status;
    DeviceQueue().StartNextIrp();
    PnpComplete(I, status);
}

void QedrixDevice::CancelQueuedIrp(PDEVICE_OBJECT fdo, PIRP irp) {
    auto* device = KPnpDevice::FromDeviceObject<QedrixDevice>(fdo);
    KDeviceQueue& queue = device->DeviceQueue();
    KIrp I(irp);
    if (irp == queue.CurrentIrp()) {
        queue.ClearCurrentIrp();
        IoReleaseCancelSpinLock(I.CancelIrql());
        g_Trace << "IRP canceled " << I << "\n";
        I.Information() = 0;
        device->FinishQueuedIrp(I, STATUS_CANCELLED);
    } else if (queue.RemoveQueuedIrp(I)) {
        IoReleaseCancelSpinLock(I.CancelIrql());
        g_Trace << "IRP canceled " << I << "\n";
        I.Information() = 0;
        device->PnpComplete(I, STATUS_CANCELLED);
    } else {
        IoReleaseCancelSpinLock(I.CancelIrql());
    }
}
