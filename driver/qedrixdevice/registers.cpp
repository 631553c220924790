// Register access for every board, and the information and raw-access
// commands built directly on it.
//
// A board is reached either through I/O ports or through memory-mapped
// ranges (m_UseMemory, chosen by the resource walk). Port-mode boards decode
// every register as a 32-bit port, so each primitive performs a 32-bit port
// cycle whatever its own width; memory-mode accesses are exactly the width
// asked for, and every memory write is followed by a full barrier so that a
// register sequence reaches the board in program order.
#include "qedrixdevice.h"

#include <qeda/protocol.h>

#include <algorithm>
#include <atomic>

namespace {

// Module-code registers of the modular digital board: low byte of
// window 1 + 0x10 (module slot 0) and window 2 + 0x10 (module slot 1).
constexpr uint32_t kModuleCodeOffset = 0x10;
constexpr unsigned kModuleSlotWindow[2] = {1, 2};
constexpr uint16_t kModularBoard = 0xB434;

// Device-information record bytes command 5011 fills in.
constexpr size_t kDevInfoInputCount = 0x1F;
constexpr uint8_t kBaseLines = 16;

// m_DioModule kinds.
constexpr uint32_t kModuleInputs16 = 2;
constexpr uint32_t kModuleInputs8 = 1;
constexpr uint32_t kModuleOutputs16 = 4;

constexpr unsigned kMaxRanges = 5;

PUCHAR PortOf(uint64_t address) {
    return reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(address & 0xFFFF));
}
template <class T>
volatile T* RegisterOf(uint64_t address) {
    return reinterpret_cast<volatile T*>(static_cast<uintptr_t>(address));
}

uint32_t ReadMemory32(uint64_t address) { return READ_REGISTER_ULONG(RegisterOf<ULONG>(address)); }
void WriteMemory32(uint64_t address, uint32_t value) {
    WRITE_REGISTER_ULONG(RegisterOf<ULONG>(address), value);
    KeMemoryBarrier();
}

// The range a raw-access command names: its base as command 501 reports it
// (low 32 bits, high half zero) and a 32-bit index that must keep the four
// bytes inside the range. Null when either check fails.
struct RawTarget {
    uint64_t address;
    bool found;
};
RawTarget ResolveRaw(const uint64_t (&bases)[kMaxRanges], const uint32_t (&lengths)[kMaxRanges],
                     const CommandPacket& packet) {
    const uint64_t wanted = packet.Slot64(1);
    const int64_t offset = int64_t{packet.Signed32(2)} * 4;
    for (unsigned i = 0; i < kMaxRanges; ++i) {
        if (lengths[i] == 0 || wanted != static_cast<uint32_t>(bases[i])) continue;
        if (offset < 0 || offset + 4 > int64_t{lengths[i]}) return {0, false};
        return {bases[i] + static_cast<uint64_t>(offset), true};
    }
    return {0, false};
}

// ---- Commands, in code order.

// 0: the device ID, two bytes of the caller's device-information record.
NTSTATUS GetDeviceId(QedrixDevice& dev, const CommandPacket& packet) { return packet.Store16(1, dev.m_DeviceId); }

// 1 and 30: accepted, nothing to do.
NTSTATUS Nop(QedrixDevice&, const CommandPacket&) { return STATUS_SUCCESS; }

// 501: interrupt vector, then as many port and memory bases as asked for
// (at most five each), low 32 bits as the raw commands accept them.
NTSTATUS GetResources(QedrixDevice& dev, const CommandPacket& packet) {
    NTSTATUS status = packet.Store32(1, dev.m_IrqVector);
    struct List {
        const uint64_t* bases;
        unsigned arraySlot;
        unsigned countSlot;
    };
    const List lists[2] = {{dev.m_PortBase, 2, 3}, {dev.m_MemBase, 4, 5}};
    for (const List& list : lists) {
        int32_t count = packet.Signed32(list.countSlot);
        if (count > static_cast<int32_t>(kMaxRanges)) count = kMaxRanges;
        if (count <= 0 || !NT_SUCCESS(status)) continue;
        uint32_t values[kMaxRanges];
        for (int32_t i = 0; i < count; ++i) values[i] = static_cast<uint32_t>(list.bases[i]);
        status = packet.StoreBytes(list.arraySlot, values, sizeof(uint32_t) * static_cast<size_t>(count));
    }
    return status;
}

// 502: write a 32-bit register in the board's own access mode.
NTSTATUS WritePortDw(QedrixDevice& dev, const CommandPacket& packet) {
    const RawTarget target = dev.m_UseMemory ? ResolveRaw(dev.m_MemBase, dev.m_MemLength, packet)
                                             : ResolveRaw(dev.m_PortBase, dev.m_PortLength, packet);
    if (!target.found) return STATUS_INVALID_PARAMETER;
    KSpinLockGuard lock(dev.m_RegLock);
    dev.WriteReg32(target.address, packet.Value32(3));
    return STATUS_SUCCESS;
}

// 503: read a 32-bit register in the board's own access mode.
NTSTATUS ReadPortDw(QedrixDevice& dev, const CommandPacket& packet) {
    const RawTarget target = dev.m_UseMemory ? ResolveRaw(dev.m_MemBase, dev.m_MemLength, packet)
                                             : ResolveRaw(dev.m_PortBase, dev.m_PortLength, packet);
    if (!target.found) return STATUS_INVALID_PARAMETER;
    return packet.Store32(3, dev.ReadReg32(target.address));
}

// 504: write a 32-bit register of a memory range, whatever the access mode.
NTSTATUS WriteMemDw(QedrixDevice& dev, const CommandPacket& packet) {
    const RawTarget target = ResolveRaw(dev.m_MemBase, dev.m_MemLength, packet);
    if (!target.found) return STATUS_INVALID_PARAMETER;
    KSpinLockGuard lock(dev.m_RegLock);
    WriteMemory32(target.address, packet.Value32(3));
    return STATUS_SUCCESS;
}

// 507: read a 32-bit register of a memory range.
NTSTATUS ReadMemDw(QedrixDevice& dev, const CommandPacket& packet) {
    const RawTarget target = ResolveRaw(dev.m_MemBase, dev.m_MemLength, packet);
    if (!target.found) return STATUS_INVALID_PARAMETER;
    return packet.Store32(3, ReadMemory32(target.address));
}

// 5011: count the digital lines the two module slots of the modular board
// add to its 16 fixed inputs and 16 fixed outputs. The kinds are recorded
// only once the counts reached the caller; the digital-I/O handlers read
// them at any time, so each is stored whole. Other boards have no module
// slots (window 1 or 2 + 0x10 is another function's register there): the
// command reads nothing and leaves the caller's record as it was.
NTSTATUS CountDioModules(QedrixDevice& dev, const CommandPacket& packet) {
    if (dev.m_DeviceId != kModularBoard) return STATUS_SUCCESS;
    uint8_t lines[2] = {kBaseLines, kBaseLines};  // record bytes 0x1F (inputs), 0x20 (outputs)
    uint32_t kinds[2] = {dev.m_DioModule[0], dev.m_DioModule[1]};
    for (unsigned slot = 0; slot < 2; ++slot) {
        const uint8_t code = static_cast<uint8_t>(dev.ReadReg32(dev.Reg(kModuleSlotWindow[slot], kModuleCodeOffset)));
        switch (code) {
            case 0x20: case 0x21: case 0x24: case 0x25: case 0x34: case 0x35:
                lines[0] = static_cast<uint8_t>(lines[0] + 16);
                kinds[slot] = kModuleInputs16;
                break;
            case 0x28: case 0x29: case 0x2C: case 0x2D: case 0x3C: case 0x3D:
                lines[0] = static_cast<uint8_t>(lines[0] + 8);
                kinds[slot] = kModuleInputs8;
                break;
            case 0x40: case 0x41: case 0x50: case 0x51:
                lines[1] = static_cast<uint8_t>(lines[1] + 16);
                kinds[slot] = kModuleOutputs16;
                break;
            default:
                break;  // no module, or one that adds no lines: the slot keeps its kind
        }
    }
    // Written out here rather than by the dispatcher after the handler, so
    // that the kinds follow only counts that did reach the caller (no lock
    // is held: the module-code reads need none).
    NTSTATUS status = packet.StoreBytes(1, lines, sizeof lines, kDevInfoInputCount);
    if (NT_SUCCESS(status)) status = packet.CommitStores();
    if (NT_SUCCESS(status))
        for (unsigned slot = 0; slot < 2; ++slot)
            std::atomic_ref<uint32_t>(dev.m_DioModule[slot]).store(kinds[slot], std::memory_order_relaxed);
    return status;
}

}  // namespace

// ---- The six primitives.

uint8_t QedrixDevice::ReadReg8(uint64_t address) const {
    if (m_UseMemory) return READ_REGISTER_UCHAR(RegisterOf<UCHAR>(address));
    return static_cast<uint8_t>(READ_PORT_ULONG(reinterpret_cast<PULONG>(PortOf(address))));
}

uint16_t QedrixDevice::ReadReg16(uint64_t address) const {
    if (m_UseMemory) return READ_REGISTER_USHORT(RegisterOf<USHORT>(address));
    return static_cast<uint16_t>(READ_PORT_ULONG(reinterpret_cast<PULONG>(PortOf(address))));
}

uint32_t QedrixDevice::ReadReg32(uint64_t address) const {
    if (m_UseMemory) return READ_REGISTER_ULONG(RegisterOf<ULONG>(address));
    return READ_PORT_ULONG(reinterpret_cast<PULONG>(PortOf(address)));
}

void QedrixDevice::ReadRegBuffer16(uint64_t address, uint16_t* buffer, uint32_t count) const {
    if (m_UseMemory) {
        READ_REGISTER_BUFFER_USHORT(RegisterOf<USHORT>(address), buffer, count);
        return;
    }
    // 32-bit port cycles, as ReadReg16 makes them, narrowed in pieces.
    ULONG words[256];
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min<uint32_t>(count - done, sizeof words / sizeof words[0]);
        READ_PORT_BUFFER_ULONG(reinterpret_cast<PULONG>(PortOf(address)), words, n);
        for (uint32_t i = 0; i < n; ++i) buffer[done + i] = static_cast<uint16_t>(words[i]);
        done += n;
    }
}

void QedrixDevice::WriteReg8(uint64_t address, uint8_t value) const {
    if (m_UseMemory) {
        WRITE_REGISTER_UCHAR(RegisterOf<UCHAR>(address), value);
        KeMemoryBarrier();
        return;
    }
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(PortOf(address)), value);
}

void QedrixDevice::WriteReg16(uint64_t address, uint16_t value) const {
    if (m_UseMemory) {
        WRITE_REGISTER_USHORT(RegisterOf<USHORT>(address), value);
        KeMemoryBarrier();
        return;
    }
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(PortOf(address)), value);
}

void QedrixDevice::WriteReg32(uint64_t address, uint32_t value) const {
    if (m_UseMemory) {
        WriteMemory32(address, value);
        return;
    }
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(PortOf(address)), value);
}

const CommandEntry kRegisterCommands[] = {
    {qeda::kCmdGetDeviceId, &GetDeviceId, {Arg::Out16}},
    {qeda::kCmdNop, &Nop, {}},
    {qeda::kCmdNop30, &Nop, {}},
    {qeda::kCmdGetResources, &GetResources, {Arg::Out32, Arg::Ref, Arg::Value, Arg::Ref, Arg::Value}},
    {qeda::kCmdWritePortDw, &WritePortDw, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdReadPortDw, &ReadPortDw, {Arg::Value, Arg::Value, Arg::Out32}},
    {qeda::kCmdWriteMemDw, &WriteMemDw, {Arg::Value, Arg::Value, Arg::Value}},
    {qeda::kCmdReadMemDw, &ReadMemDw, {Arg::Value, Arg::Value, Arg::Out32}},
    {qeda::kCmdCountDioModules, &CountDioModules, {Arg::Ref}},
    {0, nullptr, {}},
};
