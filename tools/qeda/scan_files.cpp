// qeda convert FILE.bin [FILE.txt] [--limit N]: a scan file to text through
// the library's conversion thread, with its progress on standard error and
// Ctrl-C cancelling it. qeda info FILE.bin (see info.cpp) prints a scan
// file's header.
#include "tool.h"

#include <qeda/scan_file_format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

// Reads the header of binary scan files and turns whole files into text or a picture. Conversion
// runs on a thread of the library, which the convert callback starts, polls and always joins
// through the cancel call, with a signal flag to end it early. Plotting is left to a child Python
// process whose exit status is passed on. The header printer uses neither: it reads a fixed-size
// block and checks the channel count before using it as an index.
extern char** environ;

namespace qeda_tool {

namespace {

namespace sf = qeda::scanfile;

std::atomic<int> g_Interrupted{0};

// Only sets the flag; the polling loop in the convert callback does the cancelling, since little
// else may be done inside a signal handler.
extern "C" void OnInterrupt(int) { g_Interrupted.store(1); }

// Takes a text field of at most width bytes. The search for the end stops there, so a field that
// fills its width without a NUL is still read correctly. The caller must keep offset + width
// inside the header.
std::string Field(const sf::Header& h, size_t offset, size_t width) {
    const char* text = reinterpret_cast<const char*>(h.data() + offset);
    return std::string(text, strnlen(text, width));
}

// Fine values are ten-thousandths of a volt, so 12500 prints as 1.25. Otherwise the number is
// whole volts and prints unchanged.
std::string Volts(int32_t value, bool fine) {
    std::ostringstream out;
    if (fine) {
        out << static_cast<double>(value) / 10000.0;
    } else {
        out << value;
    }
    return out.str();
}

std::string DefaultTextName(const std::string& binary) {
    const auto dot = binary.rfind('.');
    const auto slash = binary.rfind('/');
    // A dot counts only after the last slash. scan.bin becomes scan.txt, while run.1/scan has no
    // extension and becomes run.1/scan.txt.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? binary.substr(0, dot) : binary) + ".txt";
}

}  // namespace

// Judges by size alone: a readable file at least as long as the header passes, whatever it holds.
// PrintScanFileInfo does the stricter check.
bool LooksLikeScanFile(const std::string& argument) {
    std::ifstream in(argument, std::ios::binary);
    if (!in) {
        return false;
    }
    in.seekg(0, std::ios::end);
    return static_cast<size_t>(in.tellg()) >= sf::kHeaderBytes;
}

void PrintScanFileInfo(std::ostream& out, const std::string& path, bool json) {
    std::ifstream in(path, std::ios::binary);
    sf::Header h{};
    // A file shorter than the header fails the read as a whole, so no half-filled header is used.
    if (!in.read(reinterpret_cast<char*>(h.data()), static_cast<std::streamsize>(h.size()))) {
        Fail(path + ": not a scan file (shorter than its header)");
    }
    const auto channels = static_cast<int32_t>(sf::Word(h, sf::kChannelCountOffset));
    // The count comes from the file and drives the loops over the header's channel tables, so a
    // negative or oversized one must be refused here. Zero is accepted and gives an empty list.
    if (channels < 0 || static_cast<size_t>(channels) > sf::kMaxChannels) {
        Fail(path + ": not a scan file (" + std::to_string(channels) + " channels)");
    }
    // Each text field's width is the distance to the field that follows it.
    const std::string date = Field(h, sf::kDateOffset, sf::kTimeOffset - sf::kDateOffset);
    const std::string time = Field(h, sf::kTimeOffset, sf::kChannelCountOffset - sf::kTimeOffset);
    const auto digitLow = static_cast<int32_t>(sf::Word(h, sf::kDigitLowOffset));
    const auto digitHigh = static_cast<int32_t>(sf::Word(h, sf::kDigitHighOffset));
    const uint32_t scans = sf::Word(h, sf::kScanCountOffset);

    if (json) {
        out << "{\n  \"date\": \"" << date << "\",\n  \"time\": \"" << time << "\",\n  \"channels\": [";
        for (int32_t k = 0; k < channels; ++k) {
            // Table entries are 4 bytes each, so channel position 3 is read 12 bytes into each
            // table.
            const size_t at = 4 * static_cast<size_t>(k);
            const auto low = static_cast<int32_t>(sf::Word(h, sf::kVoltLowOffset + at));
            const auto high = static_cast<int32_t>(sf::Word(h, sf::kVoltHighOffset + at));
            // The upper limit alone picks the unit for both ends of the range. When it is above
            // the whole-volt limit, a low value of -50000 prints as -5.
            const bool fine = high > sf::kWholeVoltLimit;
            out << (k == 0 ? "\n" : ",\n") << "    {\"channel\": "
                << static_cast<int32_t>(sf::Word(h, sf::kChannelsOffset + at)) << ", \"low\": "
                << Volts(low, fine) << ", \"high\": " << Volts(high, fine) << "}";
        }
        // Without channels the bracket closes on the same line, giving an empty array.
        out << (channels > 0 ? "\n  ]" : "]") << ",\n  \"digits\": [" << digitLow << ", " << digitHigh
            << "],\n  \"scans\": " << scans << "\n}\n";
        return;
    }
    out << "date      " << date << "\n"
        << "time      " << time << "\n"
        << "digits    " << digitLow << " .. " << digitHigh << "\n"
        << "scans     " << scans << "\n"
        << "channels  " << channels << "\n";
    for (int32_t k = 0; k < channels; ++k) {
        const size_t at = 4 * static_cast<size_t>(k);
        const auto low = static_cast<int32_t>(sf::Word(h, sf::kVoltLowOffset + at));
        const auto high = static_cast<int32_t>(sf::Word(h, sf::kVoltHighOffset + at));
        const bool fine = high > sf::kWholeVoltLimit;
        out << "  CH" << static_cast<int32_t>(sf::Word(h, sf::kChannelsOffset + at)) << "  "
            << Volts(low, fine) << " .. " << Volts(high, fine) << " V\n";
    }
}

// Runs the Python package's plotter with an argument vector (no shell), the
// source tree's package first on the path.
int RunPlotter(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    std::string path = QEDA_PYTHON_DIR;
    // Copies the environment except PYTHONPATH, whose old value is appended behind the package
    // directory. With PYTHONPATH=/a the child sees the package directory, a colon and /a, so the
    // source tree's package is found first.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("PYTHONPATH=", 0) == 0) {
            path += ":" + entry.substr(11);
        } else {
            env.push_back(entry);
        }
    }
    env.push_back("PYTHONPATH=" + path);
    std::vector<std::string> argv{QEDA_PLOT_PYTHON, "-m", "qedalib.plot"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into the strings of argv, and the later ones into env, so neither
    // vector may change until the child is started. Both pointer lists must end with a null.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = 0;
    // Reports failure through its return value, where 0 is success, and looks the program up on
    // PATH.
    if (posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()) != 0) {
        Fail(std::string("cannot start ") + QEDA_PLOT_PYTHON + " for plotting");
    }
    int status = 0;
    // A signal can interrupt the wait, and then it has to be repeated or the child's status would
    // be missed.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status, so it counts as a plain failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
}

// Takes no Context because plotting never calls the library and needs no machine.
void AddPlotCommand(CLI::App& app) {
    struct Options {
        std::string file;
        std::string png;
        std::string size = "800x500";
        std::string rate;
    };
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand("plot", "Draw a scan file's channels against time into a PNG");
    command->add_option("FILE.bin", options->file, "The binary scan file")->required();
    command->add_option("--png", options->png, "The picture to write")->required()->type_name("FILE");
    command->add_option("--size", options->size, "Width x height in pixels (default 800x500)")
        ->type_name("WxH");
    command->add_option("--rate", options->rate, "Scan rate in Hz: the time axis in seconds")
        ->type_name("HZ");
    command->callback([options] {
        std::vector<std::string> args{options->file, "--png", options->png, "--size", options->size};
        // The rate is passed on as text; when it is left out the plotter gets no --rate at all.
        if (!options->rate.empty()) {
            args.insert(args.end(), {"--rate", options->rate});
        }
        // The plotter prints its own "qeda: " messages.
        if (const int rc = RunPlotter(args); rc != 0) {
            // The plotter's own status becomes the status of the command.
            throw Failure(rc, "plot failed");
        }
    });
}

void AddScanFileCommands(CLI::App& app, Context& context) {
    AddPlotCommand(app);

    struct Options {
        std::string binary;
        std::string text;
        uint32_t limit = 0;
        bool quiet = false;
    };
    auto options = std::make_shared<Options>();
    auto* command = app.add_subcommand("convert", "Convert a binary scan file to text (volts)");
    command->add_option("FILE.bin", options->binary, "The binary scan file")->required();
    command->add_option("FILE.txt", options->text, "The text file (default: FILE with .txt)");
    command->add_option("--limit", options->limit, "Convert at most N scans (0: all)")->type_name("N");
    command->add_flag("--quiet", options->quiet, "No progress on standard error");
    command->callback([&context, options] {
        // Must come before the first library call, because the rack has to be set before the
        // machine boots.
        context.Prepare();
        const std::string text = options->text.empty() ? DefaultTextName(options->binary) : options->text;
        // Remembered so that a file error left by an earlier command is not blamed on this
        // conversion.
        const int32_t before = QEDA_LastError();
        g_Interrupted.store(0);
        auto previous = std::signal(SIGINT, OnInterrupt);
        // The handler is put back before Fail throws, so Ctrl-C does not stay tied to a flag that
        // nobody reads.
        if (QEDA_US_FileConvert(options->binary.c_str(), text.c_str(), options->limit) == -1) {
            std::signal(SIGINT, previous);
            Fail("the conversion could not be started");
        }
        const bool bar = !options->quiet && isatty(STDERR_FILENO) != 0;
        bool cancelled = false;
        while (QEDA_US_CheckFileConvert() < 100.0f) {
            // Only leaves the loop; the cancel call below ends the thread on this path and on the
            // normal one. An interrupt is noticed at the next poll, about 50 ms later at most.
            if (g_Interrupted.load() != 0) {
                cancelled = true;
                break;
            }
            if (bar) {
                std::fprintf(stderr, "\rconverting %5.1f %%", static_cast<double>(QEDA_US_CheckFileConvert()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Waits for the thread in every case; after a finished conversion
        // it only confirms the end.
        QEDA_US_CancelFileConvert();
        std::signal(SIGINT, previous);
        if (bar) {
            // The longest progress text, at 100.0 %, is 18 characters, so 20 blanks wipe it.
            std::fprintf(stderr, "\r%-20s\r", "");
        }
        // Checked before the cancellation, so a file error is the one reported when both apply.
        if (QEDA_LastError() == QEDA_ERR_FILE && before != QEDA_ERR_FILE) {
            Fail("cannot convert " + options->binary + " to " + text);
        }
        if (cancelled) {
            Fail("conversion cancelled; " + text + " holds the scans converted so far");
        }
    });
}

}  // namespace qeda_tool
