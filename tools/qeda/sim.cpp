// qeda sim: the physical side of the machine, through its control interface.
//
//   sim now                                   virtual time since the machine booted
//   sim advance MS                            let MS milliseconds pass (stepped clock only)
//   sim input SLOT LINE 0|1                   hold a digital input line
//   sim analog SLOT CH VOLTS                  a constant voltage on an analog input
//   sim output SLOT CH [--history N]          an analog output's volts, or its last N changes
//   sim line SLOT LINE                        the level a digital output line drives
//   sim faults                                the register accesses the boards refused
//
// Boards are named by their slot, their 0-based position in the rack (as
// `qeda rack` numbers them). Every qeda command line boots a machine of its
// own, so these are most useful in a script (`qeda run`), between the
// commands whose effect they show or prepare.
#include "tool.h"

#include <qedasim.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace qeda_tool {

namespace {

constexpr uint32_t kMaxSlot = 255;
constexpr uint32_t kMaxChannel = 255;
constexpr uint32_t kMaxAdvanceMs = 3'600'000;  // an hour
constexpr uint32_t kMaxHistory = 1'000'000;
constexpr uint64_t kNsPerMs = 1'000'000;

struct Args {
    std::string slot;
    std::string channel;
    std::string value;
    std::string history;
};

int32_t Slot(const Args& a) { return static_cast<int32_t>(ParseNumber(a.slot, "slot", kMaxSlot)); }
int32_t Channel(const std::string& text, const char* what) {
    return static_cast<int32_t>(ParseNumber(text, what, kMaxChannel));
}

// Seconds with nanosecond digits, e.g. 0.012500000.
std::string Seconds(double seconds) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9f", seconds);
    return text;
}

std::string Volts(double volts) {
    char text[40];
    std::snprintf(text, sizeof text, "%.6f", volts);
    return text;
}

void Now(Context& context) {
    context.Prepare();
    const uint64_t ns = QedaSim_NowNs();
    std::cout << Seconds(static_cast<double>(ns) / 1e9) << " s (" << ns << " ns)\n";
}

void Advance(Context& context, const Args& a) {
    const uint32_t ms = ParseNumber(a.value, "milliseconds", kMaxAdvanceMs);
    context.Prepare();
    if (QedaSim_AdvanceNs(uint64_t{ms} * kNsPerMs) != 0) {
        Fail("the machine's clock is paced (it follows the wall clock); only a rack with "
             "[machine] clock = \"stepped\" is advanced");
    }
}

void Input(Context& context, const Args& a) {
    const int32_t slot = Slot(a);
    const int32_t line = Channel(a.channel, "line");
    const uint32_t level = ParseNumber(a.value, "level", 1);
    context.Prepare();
    if (QedaSim_SetInputLine(slot, line, static_cast<int32_t>(level)) != 0) {
        Fail("slot " + a.slot + " has no digital input line " + a.channel);
    }
}

void Analog(Context& context, const Args& a) {
    const int32_t slot = Slot(a);
    const int32_t channel = Channel(a.channel, "channel");
    const double volts = ParseReal(a.value, "volts");
    context.Prepare();
    if (QedaSim_SetAnalogInput(slot, channel, volts) != 0) {
        Fail("slot " + a.slot + " has no analog input " + a.channel);
    }
}

void Output(Context& context, const Args& a) {
    const int32_t slot = Slot(a);
    const int32_t channel = Channel(a.channel, "channel");
    const uint32_t history = a.history.empty() ? 0 : ParseNumber(a.history, "history", kMaxHistory);
    context.Prepare();
    const double now = QedaSim_GetAnalogOutput(slot, channel);
    if (std::isnan(now)) Fail("slot " + a.slot + " has no analog output " + a.channel);
    if (a.history.empty()) {
        std::cout << Volts(now) << " V\n";
        return;
    }
    // The newest `history` changes, oldest first: seconds since boot, volts.
    std::vector<double> seconds(history);
    std::vector<double> volts(history);
    const int32_t stored =
        QedaSim_OutputHistory(slot, channel, seconds.data(), volts.data(), static_cast<int32_t>(history));
    for (int32_t k = 0; k < stored && static_cast<uint32_t>(k) < history; ++k) {
        std::cout << Seconds(seconds[k]) << " s  " << Volts(volts[k]) << " V\n";
    }
}

void Line(Context& context, const Args& a) {
    const int32_t slot = Slot(a);
    const int32_t line = Channel(a.channel, "line");
    context.Prepare();
    const int32_t level = QedaSim_GetOutputLine(slot, line);
    if (level < 0) Fail("slot " + a.slot + " has no digital output line " + a.channel);
    std::cout << level << "\n";
}

void Faults(Context& context) {
    context.Prepare();
    const int32_t count = QedaSim_ModelFaults(nullptr, 0);
    if (count <= 0) {
        std::cout << "no model faults\n";
        return;
    }
    // Grows until the whole text fits.
    for (size_t size = 256 * static_cast<size_t>(count) + 1;; size *= 2) {
        std::string text(size, '\0');
        QedaSim_ModelFaults(text.data(), size);
        const size_t length = text.find('\0');
        if (length + 1 < size) {
            text.resize(length);
            std::cout << text << (text.empty() || text.back() == '\n' ? "" : "\n");
            return;
        }
    }
}

}  // namespace

void AddSimCommand(CLI::App& app, Context& context) {
    auto* sim = app.add_subcommand("sim", "The machine's physical side: virtual time, inputs, outputs, model faults");
    sim->require_subcommand(1);

    sim->add_subcommand("now", "Print virtual time since the machine booted")->callback([&context] { Now(context); });

    auto advance = std::make_shared<Args>();
    auto* adv = sim->add_subcommand("advance", "Let MS milliseconds of virtual time pass (stepped clock only)");
    adv->add_option("MS", advance->value, "Milliseconds")->required();
    adv->callback([&context, advance] { Advance(context, *advance); });

    auto input = std::make_shared<Args>();
    auto* in = sim->add_subcommand("input", "Hold a digital input line on or off");
    in->add_option("SLOT", input->slot, "The board's position in the rack, from 0")->required();
    in->add_option("LINE", input->channel, "Input line")->required();
    in->add_option("LEVEL", input->value, "1 on, 0 off (as an application reads it)")->required();
    in->callback([&context, input] { Input(context, *input); });

    auto analog = std::make_shared<Args>();
    auto* an = sim->add_subcommand("analog", "Put a constant voltage on an analog input");
    an->add_option("SLOT", analog->slot, "The board's position in the rack, from 0")->required();
    an->add_option("CH", analog->channel, "Analog input channel")->required();
    an->add_option("VOLTS", analog->value, "Volts")->required();
    an->callback([&context, analog] { Analog(context, *analog); });

    auto output = std::make_shared<Args>();
    auto* out = sim->add_subcommand("output", "Print the volts an analog output drives, or its recent changes");
    out->add_option("SLOT", output->slot, "The board's position in the rack, from 0")->required();
    out->add_option("CH", output->channel, "Analog output channel")->required();
    out->add_option("--history", output->history, "The last N changes instead: seconds since boot and volts")
        ->type_name("N");
    out->callback([&context, output] { Output(context, *output); });

    auto line = std::make_shared<Args>();
    auto* ln = sim->add_subcommand("line", "Print the level a digital output line drives (0 or 1)");
    ln->add_option("SLOT", line->slot, "The board's position in the rack, from 0")->required();
    ln->add_option("LINE", line->channel, "Output line")->required();
    ln->callback([&context, line] { Line(context, *line); });

    sim->add_subcommand("faults", "List the register accesses the boards' maps refused")->callback([&context] {
        Faults(context);
    });
}

}  // namespace qeda_tool
