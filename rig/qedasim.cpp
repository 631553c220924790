// The control interface of the physical side: virtual time, inputs, outputs
// and model faults of the machine running in this process.
#include <qedasim.h>

#include "rig.h"

#include <boards/digital_io.h>
#include <boards/signal_sources.h>
#include <kernel/sim_io.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kNsPerSecond = 1e9;

// The running machine: a test's rig, else the default machine (booted now
// if the process has one to boot).
rig::Rig* Machine() {
    // Booting can fail and leave no machine, so the second Current() may still be null and callers
    // must test for it.
    if (rig::Rig* current = rig::Rig::Current()) return current;
    sim::io::EnsureMachine();
    return rig::Rig::Current();
}

boards::Board* BoardAt(int32_t slot) {
    rig::Rig* machine = Machine();
    // A negative slot is refused before the cast, which would turn it into a huge index.
    if (machine == nullptr || slot < 0) return nullptr;
    return machine->BoardAt(static_cast<size_t>(slot));
}

const boards::AnalogOutputLine* OutputLine(int32_t slot, int32_t channel) {
    boards::Board* board = BoardAt(slot);
    if (board == nullptr || channel < 0) return nullptr;
    return board->Signals().AnalogOutput(static_cast<unsigned>(channel));
}

}  // namespace

extern "C" {

uint64_t QedaSim_NowNs(void) {
    rig::Rig* machine = Machine();
    // A machine without a bus reads as time 0, the same answer as no machine.
    return machine != nullptr && machine->Bus() != nullptr ? machine->Clock().NowNs() : 0;
}

int32_t QedaSim_AdvanceNs(uint64_t ns) {
    rig::Rig* machine = Machine();
    // Only a stepped clock can be moved by hand; a paced one makes the call fail with -1 and
    // leaves time alone.
    if (machine == nullptr || machine->Bus() == nullptr || machine->Clock().Paced()) return -1;
    machine->StepBy(ns);
    return 0;
}

int32_t QedaSim_SetAnalogInput(int32_t slot, int32_t channel, double volts) {
    boards::Board* board = BoardAt(slot);
    // The sign test comes before the unsigned comparison with the model's channel count. NaN and
    // infinite voltages are refused too.
    if (board == nullptr || channel < 0 || !std::isfinite(volts) ||
        static_cast<unsigned>(channel) >= boards::SignalChannelsOf(board->Model()).analogInputs) {
        return -1;
    }
    board->Signals().SetAnalogInput(static_cast<unsigned>(channel),
                                    boards::MakeAnalogSource(boards::source::Constant{volts}));
    return 0;
}

double QedaSim_GetAnalogOutput(int32_t slot, int32_t channel) {
    const boards::AnalogOutputLine* line = OutputLine(slot, channel);
    // NaN marks the failure because any finite number, 0 and -1 included, could be a real output
    // voltage.
    if (line == nullptr) return std::numeric_limits<double>::quiet_NaN();
    return line->VoltsAt(Machine()->Clock().NowNs());
}

// Returns -1 for a line that does not exist, the number of changes so far when there is nowhere to
// store them, else the number of entries written, oldest first.
int32_t QedaSim_OutputHistory(int32_t slot, int32_t channel, double* seconds, double* volts,
                              int32_t capacity) {
    const boards::AnalogOutputLine* line = OutputLine(slot, channel);
    if (line == nullptr) return -1;
    // Only the newest `capacity` changes are kept while the line is walked,
    // so a long history of fast playback costs no more than the caller's
    // arrays.
    const bool store = seconds != nullptr && volts != nullptr && capacity > 0;
    const size_t keep = store ? static_cast<size_t>(capacity) : 0;
    std::vector<std::pair<uint64_t, double>> newest(keep);
    uint64_t total = 0;
    line->ForEachChange(0, Machine()->Clock().NowNs(), [&](uint64_t t, double v) {
        // A ring: with keep = 3 and five changes 0 to 4, change 3 overwrites slot 0 and change 4
        // slot 1. Afterwards first = 5 - 3 = 2, so slots 2, 0, 1 are read and give changes 2, 3, 4
        // in time order.
        if (keep != 0) newest[total % keep] = {t, v};
        ++total;
    });
    const auto reported = static_cast<int32_t>(std::min<uint64_t>(total, std::numeric_limits<int32_t>::max()));
    if (!store) return reported;
    const auto count = static_cast<int32_t>(std::min<uint64_t>(total, keep));
    const uint64_t first = total - static_cast<uint64_t>(count);
    for (int32_t k = 0; k < count; ++k) {
        const auto& change = newest[(first + static_cast<uint64_t>(k)) % keep];
        seconds[k] = static_cast<double>(change.first) / kNsPerSecond;
        volts[k] = change.second;
    }
    return count;
}

int32_t QedaSim_SetInputLine(int32_t slot, int32_t line, int32_t level) {
    boards::Board* board = BoardAt(slot);
    if (board == nullptr || line < 0 || (level != 0 && level != 1)) return -1;
    // The input count is asked of the board's own digital part, so lines added by fitted modules
    // are included.
    const auto* dio = board->FindPart<boards::DigitalIo>();
    if (dio == nullptr || static_cast<unsigned>(line) >= dio->InputCount()) return -1;
    board->Signals().SetLogicInput(boards::LogicInput::Digital, static_cast<unsigned>(line),
                                   boards::ConstantLevel(level == 1));
    return 0;
}

int32_t QedaSim_GetOutputLine(int32_t slot, int32_t line) {
    boards::Board* board = BoardAt(slot);
    if (board == nullptr || line < 0) return -1;
    const int level = board->Signals().DigitalOutput(static_cast<unsigned>(line));
    // A negative answer means no such line and becomes -1; any other non-zero level is reported as
    // 1.
    return level < 0 ? -1 : (level != 0 ? 1 : 0);
}

// The result is the number of faults, not the length of the text, and it may exceed the number of
// lines written. A null text or size 0 just asks for the count.
int32_t QedaSim_ModelFaults(char* text, size_t size) {
    rig::Rig* machine = Machine();
    if (machine == nullptr) {
        if (text != nullptr && size > 0) text[0] = '\0';
        return 0;
    }
    std::string lines;
    for (const boards::ModelFault& fault : machine->ModelFaults()) {
        lines += fault.Line();
        lines += '\n';
    }
    // Boards keep the first faults in full and count the rest.
    size_t count = 0;
    for (size_t slot = 0; machine->Bus() != nullptr && slot < machine->Bus()->SlotCount(); ++slot) {
        if (const boards::Board* board = machine->BoardAt(slot)) count += board->ModelFaultCount();
    }
    if (text != nullptr && size > 0) {
        // One byte is held back for the terminator, so a short buffer gets a cut but terminated
        // text.
        const size_t n = std::min(lines.size(), size - 1);
        std::memcpy(text, lines.data(), n);
        text[n] = '\0';
    }
    return static_cast<int32_t>(std::min<size_t>(count, std::numeric_limits<int32_t>::max()));
}

}  // extern "C"
