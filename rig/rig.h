// The simulated computer: boards in the slots of a PCI bus, the kernel
// booted on it, the PnP manager enumerating the slots and a driver installed
// for the boards it serves.
//
// Tests build one Rig per fixture (one at a time per process: there is one
// kernel); an application that uses the Win32 layer without a rig gets the
// default machine from qedamachine, booted lazily on first use.
//
//   rig::Rig rig({{.model = 0xB101}, {.model = 0xC401}});
//   rig.Clock().StepBy(1'000'000);
//   PDEVICE_OBJECT fdo = rig.FunctionDevice(0);
//   ...
//   rig.Shutdown();  // or the destructor: removal and unload leak checks
#pragma once

#include <boards/board_factory.h>
#include <boards/pci_bus.h>
#include <boards/virtual_clock.h>
#include <kernel/hardware.h>
#include <kernel/sim.h>
#include <kernel/sim_io.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rig {

// A driver the rig can install: its DriverEntry, service name, the boards
// it serves and the pool tags its unload is checked for.
struct DriverRegistration {
    PDRIVER_INITIALIZE entry = nullptr;
    std::string serviceName;
    sim::io::BoardMatch match;  // null: every board
    std::vector<ULONG> poolTags;
};

// The driver every Rig installs unless its options name another: whatever
// SetDefaultDriver registered last, else qedrix for both board families
// when it is part of the build, else none.
void SetDefaultDriver(const DriverRegistration& driver);
void SetDefaultDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName);
std::optional<DriverRegistration> DefaultDriver();

// The bugcheck rule of a rig shut down with model faults left.
inline constexpr const char* kModelFaultRule = "BOARD_MODEL_FAULT";

struct RigOptions {
    // Unset: DefaultDriver(). Set with a null entry: no driver at all.
    std::optional<DriverRegistration> driver;
    sim::BootOptions boot;
    // Slots of the bus the rig builds (at least as many as boards).
    size_t slots = boards::PciBus::kDefaultSlots;
};

class Rig {
public:
    // Builds a bus with a virtual clock, puts the boards in slots 0, 1, ...
    // and boots (kernel, PnP manager, driver). Throws std::runtime_error
    // when a board cannot be placed; bugchecks when a kernel already runs.
    explicit Rig(const std::vector<boards::BoardConfig>& boards, const RigOptions& options = {});
    // Boots on a bus the caller built and keeps alive longer than the rig.
    explicit Rig(boards::PciBus& bus, const RigOptions& options = {});
    // Any other bus (no board or clock access through the rig).
    explicit Rig(hw::Bus& bus, const RigOptions& options = {});
    // Shutdown().
    ~Rig() noexcept(false);
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Removes the devices, unloads the driver and shuts the kernel down, with
    // every leak check on the way (a violation bugchecks: it aborts, or
    // throws under a sim::BugCheckTrap). Idempotent.
    void Shutdown();
    bool Running() const { return m_Running; }

    // The rig that is running now, or null.
    static Rig* Current();

    // The machine.
    hw::Bus& HwBus() { return *m_HwBus; }
    // Null when the rig was given a plain hw::Bus.
    boards::PciBus* Bus() { return m_PciBus; }
    // Bugcheck (sim::rule::kKernelState) when the rig has no virtual clock.
    boards::VirtualClock& Clock();
    boards::Board* BoardAt(size_t slot);
    const std::string& ServiceName() const { return m_ServiceName; }

    // Devices as the PnP manager sees them.
    sim::io::DeviceInfo Device(size_t slot) const { return sim::io::GetDeviceInfo(slot); }
    PDEVICE_OBJECT PhysicalDevice(size_t slot) const { return sim::io::PhysicalDevice(slot); }
    PDEVICE_OBJECT FunctionDevice(size_t slot) const { return sim::io::FunctionDevice(slot); }
    PDRIVER_OBJECT Driver() const;

    // Model faults: bus cycles a board's register map does not take. A rig
    // that shuts down with faults left bugchecks (kModelFaultRule) listing
    // them; a test that provokes faults on purpose takes them here, which
    // also clears them. Every board of the bus, in slot order.
    std::vector<boards::ModelFault> ExpectModelFaults();
    std::vector<boards::ModelFault> ModelFaults() const;

    // Time. Stepping fires the board events that fall due; Settle also
    // waits until the interrupt and DPC threads have nothing left to do.
    void StepBy(uint64_t ns);
    bool StepToNextDeadline();
    bool Settle();

    // PnP and power, forwarded to the PnP manager.
    NTSTATUS StartDevice(size_t slot) { return sim::io::StartDevice(slot); }
    NTSTATUS StopDevice(size_t slot) { return sim::io::StopDevice(slot); }
    NTSTATUS RemoveDevice(size_t slot) { return sim::io::RemoveDevice(slot); }
    NTSTATUS SurpriseRemoveDevice(size_t slot) { return sim::io::SurpriseRemoveDevice(slot); }
    NTSTATUS SendPnp(size_t slot, UCHAR minor) { return sim::io::SendPnp(slot, minor); }
    NTSTATUS Sleep(SYSTEM_POWER_STATE state) { return sim::io::SleepSystem(state); }
    NTSTATUS Wake() { return sim::io::WakeSystem(); }

private:
    void Boot(const RigOptions& options);
    void CheckModelFaults();

    std::unique_ptr<boards::VirtualClock> m_OwnClock;
    std::unique_ptr<boards::PciBus> m_OwnBus;
    hw::Bus* m_HwBus = nullptr;
    boards::PciBus* m_PciBus = nullptr;
    std::string m_ServiceName;
    bool m_Running = false;
};

// The interim default boards until a rack file names them: one board of
// each family (the first model of each in boards::KnownModels()).
std::vector<boards::BoardConfig> OneBoardPerFamily();

// How the default machine's clock moves: paced with the wall clock (virtual
// seconds per wall second `speed`), or stepped (only busy waits, the
// driver's delays and QedaSim_AdvanceNs move it).
struct MachineOptions {
    bool paced = true;
    double speed = 1.0;
};

// The process-wide machine of applications (qedamachine boots it through
// the machine provider). Booting again while it runs does nothing.
void BootDefaultMachine(const std::vector<boards::BoardConfig>& boards);
void BootDefaultMachine(const std::vector<boards::BoardConfig>& boards, const MachineOptions& options);
Rig* DefaultMachine();
// Shuts it down (also done at process exit); reports failures on standard
// error instead of throwing.
void ShutdownDefaultMachine();

}  // namespace rig
