// qeda scan: a continuous scan of a board's analog inputs to standard output.
//
//   scan BOARD -c 0,1,2 --rate HZ --scans N [--volts] [--block K]
//        [--format csv|binary] [--json] [--mode 1|2] [--ring R]
//
// Scans go to standard output as CSV rows (one scan a row, channels in list
// order) or as raw little-endian binary (int16 digits, or float32 volts);
// --json writes a one-line JSON header first. Standard error gets a
// progress line when it is a terminal, and at the end the rate the board
// was set to, the rate measured, and what was lost: scans the ring
// overwrote before they were read and samples the board had to drop. Any
// loss makes the exit status 1. Ctrl-C stops the scan cleanly.
#include "tool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

namespace qeda_tool {

namespace {

// Parses the scan options, starts the driver's scan into a ring of its own and moves the scans out
// until enough are written or Ctrl-C arrives. RunScan checks its arguments before it boots the
// machine and opens the board, then polls the ring, copies a block, checks that the driver did not
// overwrite it meanwhile and only then passes it to Writer. With --out, SaveToFile takes over that
// loop and the library writes the file. Both loops watch one flag set by the signal handler, and
// both read the loss counter before they stop the scan.
constexpr uint32_t kMaxChannel = 31;
// Channels 0 to 31 fill this when each is named once, so a longer list has to repeat a channel.
constexpr size_t kMaxChannels = 32;
constexpr uint32_t kMaxRate = 1'000'000;
// The default block is a twentieth of a second of scans, so at rates from 20 Hz up a 5 ms wait is
// at most about a tenth of the time one block takes.
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

struct Options {
    std::string board;
    std::string channels = "0";
    uint32_t rate = 1000;
    uint32_t scans = 1000;
    // 0 lets RunScan derive the value from the rate, as it also does for ring.
    uint32_t block = 0;
    uint32_t ring = 0;
    int mode = 1;
    bool volts = false;
    bool json = false;
    std::string format = "csv";
    // Empty means the data goes to standard output; otherwise the format, block and volts options
    // do not shape the data, since the library writes the file itself.
    std::string out;
};

// Atomic because the signal handler sets it while a scan loop reads it.
std::atomic<bool> g_Interrupted{false};

void StopOnInterrupt(int) { g_Interrupted = true; }

// Keeps the order given and any duplicates, so 0,0 yields two columns. An empty text gives no
// items and fails the size check, and an empty item, as in 0,,1, is refused by ParseNumber. A
// comma at the very end adds no item.
std::vector<int32_t> ParseChannels(const std::string& text) {
    std::vector<int32_t> list;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        list.push_back(static_cast<int32_t>(ParseNumber(item, "channel", kMaxChannel)));
    if (list.empty() || list.size() > kMaxChannels) UsageError("give 1 to 32 channels, e.g. -c 0,1,2");
    return list;
}

// Holds only the shape of the output. The values lie scan after scan, with the channels of one
// scan side by side in list order.
class Writer {
public:
    Writer(const Options& o, size_t channels) : m_Binary(o.format == "binary"), m_Volts(o.volts), m_Channels(channels) {}

    // Reads only the vector that matches m_Volts, and the other may be empty. The first rows *
    // m_Channels values must be valid; with 3 channels, row 2 and k = 1 is element 7.
    void Rows(const std::vector<int16_t>& digits, const std::vector<float>& volts, uint32_t rows) {
        const size_t n = rows * m_Channels;
        if (m_Binary) {
            if (m_Volts)
                std::cout.write(reinterpret_cast<const char*>(volts.data()), static_cast<std::streamsize>(n * sizeof(float)));
            else
                std::cout.write(reinterpret_cast<const char*>(digits.data()), static_cast<std::streamsize>(n * sizeof(int16_t)));
            return;
        }
        // Room enough for either format: six significant digits with sign and exponent, or an
        // int16 such as -32768.
        char line[32];
        for (uint32_t r = 0; r < rows; ++r) {
            for (size_t k = 0; k < m_Channels; ++k) {
                if (k != 0) std::cout.put(',');
                if (m_Volts)
                    std::snprintf(line, sizeof line, "%.6g", static_cast<double>(volts[r * m_Channels + k]));
                else
                    std::snprintf(line, sizeof line, "%d", digits[r * m_Channels + k]);
                std::cout << line;
            }
            std::cout.put('\n');
        }
    }

private:
    bool m_Binary;
    bool m_Volts;
    size_t m_Channels;
};

// Redraws one line by returning to its start. done must not exceed total, or the padding width
// turns negative and becomes a huge string size; SaveToFile clamps its count for this reason.
void Progress(uint32_t done, uint32_t total) {
    constexpr int kWidth = 40;
    // The product is taken in 64 bits, because 200,000,000 scans times 40 no longer fits in 32.
    // For example, 250 of 1000 fills 10 of the 40 places.
    const int filled = total == 0 ? kWidth : static_cast<int>(uint64_t{done} * kWidth / total);
    std::cerr << "\r[" << std::string(static_cast<size_t>(filled), '#') << std::string(static_cast<size_t>(kWidth - filled), ' ')
              << "] " << done << "/" << total << std::flush;
}

// --out: the library saves the scan into a binary scan file straight from
// the ring; every scan that arrived is kept, so the file may hold a few more
// than asked for.
void SaveToFile(const OpenBoard& board, const BoardName& name, const Options& o, int32_t set, bool progress) {
    // The scan is already running here and Fail throws, so the board has to be stopped first.
    if (QEDA_US_FileSaveFirst(board.Handle(), o.out.c_str(), 1) != 1) {
        QEDA_US_Stop(board.Handle(), 1);
        Fail("cannot create " + o.out);
    }
    uint32_t saved = 0;
    auto shown = std::chrono::steady_clock::now();
    while (saved < o.scans && !g_Interrupted) {
        const uint32_t added = QEDA_US_FileSaveNext(board.Handle());
        // One call can add many scans, which is how the total passes the request: 990 plus 50 ends
        // the loop at 1040.
        saved += added;
        // Sleeps only when nothing arrived, so a backlog is drained without pauses.
        if (added == 0) std::this_thread::sleep_for(kPoll);
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - shown >= kProgressEvery) {
            Progress(std::min(saved, o.scans), o.scans);
            shown = now;
        }
    }
    const uint32_t dropped = QEDA_US_Overruns(board.Handle());
    QEDA_US_Stop(board.Handle(), 1);
    QEDA_US_FileSaveStop();
    if (progress) {
        Progress(std::min(saved, o.scans), o.scans);
        std::cerr << "\n";
    }
    std::cerr << name.Text() << ": " << saved << " scans saved to " << o.out << "; rate set " << set << " Hz; "
              << dropped << " samples dropped by the board\n";
    // The summary is already printed, so a failed scan still reports its counts. Loss is reported
    // ahead of an interruption when both happened.
    if (dropped != 0) Fail("data was lost");
    if (g_Interrupted) Fail("interrupted");
}

void RunScan(Context& context, const Options& o) {
    // This and the checks down to the board name come before Prepare, so a usage error leaves the
    // machine unbooted.
    const std::vector<int32_t> list = ParseChannels(o.channels);
    if (o.rate == 0 || o.rate > kMaxRate) UsageError("--rate must be 1 to 1000000 Hz");
    if (o.scans == 0) UsageError("--scans must be at least 1");
    if (o.format != "csv" && o.format != "binary") UsageError("--format is csv or binary");
    const BoardName name = ParseBoardName(o.board);
    context.Prepare();
    OpenBoard board(name);
    const auto channels = list.size();
    // The ring holds a second of scans (at least 4 blocks) unless told.
    const uint32_t block = o.block != 0 ? o.block : std::max<uint32_t>(1, o.rate / 20);
    // At 1000 Hz the block is 50 and the ring 1000 scans. At 10 Hz the division gives 0, so the
    // block becomes 1 and the ring the minimum of 64.
    const uint32_t ring = o.ring != 0 ? o.ring : std::max({o.rate, 4 * block, 64u});

    // Written before the scan starts, so the rate in it is the one asked for; the rate the board
    // was set to is known only from the start call below.
    if (o.json) {
        std::cout << "{\"board\":\"" << name.Text() << "\",\"channels\":[";
        for (size_t k = 0; k < channels; ++k) std::cout << (k ? "," : "") << list[k];
        std::cout << "],\"rate\":" << o.rate << ",\"scans\":" << o.scans << ",\"format\":\"" << o.format
                  << "\",\"units\":\"" << (o.volts ? "volts" : "digits") << "\"}\n";
    }

    const int32_t set = QEDA_US_Start(board.Handle(), static_cast<int32_t>(channels), list.data(),
                                      static_cast<int32_t>(o.rate), ring, o.mode);
    if (set < 0) Fail("scan on " + name.Text() + " failed with driver status " + std::to_string(set));
    // Cleared because several scans may run in one process under a script.
    g_Interrupted = false;
    auto previous = std::signal(SIGINT, StopOnInterrupt);
    const bool progress = isatty(STDERR_FILENO) != 0;

    if (!o.out.empty()) {
        SaveToFile(board, name, o, set, progress);
        std::signal(SIGINT, previous);
        return;
    }

    Writer writer(o, channels);
    std::vector<int16_t> digits(static_cast<size_t>(ring) * channels);
    std::vector<float> volts(o.volts ? digits.size() : 0);
    // Scans are numbered from 1, and next is the first one not yet read.
    uint32_t next = 1;
    uint32_t written = 0;
    uint64_t overwritten = 0;
    const auto started = std::chrono::steady_clock::now();
    auto shown = started;
    while (written < o.scans && !g_Interrupted) {
        const uint32_t count = QEDA_US_CurCount(board.Handle());
        const uint32_t oldest = QEDA_US_OldestScan(board.Handle());
        // Scans that left the ring unread are counted and skipped. With next at 101 and oldest at
        // 151, 50 are lost. They do not count as written, so the scan runs on until the requested
        // number of rows is out.
        if (oldest > next) {
            overwritten += oldest - next;
            next = oldest;
        }
        // The last block may be short: 1000 scans in blocks of 300 end with one of 100.
        const uint32_t wanted = std::min(o.scans - written, block);
        // The block ends at scan next + wanted - 1, which must have arrived. With next 51 and
        // wanted 50, a count of 99 waits and 100 reads.
        if (count + 1 < next + wanted) {
            std::this_thread::sleep_for(kPoll);
            continue;
        }
        uint32_t got = 0;
        if (o.volts)
            got = QEDA_US_RetrvBlock(board.Handle(), next, static_cast<int32_t>(wanted), volts.data(), QEDA_US_VOLTS);
        else
            got = QEDA_US_RetrvBlock(board.Handle(), next, static_cast<int32_t>(wanted), digits.data(), QEDA_US_DIGITS);
        // Rows the driver overwrote while they were copied are not data.
        const uint32_t after = QEDA_US_OldestScan(board.Handle());
        // The copy is dropped whole and read again from the oldest scan that survived. With next
        // 101, got 50 and after 111, 10 scans are lost and reading resumes at 111. The loss is
        // capped at got, and the check at the top of the loop counts whatever lies beyond.
        if (after > next) {
            const uint32_t lost = std::min(after - next, got);
            overwritten += lost;
            next += lost;
            got -= lost;
            continue;
        }
        writer.Rows(digits, volts, got);
        next += got;
        written += got;
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - shown >= kProgressEvery) {
            Progress(written, o.scans);
            shown = now;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Counts every scan the board took, overwritten ones included, so the measured rate reflects
    // the board and not the speed of the output.
    const uint32_t total = QEDA_US_CurCount(board.Handle());
    const uint32_t dropped = QEDA_US_Overruns(board.Handle());
    QEDA_US_Stop(board.Handle(), 1);
    // Restored before the failures below can throw, so Ctrl-C acts as it did before the scan.
    std::signal(SIGINT, previous);
    std::cout.flush();
    if (progress) {
        Progress(written, o.scans);
        std::cerr << "\n";
    }
    std::cerr << name.Text() << ": " << written << " scans of " << channels << " channels; rate set " << set
              << " Hz, measured " << (seconds > 0 ? total / seconds : 0.0) << " Hz; " << overwritten
              << " scans overwritten, " << dropped << " samples dropped by the board\n";
    if (overwritten != 0 || dropped != 0) Fail("data was lost");
    if (g_Interrupted) Fail("interrupted");
}

}  // namespace

void AddScanCommand(CLI::App& app, Context& context) {
    // The parser keeps references to these fields and the callback reads them after this function
    // has returned, so the shared pointer in the callback keeps them alive. The context is held by
    // reference and must outlive the app.
    auto o = std::make_shared<Options>();
    auto* scan = app.add_subcommand("scan", "Continuous scan of analog inputs to standard output");
    scan->add_option("BOARD", o->board, "The board, e.g. B101, B101:1, 0xC101")->required();
    scan->add_option("-c,--channels", o->channels, "Channels in scan order, e.g. 0,1,2")->type_name("LIST");
    scan->add_option("--rate", o->rate, "Scans per second")->type_name("HZ");
    scan->add_option("--scans", o->scans, "Scans to write")->type_name("N");
    scan->add_option("--block", o->block, "Scans read and written at a time")->type_name("K");
    scan->add_option("--ring", o->ring, "Scans the ring holds (default: a second's worth)")->type_name("R");
    scan->add_option("--mode", o->mode, "1 burst pacing (default), 2 a pacer per sample")->check(CLI::Range(1, 2));
    scan->add_flag("--volts", o->volts, "Volts instead of digits");
    scan->add_option("--format", o->format, "csv (default) or binary")->type_name("FORMAT");
    scan->add_flag("--json", o->json, "A JSON header line before the data");
    scan->add_option("--out", o->out, "Save into a binary scan file instead (see qeda convert, qeda plot)")
        ->type_name("FILE.bin");
    scan->callback([&context, o] { RunScan(context, *o); });
}

}  // namespace qeda_tool
