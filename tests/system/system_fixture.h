// What the system tests share: a simulated computer with qedrix serving
// the boards of a test, a board loaded through the library for the length
// of a scope, and a log of every command packet that reached a driver.
//
// The tests act through the exported functions only; the machine side
// (boards, rig, the I/O manager's observer) is used to set up boards and to
// see what arrived.
#pragma once

#include <boards/board.h>
#include <boards/board_factory.h>
#include <boards/digital_io.h>
#include <kernel/io.h>
#include <kernel/sim_io.h>
#include <qeda/protocol.h>
#include <qedalib.h>
#include <rack.h>
#include <rig.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace systest {

inline QEDA_HANDLE NoBoard() { return reinterpret_cast<QEDA_HANDLE>(intptr_t{-1}); }

// A rack from rack-file text, as an application's machine would read it.
inline std::vector<boards::BoardConfig> Rack(const std::string& text) { return rig::ParseRack(text, "test rack"); }

inline boards::BoardConfig Board(uint16_t model) {
    boards::BoardConfig config;
    config.model = model;
    return config;
}

// A board loaded for the length of a scope (unloaded even when the test
// fails half-way, so the machine shuts down clean).
class Loaded {
public:
    Loaded(uint16_t deviceId, int32_t instance = 0) : m_Handle(QEDA_LoadDevice(deviceId, instance)) {}
    ~Loaded() { Unload(); }
    void Unload() {
        if (m_Handle != NoBoard()) QEDA_UnloadDevice(m_Handle);
        m_Handle = NoBoard();
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    QEDA_HANDLE Get() const { return m_Handle; }
    bool Valid() const { return m_Handle != NoBoard(); }

private:
    QEDA_HANDLE m_Handle;
};

// Whether this run's rack (QEDA_RACK) chose a 32-bit system, which only
// the 32-bit build can have: its tests run once on each system.
inline bool OnThirtyTwoBitSystem() {
    return sizeof(void*) == 4 && rig::RackDocumentFromEnvironment().machine.System() == rig::MachineSystem::X86;
}

// The slot width the machine's driver reads: 8 bytes on a 64-bit system
// (also from the 32-bit build under WOW64), 4 on a 32-bit system.
inline size_t SlotBytes() { return OnThirtyTwoBitSystem() ? 4 : 8; }

// One device-control request as its driver received it.
struct Request {
    uint32_t ioControlCode = 0;
    uint32_t inputLength = 0;
    uint32_t outputLength = 0;
    std::array<uint8_t, qeda::kPacketBytes> packet{};

    int32_t Command() const { return static_cast<int32_t>(Slot(0)); }
    // Slot k at the driver's width (a 4-byte slot zero-extended).
    uint64_t Slot(size_t k) const {
        uint64_t v = 0;
        std::memcpy(&v, packet.data() + SlotBytes() * k, SlotBytes());
        return v;
    }
};

// Every device-control request sent while it exists, in order.
class RequestLog {
public:
    RequestLog()
        : m_Observer([this](PDEVICE_OBJECT, PIRP irp) {
              PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
              if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return;
              Request r;
              r.ioControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
              r.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
              r.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
              if (irp->AssociatedIrp.SystemBuffer != nullptr)
                  std::memcpy(r.packet.data(), irp->AssociatedIrp.SystemBuffer,
                              std::min<size_t>(r.inputLength, r.packet.size()));
              std::lock_guard lock(m_Lock);
              m_Requests.push_back(r);
          }) {}

    std::vector<Request> Take() {
        std::lock_guard lock(m_Lock);
        return std::exchange(m_Requests, {});
    }
    std::vector<int32_t> TakeCommands() {
        std::vector<int32_t> codes;
        for (const Request& r : Take()) codes.push_back(r.Command());
        return codes;
    }

private:
    std::mutex m_Lock;
    std::vector<Request> m_Requests;
    sim::io::ScopedIrpObserver m_Observer;  // last: gone before the log
};

// An address of this process as it must arrive: whole, and in a 64-bit
// build above 4 GiB (where a 64-bit process keeps its stack), so a cut-down
// address shows; in the 32-bit build a wide slot's high half must be 0.
inline bool IsFullAddress(uint64_t slot) {
    if constexpr (sizeof(void*) == 8) {
        return slot > 0xFFFFFFFFull;
    } else {
        return slot != 0 && slot <= 0xFFFFFFFFull;
    }
}

}  // namespace systest
