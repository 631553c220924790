// Scan files: streaming a running scan into a binary file straight from the
// mapped ring, and converting such a file to text on a thread of its own.
//
// The save side keeps one process-wide file, meant to be driven from one
// thread. The conversion shares four values with the calling thread (scan
// limit, progress, cancel request, busy flag), each read and written whole.
// One conversion runs at a time: a second QEDA_US_FileConvert while one
// runs is not refused, and the two then share the progress and busy flag.
#include "scan_file.h"

#include "analog_units.h"
#include "errors.h"
#include "qedalib.h"
#include "text_format.h"
#include "transport.h"

#include <process.h>
#include <windows.h>

#include <qeda/protocol.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace qedalib {

namespace {

using qeda::Command;

constexpr const char* kConvertFailed = "Binary file to text file conversion failed :\n";
constexpr const char* kFileErrorTitle = "File I/O Error";
constexpr float kDone = 100.0f;
constexpr size_t kRingListEntries = 64;

// --- Save -----------------------------------------------------------------------

struct ScanGeometry {
    int32_t channels = 0;
    uint32_t bufScans = 0;
    bool operator==(const ScanGeometry&) const = default;
};

struct SaveState {
    FILE* file = nullptr;
    std::unique_ptr<ScanFileHeader> header;
    HANDLE board = nullptr;
    uint32_t saved = 0;
    ScanGeometry geometry;
};

std::atomic<SaveState*>& SaveSlot() {
    static std::atomic<SaveState*> slot{nullptr};  // trivially destructible
    return slot;
}

SaveState& Save() {
    // Made on first use and never destroyed: it outlives every exit handler.
    SaveState* state = SaveSlot().load(std::memory_order_acquire);
    if (state != nullptr) return *state;
    auto* made = new SaveState;
    if (SaveSlot().compare_exchange_strong(state, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *state;
}

void CloseWithoutHeader(SaveState& s) {
    if (s.file != nullptr) {
        std::fclose(s.file);
        s.file = nullptr;
    }
}

uint32_t ScanCount(HANDLE board) {
    return QueryResult<uint32_t>(board, Command::kCmdScanGetCount);
}

ScanGeometry Geometry(HANDLE board, int32_t* list) {
    ScanGeometry g;
    SendCommand(board, Command::kCmdScanGetConfig, &g.channels, list, &g.bufScans);
    return g;
}

void WriteSamples(FILE* file, const int16_t* from, size_t samples) {
    if (samples != 0) {
        std::fwrite(from, sizeof(int16_t), samples, file);
    }
}

void PutText(ScanFileHeader& header, size_t offset, const char* format, const std::tm& when) {
    char text[16] = {};
    std::strftime(text, sizeof text, format, &when);
    std::memcpy(header.data() + offset, text, std::strlen(text) + 1);
}

// --- Conversion -----------------------------------------------------------------

struct ConvertState {
    std::atomic<uint32_t> limit{0};
    std::atomic<float> progress{0.0f};
    std::atomic<int> cancel{0};
    std::atomic<int> busy{0};
};

ConvertState& Convert() {
    static ConvertState* state = new ConvertState;
    return *state;
}

struct ConvertJob {
    std::string binary;
    std::string text;
};

void FailConversion(const char* why) {
    const std::string message = std::string(kConvertFailed) + why;
    MessageBoxA(nullptr, message.c_str(), kFileErrorTitle, MB_OK);
    RecordError(qeda::kErrFile);
}

void Finish(ConvertState& c) {
    c.progress.store(kDone);
    c.busy.store(0);
}

// Converts what it can of the open files; returns false when the header is
// not one this library writes.
bool ConvertFiles(FILE* in, FILE* out, ConvertState& c) {
    ScanFileHeader header{};
    if (std::fread(header.data(), 1, header.size(), in) != header.size()) {
        return false;
    }
    const auto channels = static_cast<int32_t>(HeaderWord(header, kScanFileChannelCountOffset));
    if (channels < 0 || static_cast<size_t>(channels) > kScanFileMaxChannels) {
        return false;
    }
    const auto nCh = static_cast<size_t>(channels);
    const uint32_t stored = HeaderWord(header, kScanFileScanCountOffset);

    // The date and time texts are NUL-terminated within their fields.
    const std::string date(reinterpret_cast<const char*>(header.data() + kScanFileDateOffset),
                           strnlen(reinterpret_cast<const char*>(header.data() + kScanFileDateOffset),
                                   kScanFileTimeOffset - kScanFileDateOffset));
    const std::string time(reinterpret_cast<const char*>(header.data() + kScanFileTimeOffset),
                           strnlen(reinterpret_cast<const char*>(header.data() + kScanFileTimeOffset),
                                   kScanFileChannelCountOffset - kScanFileTimeOffset));
    std::fprintf(out, "Date : %s,   Time : %s\n", date.c_str(), time.c_str());
    for (size_t k = 0; k < nCh; ++k) {
        std::fprintf(out, "   CH%2d ",
                     static_cast<int32_t>(HeaderWord(header, kScanFileChannelsOffset + 4 * k)));
    }
    std::fputs("\n", out);

    std::vector<AdRange> ranges(nCh);
    for (size_t k = 0; k < nCh; ++k) {
        ranges[k].digitLow = static_cast<int32_t>(HeaderWord(header, kScanFileDigitLowOffset));
        ranges[k].digitHigh = static_cast<int32_t>(HeaderWord(header, kScanFileDigitHighOffset));
        ranges[k].voltLow = static_cast<int32_t>(HeaderWord(header, kScanFileVoltLowOffset + 4 * k));
        ranges[k].voltHigh = static_cast<int32_t>(HeaderWord(header, kScanFileVoltHighOffset + 4 * k));
    }

    // Whole scans only: a file cut inside a scan ends at its last whole one.
    std::vector<uint8_t> scan(2 * nCh);
    std::vector<char> line(nCh * kMaxVoltsFieldBytes + 2);
    uint32_t lines = 0;
    while (nCh != 0 && std::fread(scan.data(), 1, scan.size(), in) == scan.size()) {
        char* p = line.data();
        for (size_t k = 0; k < nCh; ++k) {
            const auto sample = static_cast<int16_t>(scan[2 * k] | (scan[2 * k + 1] << 8));
            p = FormatVolts3(p, AdDigitToVolts(sample, ranges[k]));
        }
        *p++ = '\n';
        std::fwrite(line.data(), 1, static_cast<size_t>(p - line.data()), out);
        ++lines;

        const uint32_t limit = c.limit.load();
        const uint32_t of = limit != 0 ? limit : stored;
        // With nothing to measure against the progress stays 0 until the end.
        if (of != 0) {
            c.progress.store(static_cast<float>(lines) * 100.0f / static_cast<float>(of));
        }
        if ((limit != 0 && lines >= limit) || c.cancel.load() != 0) {
            break;
        }
    }
    return true;
}

void ConversionThread(void* argument) {
    std::unique_ptr<ConvertJob> job(static_cast<ConvertJob*>(argument));
    ConvertState& c = Convert();
    FILE* in = std::fopen(job->binary.c_str(), "rb");
    if (in == nullptr) {
        FailConversion("Can't open binary file!");
        Finish(c);
        return;
    }
    FILE* out = std::fopen(job->text.c_str(), "w");
    if (out == nullptr) {
        FailConversion("Can't open text file!");
        std::fclose(in);
        Finish(c);
        return;
    }
    // Large buffers: the text is written in big blocks.
    std::vector<char> inBuffer(1 << 16);
    std::vector<char> outBuffer(1 << 18);
    std::setvbuf(in, inBuffer.data(), _IOFBF, inBuffer.size());
    std::setvbuf(out, outBuffer.data(), _IOFBF, outBuffer.size());
    const bool ok = ConvertFiles(in, out, c);
    std::fclose(out);
    std::fclose(in);
    if (!ok) {
        FailConversion("Bad binary file header!");
    }
    Finish(c);
}

}  // namespace

void CloseScanFileAtDetach() {
    // A library that never saved a scan has nothing to close (and an unload
    // must not leave a state behind that nothing points to any more).
    SaveState* s = SaveSlot().load(std::memory_order_acquire);
    if (s == nullptr) return;
    CloseWithoutHeader(*s);
    s->header.reset();
}

}  // namespace qedalib

using namespace qedalib;

extern "C" QEDA_EXPORT int QEDA_CALL QEDA_US_FileSaveFirst(QEDA_HANDLE board, const char* fileName,
                                                           int32_t fromFirstScan) {
    SaveState& s = Save();
    s.header.reset(new (std::nothrow) ScanFileHeader{});
    if (!s.header) {
        RecordError(qeda::kErrMemory);
        return 0;
    }
    s.saved = fromFirstScan != 0 ? 0 : ScanCount(board);
    PutHeaderWord(*s.header, kScanFileScanCountOffset, 0);

    CloseWithoutHeader(s);
    s.file = fileName != nullptr ? std::fopen(fileName, "w+b") : nullptr;
    if (s.file == nullptr) {
        s.header.reset();
        RecordError(qeda::kErrFile);
        return 0;
    }
    s.board = board;

    int32_t list[kRingListEntries] = {};
    s.geometry = Geometry(board, list);
    const size_t listed = s.geometry.channels < 0 ? 0
                          : static_cast<size_t>(s.geometry.channels) < kScanFileMaxChannels
                              ? static_cast<size_t>(s.geometry.channels)
                              : kScanFileMaxChannels;
    ScanFileHeader& h = *s.header;
    PutHeaderWord(h, kScanFileChannelCountOffset, static_cast<uint32_t>(s.geometry.channels));
    for (size_t k = 0; k < listed; ++k) {
        PutHeaderWord(h, kScanFileChannelsOffset + 4 * k, static_cast<uint32_t>(list[k]));
        const AdRange range = QueryAdRange(board, list[k]);
        PutHeaderWord(h, kScanFileDigitLowOffset, static_cast<uint32_t>(range.digitLow));
        PutHeaderWord(h, kScanFileDigitHighOffset, static_cast<uint32_t>(range.digitHigh));
        PutHeaderWord(h, kScanFileVoltLowOffset + 4 * k, static_cast<uint32_t>(range.voltLow));
        PutHeaderWord(h, kScanFileVoltHighOffset + 4 * k, static_cast<uint32_t>(range.voltHigh));
    }

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    PutText(h, kScanFileDateOffset, "%m/%d/%y", local);
    PutText(h, kScanFileTimeOffset, "%H:%M:%S", local);

    std::fseek(s.file, static_cast<long>(kScanFileHeaderBytes), SEEK_SET);
    return 1;
}

extern "C" QEDA_EXPORT uint32_t QEDA_CALL QEDA_US_FileSaveNext(QEDA_HANDLE board) {
    SaveState& s = Save();
    if (s.file == nullptr || !s.header) {
        return 0;
    }
    const auto address = QueryResult<uint64_t>(board, qeda::Command::kCmdScanGetBuffer);
    const uint32_t count = ScanCount(board);
    // No ring, or a ring of another shape than the file was begun with:
    // nothing more can be appended in order.
    if (address == 0 || !(Geometry(board, nullptr) == s.geometry) || s.geometry.bufScans == 0 ||
        s.geometry.channels <= 0) {
        return 0;
    }
    uint32_t fresh = count - s.saved;
    if (fresh == 0) {
        return 0;
    }
    const uint32_t rows = s.geometry.bufScans;
    if (fresh > rows) {
        // Fallen more than a ring behind: the oldest row still held is scan
        // count - rows + 1, and the file goes on from there, in order.
        s.saved = count - rows;
        fresh = rows;
    }
    const auto nCh = static_cast<size_t>(s.geometry.channels);
    const auto* ring = reinterpret_cast<const int16_t*>(static_cast<uintptr_t>(address));
    const size_t total = static_cast<size_t>(rows) * nCh;
    const size_t off = static_cast<size_t>(s.saved % rows) * nCh;
    const size_t want = static_cast<size_t>(fresh) * nCh;
    if (off + want < total) {
        WriteSamples(s.file, ring + off, want);
    } else {
        WriteSamples(s.file, ring + off, total - off);
        WriteSamples(s.file, ring, want - (total - off));
    }
    s.saved = count;
    PutHeaderWord(*s.header, kScanFileScanCountOffset,
                  HeaderWord(*s.header, kScanFileScanCountOffset) + fresh);
    return fresh;
}

extern "C" QEDA_EXPORT int QEDA_CALL QEDA_US_FileSaveStop(void) {
    SaveState& s = Save();
    if (s.file == nullptr || !s.header) {
        return 0;
    }
    std::fseek(s.file, 0, SEEK_SET);
    std::fwrite(s.header->data(), 1, s.header->size(), s.file);
    std::fclose(s.file);
    s.file = nullptr;
    s.header.reset();
    return 1;
}

extern "C" QEDA_EXPORT intptr_t QEDA_CALL QEDA_US_FileConvert(const char* binaryFile, const char* textFile,
                                                              uint32_t scanLimit) {
    ConvertState& c = Convert();
    // The names are copied: the caller's texts may be gone before the thread
    // opens the files.
    auto job = std::make_unique<ConvertJob>();
    job->binary = binaryFile != nullptr ? binaryFile : "";
    job->text = textFile != nullptr ? textFile : "";
    c.limit.store(scanLimit);
    c.progress.store(0.0f);
    c.cancel.store(0);
    // Busy from the start, so a cancel right after this call waits for the
    // thread rather than returning before it has begun.
    c.busy.store(1);
    const uintptr_t thread = _beginthread(&ConversionThread, 0, job.get());
    if (thread == static_cast<uintptr_t>(-1)) {
        Finish(c);
        return -1;
    }
    job.release();
    return static_cast<intptr_t>(thread);
}

extern "C" QEDA_EXPORT float QEDA_CALL QEDA_US_CheckFileConvert(void) { return Convert().progress.load(); }

extern "C" QEDA_EXPORT void QEDA_CALL QEDA_US_CancelFileConvert(void) {
    ConvertState& c = Convert();
    c.cancel.store(1);
    while (c.busy.load() != 0) {
        Sleep(1);
    }
}
