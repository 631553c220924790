// A simulated computer with qedrix installed for the driver-core tests, and
// the request helpers they share: commands sent the way the library sends
// them (a 100-byte packet of 8-byte slots on the one control code) with the
// request's own status and byte count, and caller memory of every kind a
// bad address can be.
#pragma once

#include <boards/board.h>
#include <boards/board_factory.h>
#include <boards/pci_bus.h>
#include <boards/virtual_clock.h>
#include <kernel/services.h>
#include <kernel/services_io.h>
#include <kernel/sim.h>
#include <kernel/sim_io.h>
#include <qeda/protocol.h>
#include <qedrix.h>
#include <rig.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coretest {

inline const std::string kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qedrix";
inline const std::string kParametersKey = kServiceKey + "\\Parameters";

// Put in a result variable before a command; a command that stores nothing
// leaves it there.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

inline uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline boards::BoardConfig Model(uint16_t model) {
    boards::BoardConfig config;
    config.model = model;
    return config;
}
inline boards::BoardConfig Model(uint16_t model, boards::AccessMode access) {
    boards::BoardConfig config = Model(model);
    config.access = access;
    return config;
}

struct Reply {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// The boards in slot order in a rig, with qedrix serving both families.
class Machine {
public:
    struct Options {
        // "BreakOnEntry" under the driver's Parameters key; unset: no value.
        std::optional<uint32_t> breakOnEntry;
        // Boards only: the test installs the driver itself.
        bool install = true;
    };

    explicit Machine(const std::vector<boards::BoardConfig>& configs) : Machine(configs, Options{}) {}
    Machine(const std::vector<boards::BoardConfig>& configs, const Options& options)
        : m_Rig(std::make_unique<rig::Rig>(Prepare(configs, options), RigOptionsFor(options))) {}
    // A leak or rule violation found while the rig shuts down stops the
    // test binary, as any bugcheck does.
    ~Machine() {
        m_Rig.reset();
        sim::RegistryDeleteKey(kServiceKey);
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // What the rig installs by default, installed by hand.
    static NTSTATUS Install() {
        const std::optional<rig::DriverRegistration> qedrix = rig::DefaultDriver();
        EXPECT_TRUE(qedrix.has_value());
        EXPECT_EQ(qedrix->entry, &QedrixDriverEntry);
        return sim::io::InstallDriver({qedrix->serviceName, qedrix->entry, qedrix->match, qedrix->poolTags});
    }

    boards::Board& Board(size_t slot) { return *m_Rig->BoardAt(slot); }
    // The model faults the test provoked on purpose (raw access to offsets
    // the board does not decode), as (window, offset) pairs; taking them
    // keeps the rig from failing the test.
    std::vector<std::pair<unsigned, uint32_t>> TakeModelFaults() {
        std::vector<std::pair<unsigned, uint32_t>> at;
        for (const boards::ModelFault& fault : m_Rig->ExpectModelFaults()) at.emplace_back(fault.window, fault.offset);
        return at;
    }
    boards::PciBus& Bus() { return *m_Rig->Bus(); }
    // The driver's record of the board in a slot.
    static QedrixDevice& Device(size_t slot) {
        QedrixDevice* device = KPnpDevice::FromDeviceObject<QedrixDevice>(sim::io::FunctionDevice(slot));
        EXPECT_NE(device, nullptr) << "slot " << slot;
        return *device;
    }

    static std::string InterfacePath(size_t slot) {
        std::vector<NtDeviceInterface> list;
        EXPECT_EQ(NtQueryDeviceInterfaces(&kQedrixInterfaceClass, false, &list), STATUS_SUCCESS);
        for (const NtDeviceInterface& i : list)
            if (i.slot == slot) return i.path;
        ADD_FAILURE() << "no enabled interface for slot " << slot;
        return {};
    }

    static HANDLE Open(size_t slot) {
        HANDLE handle = CreateFileA(InterfacePath(slot).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE);
        return handle;
    }

private:
    // Runs before the rig boots: the registry as the driver will find it.
    static const std::vector<boards::BoardConfig>& Prepare(const std::vector<boards::BoardConfig>& configs,
                                                           const Options& options) {
        sim::ClearDebugOutput();
        sim::ResetBreakpointCount();
        sim::RegistryDeleteKey(kServiceKey);
        if (options.breakOnEntry) sim::RegistrySetDword(kParametersKey, "BreakOnEntry", *options.breakOnEntry);
        return configs;
    }
    static rig::RigOptions RigOptionsFor(const Options& options) {
        rig::RigOptions rigOptions;
        if (!options.install) rigOptions.driver = rig::DriverRegistration{};
        return rigOptions;
    }

    std::unique_ptr<rig::Rig> m_Rig;
};

// A packet as the library builds it: slot 0 the code, slot k argument k.
struct Packet {
    uint8_t bytes[qeda::kPacketBytes] = {};
    Packet(int32_t code, const std::vector<uint64_t>& args) {
        const uint64_t slot0 = static_cast<uint32_t>(code);
        std::memcpy(bytes, &slot0, sizeof slot0);
        size_t slot = 1;
        for (uint64_t arg : args) std::memcpy(bytes + 8 * slot++, &arg, sizeof arg);
    }
};

// One request on the handle, with the status the driver completed it with.
inline Reply SendRaw(HANDLE handle, ULONG code, void* input, ULONG inputBytes, void* output, ULONG outputBytes) {
    IO_STATUS_BLOCK iosb{};
    iosb.Information = 0xDEAD;
    Reply reply;
    reply.status = NtDeviceIoControlFile(handle, &iosb, code, input, inputBytes, output, outputBytes);
    reply.information = iosb.Information;
    return reply;
}
inline Reply Send(HANDLE handle, int32_t command, const std::vector<uint64_t>& args,
                  ULONG length = qeda::kPacketBytes) {
    Packet packet(command, args);
    uint8_t out[qeda::kPacketBytes] = {};
    Reply reply = SendRaw(handle, qeda::kIoctlCommand, packet.bytes, length, out, sizeof out);
    // The driver never answers in the output buffer.
    EXPECT_EQ(reply.information, 0u) << "command " << command;
    for (uint8_t b : out) EXPECT_EQ(b, 0) << "command " << command << " wrote the output buffer";
    return reply;
}

// One page of caller memory with a fixed protection. Freed pages are the
// unmapped case.
class Page {
public:
    explicit Page(int protection = PROT_READ | PROT_WRITE) {
        void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        m_Bytes = static_cast<uint8_t*>(p);
        std::memset(m_Bytes, 0xA5, kBytes);
        if (protection != (PROT_READ | PROT_WRITE)) mprotect(m_Bytes, kBytes, protection);
    }
    ~Page() {
        if (m_Bytes != nullptr) munmap(m_Bytes, kBytes);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;

    uint8_t* Bytes() const { return m_Bytes; }
    uint64_t Address(size_t offset = 0) const { return Addr(m_Bytes + offset); }
    // True while no byte has changed since the page was made.
    bool Untouched() const {
        for (size_t i = 0; i < kBytes; ++i)
            if (m_Bytes[i] != 0xA5) return false;
        return true;
    }
    // Unmaps the page; its address stays for requests to fail on.
    uint64_t Unmap() {
        const uint64_t address = Addr(m_Bytes);
        munmap(m_Bytes, kBytes);
        m_Bytes = nullptr;
        return address;
    }

    static constexpr size_t kBytes = 4096;

private:
    uint8_t* m_Bytes = nullptr;
};

// Trace lines of the driver's channel that contain `text`.
inline size_t TraceCount(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : sim::DebugLines())
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace coretest

namespace coretest {

// A device handle that closes itself.
class Handle {
public:
    explicit Handle(size_t slot) : m_Handle(Machine::Open(slot)) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    operator HANDLE() const { return m_Handle; }
    void Close() {
        if (m_Handle != INVALID_HANDLE_VALUE && m_Handle != nullptr) CloseHandle(m_Handle);
        m_Handle = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE m_Handle;
};

}  // namespace coretest
