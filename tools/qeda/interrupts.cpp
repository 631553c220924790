// qeda int: wait for input interrupts of the modular digital board and
// print each delivery; qeda help-page: open an address through the
// library's help-page launcher.
//
//   int BOARD [--channels 0,3] [--mode rising] [--count N] [--within MS]
//   help-page URL [--maximize]
//
// The interrupts arrive as the library delivers them: on its interrupt
// thread, through a callback. Each delivery is one line with the virtual
// time it was made at and the interrupts the board had served by then
// (more served than delivered means some merged). On a stepped machine the
// tool moves virtual time from one board event to the next, so a delivery
// is stamped with the instant of its edge; on a paced one it waits.
#include "tool.h"

#include <qedasim.h>
#include <rig.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace qeda_tool {

namespace {

constexpr uint16_t kIntBoard = 0xB434;
constexpr uint32_t kMaxChannel = 15;
constexpr uint32_t kMaxCount = 1'000'000;
constexpr uint32_t kMaxWithinMs = 3'600'000;
constexpr int32_t kHandlerCall = 2;
constexpr uint64_t kNsPerMs = 1'000'000;
// How long a served interrupt may take to reach the callback (wall time).
constexpr auto kDeliveryWait = std::chrono::seconds(2);

const char* const kModeNames[] = {"both", "rising", "falling", "high", "low"};

struct Args {
    std::string board;
    std::string channels = "0";
    std::string mode = "rising";
    std::string count = "1";
    std::string within = "10000";
};

struct HelpArgs {
    std::string url;
    bool maximize = false;
};

std::vector<int32_t> ParseChannels(const std::string& text) {
    std::vector<int32_t> channels;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) channels.push_back(static_cast<int32_t>(ParseNumber(item, "channel", kMaxChannel)));
    if (channels.empty() || text.back() == ',') UsageError("--channels wants channel numbers 0-15 separated by commas");
    return channels;
}

int32_t ParseMode(const std::string& text) {
    for (int32_t mode = 0; mode < 5; ++mode)
        if (text == kModeNames[mode]) return mode;
    UsageError("--mode '" + text + "' is none of both, rising, falling, high, low");
}

// The deliveries of the interrupt thread: the virtual time of each.
class Deliveries {
public:
    static void Handler(int32_t) {
        const uint64_t now = QedaSim_NowNs();
        std::lock_guard lock(s_Lock);
        s_Times.push_back(now);
        s_Changed.notify_all();
    }
    // Waits (wall time) until more than `seen` deliveries came.
    static bool WaitBeyond(size_t seen) {
        std::unique_lock lock(s_Lock);
        return s_Changed.wait_for(lock, kDeliveryWait, [seen] { return s_Times.size() > seen; });
    }
    static void Reset() {
        std::lock_guard lock(s_Lock);
        s_Times.clear();
    }
    static std::vector<uint64_t> Times() {
        std::lock_guard lock(s_Lock);
        return s_Times;
    }

private:
    static inline std::mutex s_Lock;
    static inline std::condition_variable s_Changed;
    static inline std::vector<uint64_t> s_Times;
};

void PrintDelivery(size_t index, uint64_t ns, uint32_t served) {
    char text[96];
    std::snprintf(text, sizeof text, "%zu  %.6f s  served %u\n", index, static_cast<double>(ns) / 1e9, served);
    std::cout << text << std::flush;
}

void Int(Context& context, const Args& a) {
    const BoardName name = ParseBoardName(a.board);
    const std::vector<int32_t> channels = ParseChannels(a.channels);
    const int32_t mode = ParseMode(a.mode);
    const uint32_t count = ParseNumber(a.count, "count", kMaxCount);
    const uint64_t withinNs = uint64_t{ParseNumber(a.within, "within", kMaxWithinMs)} * kNsPerMs;
    if (count == 0) UsageError("--count must be at least 1");
    if (name.deviceId != kIntBoard) UsageError(name.Text() + " has no input interrupts (only B434 has)");
    context.Prepare();
    OpenBoard board(name);
    const QEDA_HANDLE h = board.Handle();

    for (int32_t ch = 0; ch <= static_cast<int32_t>(kMaxChannel); ++ch) QEDA_INT_SetIntChan(h, ch, 0, mode);
    for (int32_t ch : channels) QEDA_INT_SetIntChan(h, ch, 1, mode);
    Deliveries::Reset();
    QEDA_INT_SetHandler(h, kHandlerCall, reinterpret_cast<uintptr_t>(&Deliveries::Handler), 0, 0);
    const int32_t started = QEDA_INT_Start(h);
    if (started < 0) Fail("the interrupt service of " + name.Text() + " did not start: " + std::to_string(started));

    rig::Rig* machine = rig::DefaultMachine();
    const bool stepped = machine != nullptr && !machine->Clock().Paced();
    const uint64_t start = QedaSim_NowNs();
    size_t printed = 0;
    uint32_t served = 0;
    while (printed < count) {
        if (stepped) {
            // The next board event, if it comes in time; the routine and
            // the deferred routine have run once the machine settles.
            const std::optional<uint64_t> next = machine->Clock().NextDeadline();
            if (!next || *next > start + withinNs) break;
            machine->StepToNextDeadline();
            machine->Settle();
            const uint32_t now = QEDA_INT_ServedCount(h);
            if (now == served) continue;
            served = now;
            if (!Deliveries::WaitBeyond(printed)) break;
        } else {
            if (QedaSim_NowNs() > start + withinNs) break;
            if (!Deliveries::WaitBeyond(printed)) continue;
            served = QEDA_INT_ServedCount(h);
        }
        const std::vector<uint64_t> times = Deliveries::Times();
        for (; printed < times.size() && printed < count; ++printed) PrintDelivery(printed + 1, times[printed], served);
    }
    QEDA_INT_SetHandler(h, -1, 0, 0, 0);
    QEDA_INT_Stop(h);
    if (printed < count)
        Fail(std::to_string(printed) + " of " + std::to_string(count) + " deliveries within " + a.within + " ms");
}

void HelpPage(Context& context, const HelpArgs& a) {
    context.Prepare();
    const int result = QEDA_GotoURL(a.url.c_str(), a.maximize ? 1 : 0);
    // Above 32 the shell opened it; above 31 the HTML class's program was
    // started; anything else is the registry's or the start's error.
    if (result <= 31) Fail("could not open " + a.url + " (" + std::to_string(result) + ")");
    std::cout << "opened " << a.url << " (" << result << ")\n";
}

}  // namespace

void AddIntCommand(CLI::App& app, Context& context) {
    auto args = std::make_shared<Args>();
    auto* cmd = app.add_subcommand("int", "Wait for input interrupts of B434 and print each delivery");
    cmd->add_option("BOARD", args->board, "The board, e.g. B434 or B434:1")->required();
    cmd->add_option("--channels", args->channels, "Interrupt channels 0-15, e.g. 0,3 (default 0)")
        ->type_name("LIST");
    cmd->add_option("--mode", args->mode, "both, rising (default), falling, high or low")->type_name("MODE");
    cmd->add_option("--count", args->count, "Deliveries to wait for (default 1)")->type_name("N");
    cmd->add_option("--within", args->within, "Give up after MS milliseconds of board time (default 10000)")
        ->type_name("MS");
    cmd->callback([&context, args] { Int(context, *args); });

    auto help = std::make_shared<HelpArgs>();
    auto* page = app.add_subcommand("help-page", "Open an address with the library's help-page launcher");
    page->add_option("URL", help->url, "The address or document")->required();
    page->add_flag("--maximize", help->maximize, "Ask for a maximized window");
    page->callback([&context, help] { HelpPage(context, *help); });
}

}  // namespace qeda_tool
