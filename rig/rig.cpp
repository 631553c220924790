// The simulated computer: builds the bus, boots the kernel and the PnP
// manager, installs the driver; and the process-wide default machine.

#include "rig.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#if QEDA_RIG_HAS_QEDRIX
#include <qedrix.h>
#endif

namespace rig {
namespace {

// Takes the simulated computer up and down in a fixed order and keeps one instance for the whole
// process. The constructors end in Boot, which starts the kernel, publishes the rig in g_Current,
// then starts PnP and installs the driver. Shutdown stops PnP before the kernel and ends with the
// model fault check, which bugchecks on faults that ExpectModelFaults has not cleared. The default
// driver and the default machine are process-wide state, guarded by a lock each.
std::atomic<Rig*> g_Current{nullptr};

struct Defaults {
    std::mutex lock;
    std::optional<DriverRegistration> driver;
};
Defaults& GetDefaults() {
    static auto* defaults = new Defaults;  // never destroyed: read by the exit hook
    return *defaults;
}

struct DefaultMachineState {
    std::mutex lock;
    std::unique_ptr<Rig> rig;
    bool exitHookInstalled = false;
    bool exiting = false;  // the exit hook ran: no machine boots again
};
DefaultMachineState& DefaultState() {
    // Never destroyed: the exit hook may run after static destructors.
    static auto* state = new DefaultMachineState;
    return *state;
}

}  // namespace

void SetDefaultDriver(const DriverRegistration& driver) {
    Defaults& defaults = GetDefaults();
    std::lock_guard<std::mutex> guard(defaults.lock);
    defaults.driver = driver;
}

void SetDefaultDriver(PDRIVER_INITIALIZE entry, const std::string& serviceName) {
    SetDefaultDriver(DriverRegistration{entry, serviceName, nullptr, {}});
}

std::optional<DriverRegistration> DefaultDriver() {
    Defaults& defaults = GetDefaults();
    {
        std::lock_guard<std::mutex> guard(defaults.lock);
        // A registered driver wins even when its entry is null; Boot then installs nothing instead
        // of falling back to qedrix.
        if (defaults.driver) return defaults.driver;
    }
#if QEDA_RIG_HAS_QEDRIX
    std::initializer_list<uint8_t> families = {kQedrixFamilies[0], kQedrixFamilies[1]};
    static_assert(sizeof kQedrixFamilies == 2, "qedrix serves two families");
    return DriverRegistration{QedrixDriverEntry, kQedrixServiceName, sim::io::MatchSubsystemFamilies(families),
                              {kQedrixPoolTag}};
#else
    return std::nullopt;
#endif
}

// The clock member is declared before the bus, so it exists when the bus takes it and is destroyed
// after it. The slot count grows to fit the boards: options.slots of 2 with three boards gives 3.
Rig::Rig(const std::vector<boards::BoardConfig>& boards, const RigOptions& options)
    : m_OwnClock(std::make_unique<boards::VirtualClock>()),
      m_OwnBus(std::make_unique<boards::PciBus>(*m_OwnClock, std::max(options.slots, boards.size()))) {
    // Sources that name another board find it through the directory, filled
    // once every board is in its slot.
    auto directory = std::make_shared<boards::BoardDirectory>();
    for (const boards::BoardConfig& config : boards) {
        m_OwnBus->Insert(boards::MakeBoard(config, *m_OwnClock, directory));
    }
    for (size_t slot = 0; slot < boards.size(); ++slot) {
        directory->Set(static_cast<unsigned>(slot), m_OwnBus->BoardAt(slot));
    }
    m_HwBus = m_OwnBus.get();
    m_PciBus = m_OwnBus.get();
    Boot(options);
}

Rig::Rig(boards::PciBus& bus, const RigOptions& options) : m_HwBus(&bus), m_PciBus(&bus) { Boot(options); }

// m_PciBus stays null: no settle hook is set, BoardAt gives null, Clock bugchecks and no model
// faults are collected.
Rig::Rig(hw::Bus& bus, const RigOptions& options) : m_HwBus(&bus) { Boot(options); }

// A destructor is noexcept by default, and a bugcheck thrown from Shutdown under a trap would then
// end the process.
Rig::~Rig() noexcept(false) { Shutdown(); }

void Rig::Boot(const RigOptions& options) {
    std::optional<DriverRegistration> driver = options.driver ? options.driver : DefaultDriver();
    // Outside the try block: if this throws, m_Running is still false and Shutdown would do
    // nothing.
    sim::Kernel::Boot(*m_HwBus, options.boot);
    m_Running = true;
    g_Current.store(this);
    // Interrupts on time: the clock lets the interrupt routines and DPCs due
    // at an instant run before it moves past that instant.
    if (m_PciBus != nullptr) m_PciBus->Clock().SetSettleHook([] { sim::Kernel::ServeInterrupts(); });
    try {
        sim::io::StartPnp();
        if (driver && driver->entry != nullptr) {
            m_ServiceName = driver->serviceName;
            NTSTATUS status = sim::io::InstallDriver(
                {driver->serviceName, driver->entry, driver->match, driver->poolTags});
            if (!NT_SUCCESS(status)) {
                char text[96];
                std::snprintf(text, sizeof text, "installing %s failed with 0x%08X", driver->serviceName.c_str(),
                              static_cast<unsigned>(status));
                throw std::runtime_error(text);
            }
        }
    } catch (...) {
        // The destructor does not run for a rig whose constructor throws, so the started kernel
        // and PnP manager are taken down here. This needs m_Running to be true already, or
        // Shutdown would return at once.
        try {
            Shutdown();
        } catch (...) {
            // The boot failure is the one to report.
        }
        throw;
    }
}

void Rig::Shutdown() {
    if (!m_Running) return;
    // Cleared before the work, so the destructor does not repeat a Shutdown that threw halfway.
    m_Running = false;
    // The hook calls into the kernel, and a caller's bus and clock outlive the rig.
    if (m_PciBus != nullptr) m_PciBus->Clock().SetSettleHook(nullptr);
    // Holds the first exception, so the kernel is still shut down when StopPnp throws.
    std::exception_ptr failure;
    try {
        sim::io::StopPnp();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        sim::Kernel::Shutdown();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    Rig* self = this;
    g_Current.compare_exchange_strong(self, nullptr);
    // An earlier failure is reported in place of the model faults, which then stay on the boards.
    if (failure) std::rethrow_exception(failure);
    CheckModelFaults();
}

// A bus cycle a board's register map does not take is a driver (or model)
// error just like a leak: the rig ends with a bugcheck listing them.
void Rig::CheckModelFaults() {
    size_t count = 0;
    std::string lines;
    if (m_PciBus != nullptr) {
        for (size_t slot = 0; slot < m_PciBus->SlotCount(); ++slot) {
            const boards::Board* board = m_PciBus->BoardAt(slot);
            if (board == nullptr) continue;
            count += board->ModelFaultCount();
            for (const boards::ModelFault& fault : board->ModelFaults()) lines += "\n  " + fault.Line();
        }
    }
    if (count == 0) return;
    // Clears the faults before the bugcheck; on a bus the caller keeps, the next rig would
    // otherwise report them again.
    ExpectModelFaults();
    sim::BugCheck(kModelFaultRule, std::to_string(count) + " model fault(s) not expected by the test:" + lines);
}

Rig* Rig::Current() { return g_Current.load(); }

boards::VirtualClock& Rig::Clock() {
    if (m_PciBus == nullptr) sim::BugCheck(sim::rule::kKernelState, "rig::Rig::Clock on a rig without a board bus");
    return m_PciBus->Clock();
}

boards::Board* Rig::BoardAt(size_t slot) { return m_PciBus != nullptr ? m_PciBus->BoardAt(slot) : nullptr; }

std::vector<boards::ModelFault> Rig::ModelFaults() const {
    std::vector<boards::ModelFault> faults;
    if (m_PciBus == nullptr) return faults;
    for (size_t slot = 0; slot < m_PciBus->SlotCount(); ++slot) {
        const boards::Board* board = m_PciBus->BoardAt(slot);
        if (board == nullptr) continue;
        std::vector<boards::ModelFault> more = board->ModelFaults();
        faults.insert(faults.end(), more.begin(), more.end());
    }
    return faults;
}

std::vector<boards::ModelFault> Rig::ExpectModelFaults() {
    std::vector<boards::ModelFault> faults = ModelFaults();
    if (m_PciBus == nullptr) return faults;
    for (size_t slot = 0; slot < m_PciBus->SlotCount(); ++slot) {
        if (boards::Board* board = m_PciBus->BoardAt(slot)) board->ClearModelFaults();
    }
    return faults;
}

PDRIVER_OBJECT Rig::Driver() const {
    return m_ServiceName.empty() ? nullptr : sim::io::LoadedDriver(m_ServiceName);
}

void Rig::StepBy(uint64_t ns) { Clock().StepBy(ns); }

bool Rig::StepToNextDeadline() { return Clock().StepToNextDeadline(); }

bool Rig::Settle() { return sim::Kernel::Quiesce(); }

std::vector<boards::BoardConfig> OneBoardPerFamily() {
    std::vector<boards::BoardConfig> boards;
    for (uint8_t family : {0xB, 0xC}) {
        for (uint16_t model : boards::KnownModels()) {
            // The top hex digit is the family: 0xB101 >> 12 is 0xB. The break keeps the first
            // match, and a family without a known model adds no board.
            if ((model >> 12) != family) continue;
            boards::BoardConfig config;
            config.model = model;
            boards.push_back(config);
            break;
        }
    }
    return boards;
}

namespace {

// A thread that is still running when the process exits must not boot a
// new machine behind the shutdown: its opens find no boards.
void ShutdownAtExit() {
    {
        DefaultMachineState& state = DefaultState();
        std::lock_guard<std::mutex> guard(state.lock);
        state.exiting = true;
    }
    ShutdownDefaultMachine();
}

}  // namespace

void BootDefaultMachine(const std::vector<boards::BoardConfig>& boards) { BootDefaultMachine(boards, {}); }

void BootDefaultMachine(const std::vector<boards::BoardConfig>& boards, const MachineOptions& options) {
    DefaultMachineState& state = DefaultState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.exiting || (state.rig != nullptr && state.rig->Running())) return;
    state.rig = std::make_unique<Rig>(boards);
    // The register access log is for tests of the models and the driver;
    // on an application's machine nobody reads it, and it would fill to its
    // capacity on every board.
    for (size_t slot = 0; boards::Board* board = state.rig->BoardAt(slot); ++slot) board->EnableAccessLog(false);
    if (options.paced) state.rig->Clock().StartPacing(options.speed);
    if (!state.exitHookInstalled) {
        // The state the shutdown uses is never destroyed, so the order of
        // this hook among the static destructors does not matter.
        state.exitHookInstalled = true;
        std::atexit(ShutdownAtExit);
    }
}

Rig* DefaultMachine() {
    DefaultMachineState& state = DefaultState();
    std::lock_guard<std::mutex> guard(state.lock);
    // The caller does not own the rig, and the pointer is no longer valid after
    // ShutdownDefaultMachine. Null before the first boot.
    return state.rig.get();
}

void ShutdownDefaultMachine() {
    DefaultMachineState& state = DefaultState();
    std::unique_ptr<Rig> rig;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Taken out under the lock but shut down outside it, so other threads see no machine
        // instead of waiting, and a second shutdown finds nothing to do.
        rig = std::move(state.rig);
    }
    if (rig == nullptr) return;
    // An application's machine reports its model faults instead of failing.
    for (const boards::ModelFault& fault : rig->ExpectModelFaults())
        std::fprintf(stderr, "qeda machine: model fault: %s\n", fault.Line().c_str());
    try {
        if (rig->Bus() != nullptr) rig->Clock().StopPacing();
        // The faults printed above are already cleared, so the check inside Shutdown sees only
        // those raised since.
        rig->Shutdown();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qeda: machine shutdown: %s\n", e.what());
    }
}

}  // namespace rig
