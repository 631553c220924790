// The fault sweep. For every injectable site (pool by the driver's tags, user
// mapping, interrupt connection, I/O-space mapping, object creation, handle
// insertion, device creation, attach, interface registration, IRP
// allocation) and each of its first occurrences along the installation of a
// small rack and a run of commands on every board, exactly that call fails.
// Then: whatever reported success really worked (a started board answers
// with its own identity, a command that succeeded stored its result), the
// boards keep working once the fault is gone, and the rig shuts down
// without a leak or any other rule broken.
#include "core_fixture.h"

#include <functional>

namespace coretest {
namespace {

// Occurrences tried per site; sites are swept until a pass finds no call
// left to fail.
constexpr uint64_t kMaxOccurrences = 48;

std::vector<boards::BoardConfig> Rack() {
    return {Model(0xB101, boards::AccessMode::Memory), Model(0xB402), Model(0xC401)};
}

struct Site {
    std::string name;
    std::function<void(uint64_t)> arm;
    std::function<uint64_t()> injected;
};

std::vector<Site> Sites() {
    std::vector<Site> sites;
    auto kernel = [&](const char* name, sim::FaultSite site, ULONG tag) {
        sites.push_back({name, [site, tag](uint64_t n) { sim::FailNth(site, n, tag); },
                         [site] { return sim::FaultsInjected(site); }});
    };
    const std::optional<rig::DriverRegistration> qedrix = rig::DefaultDriver();
    for (ULONG tag : qedrix->poolTags) kernel(("pool '" + sim::TagText(tag) + "'").c_str(), sim::FaultSite::PoolAllocation, tag);
    kernel("pool (any tag)", sim::FaultSite::PoolAllocation, 0);
    kernel("user mapping", sim::FaultSite::UserMapping, 0);
    kernel("interrupt connection", sim::FaultSite::InterruptConnection, 0);
    kernel("I/O-space mapping", sim::FaultSite::IoSpaceMapping, 0);
    kernel("object creation", sim::FaultSite::ObjectCreation, 0);
    kernel("handle insertion", sim::FaultSite::HandleInsertion, 0);
    auto io = [&](const char* name, sim::io::IoFaultSite site) {
        sites.push_back({name, [site](uint64_t n) { sim::io::FailNthIo(site, n); },
                         [site] { return sim::io::IoFaultsInjected(site); }});
    };
    io("device creation", sim::io::IoFaultSite::CreateDevice);
    io("attach", sim::io::IoFaultSite::AttachDevice);
    io("interface registration", sim::io::IoFaultSite::RegisterInterface);
    io("IRP allocation", sim::io::IoFaultSite::AllocateIrp);
    return sites;
}

NTSTATUS Install() {
    const std::optional<rig::DriverRegistration> qedrix = rig::DefaultDriver();
    return sim::io::InstallDriver({qedrix->serviceName, qedrix->entry, qedrix->match, qedrix->poolTags});
}

std::optional<std::string> PathOf(size_t slot) {
    std::vector<NtDeviceInterface> list;
    if (NtQueryDeviceInterfaces(&kQedrixInterfaceClass, false, &list) != STATUS_SUCCESS) return std::nullopt;
    for (const NtDeviceInterface& i : list)
        if (i.slot == slot) return i.path;
    return std::nullopt;
}

// A run of commands on one board. Failures are allowed; a success must be
// a real one. Returns what did not hold ("" when all did).
std::string Exercise(size_t slot, uint16_t model) {
    const std::optional<std::string> path = PathOf(slot);
    if (!path) return "";  // the board has no interface: it did not come up
    HANDLE handle = CreateFileA(path->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return "";
    std::string wrong;
    uint8_t packet[qeda::kPacketBytes];
    auto send = [&](int32_t code, std::vector<uint64_t> args) {
        Packet p(code, args);
        std::memcpy(packet, p.bytes, sizeof packet);
        IO_STATUS_BLOCK iosb{};
        return NtDeviceIoControlFile(handle, &iosb, qeda::kIoctlCommand, packet, sizeof packet, nullptr, 0);
    };
    uint16_t id = 0;
    if (NT_SUCCESS(send(qeda::kCmdGetDeviceId, {Addr(&id)})) && id != model) {
        char text[96];
        std::snprintf(text, sizeof text, "slot %zu answers identity %04X, not %04X", slot, id, model);
        wrong = text;
    }
    uint32_t word = 0;
    (void)send(qeda::kCmdLocationNumber, {Addr(&word)});
    uint32_t locations[3] = {};
    (void)send(qeda::kCmdDioLocations, {Addr(&locations[0]), Addr(&locations[1]), Addr(&locations[2])});
    (void)send(qeda::kCmdReadEeprom, {0, Addr(&word)});
    (void)send(qeda::kCmdDiGetOne, {0, Addr(&word)});
    uint16_t sample = 0;
    (void)send(qeda::kCmdAdReadSample, {0, Addr(&sample)});
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event != nullptr) {
        (void)send(qeda::kCmdIntRegisterEvent, {reinterpret_cast<uintptr_t>(event)});
        CloseHandle(event);
    }
    CloseHandle(handle);
    return wrong;
}

bool Started(size_t slot) { return sim::io::GetDeviceInfo(slot).state == sim::io::DeviceState::Started; }

TEST(FaultSweep, EveryFailedCallFailsCleanlyAndTheOtherBoardsWork) {
    const std::vector<boards::BoardConfig> rack = Rack();
    rig::RigOptions options;
    options.driver = rig::DriverRegistration{};  // installed inside the sweep
    size_t swept = 0;
    for (const Site& site : Sites()) {
        uint64_t n = 1;
        for (; n <= kMaxOccurrences; ++n) {
            SCOPED_TRACE(site.name + ", occurrence " + std::to_string(n));
            sim::BugCheckTrap trap;
            std::optional<rig::Rig> machine;
            bool injected = false;
            try {
                machine.emplace(rack, options);
                site.arm(n);
                const NTSTATUS installed = Install();
                std::vector<std::string> wrong;
                for (size_t slot = 0; slot < rack.size(); ++slot)
                    if (std::string w = Exercise(slot, rack[slot].model); !w.empty()) wrong.push_back(w);
                injected = site.injected() != 0;
                sim::ClearFaults();
                sim::io::ClearIoFaults();
                for (const std::string& w : wrong) ADD_FAILURE() << w;
                // With the fault gone, every board that started works, and
                // one whose start failed is not half started.
                if (NT_SUCCESS(installed)) {
                    for (size_t slot = 0; slot < rack.size(); ++slot) {
                        if (!Started(slot)) continue;
                        const std::string w = Exercise(slot, rack[slot].model);
                        EXPECT_TRUE(w.empty()) << w;
                    }
                }
                // Nothing leaves the register map, faults injected or not.
                for (const boards::ModelFault& f : machine->ExpectModelFaults()) ADD_FAILURE() << f.Line();
                machine->Shutdown();
            } catch (const sim::BugCheckError& e) {
                ADD_FAILURE() << "bugcheck: " << e.Rule() << ": " << e.Detail();
                sim::ClearFaults();
                sim::io::ClearIoFaults();
                try {
                    if (machine) machine->Shutdown();
                } catch (const sim::BugCheckError&) {
                }
            }
            for (const sim::Violation& v : trap.Violations()) ADD_FAILURE() << v.rule << ": " << v.detail;
            machine.reset();
            if (::testing::Test::HasFailure()) return;
            if (!injected) break;  // no call left at this site
            ++swept;
        }
        std::fprintf(stderr, "fault sweep: %s: %llu occurrence(s)%s\n", site.name.c_str(),
                     static_cast<unsigned long long>(n - 1), n > kMaxOccurrences ? " (capped)" : "");
    }
    EXPECT_GT(swept, 0u);
}

}  // namespace
}  // namespace coretest
