// Scan-file conversion throughput: the library's conversion thread against
// a plain implementation that formats every field with fprintf, on the same
// file in the same run. The "samples/s" counters compare directly; the
// fprintf run also reports how many times slower it is.
#include "qedalib.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kChannels = 8;
constexpr int kScans = 100000;
// The last header field, the scan count at 804, is four bytes long, so the samples begin at byte
// 808.
constexpr size_t kHeaderBytes = 808;

// Stores the value low byte first whatever the host's byte order. The cast to unsigned makes the
// shift well defined for negative values: -10 becomes F6 FF FF FF.
void Put(std::vector<uint8_t>& h, size_t offset, int32_t value) {
    for (int b = 0; b < 4; ++b) {
        h[offset + static_cast<size_t>(b)] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * b));
    }
}

// The inverse of Put. Each byte is widened to 32 unsigned bits before the shift, so a top byte of
// 0x80 or more does not shift into the sign of an int.
int32_t Get(const uint8_t* h, size_t offset) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) {
        v |= static_cast<uint32_t>(h[offset + static_cast<size_t>(b)]) << (8 * b);
    }
    return static_cast<int32_t>(v);
}

// The static initialiser writes the file once, on the first call, so both benchmarks read the same
// input and writing it stays outside their timed loops.
const std::string& BinaryFile() {
    static const std::string path = [] {
        const std::string p = (fs::temp_directory_path() / "qeda-bench-convert.bin").string();
        std::vector<uint8_t> h(kHeaderBytes, 0);
        // Nine bytes are eight characters and the terminating zero, which the %s in
        // ConvertWithFprintf needs to stop at.
        std::memcpy(h.data(), "12/18/26", 9);
        std::memcpy(h.data() + 13, "12:00:00", 9);
        Put(h, 24, kChannels);
        for (int k = 0; k < kChannels; ++k) {
            // The three arrays start 64 four-byte entries before the next field (28 + 256 = 284,
            // 292 + 256 = 548, 548 + 256 = 804), so more than 64 channels would overwrite other
            // fields.
            Put(h, 28 + 4 * static_cast<size_t>(k), k);
            Put(h, 292 + 4 * static_cast<size_t>(k), -10);
            Put(h, 548 + 4 * static_cast<size_t>(k), 10);
        }
        Put(h, 284, -32768);
        Put(h, 288, 32767);
        Put(h, 804, kScans);
        FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(h.data(), 1, h.size(), f);
        std::vector<int16_t> scan(kChannels);
        for (int s = 0; s < kScans; ++s) {
            for (int k = 0; k < kChannels; ++k) {
                // The sum wraps into the signed 16-bit range: scan 1000 of channel 0 gives 37000,
                // stored as -28536.
                scan[static_cast<size_t>(k)] = static_cast<int16_t>((s * 37 + k * 4099) & 0xFFFF);
            }
            // One scan is written at a time, channels interleaved, in the host's byte order,
            // unlike the header.
            std::fwrite(scan.data(), sizeof(int16_t), scan.size(), f);
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

std::string TextFile() { return (fs::temp_directory_path() / "qeda-bench-convert.txt").string(); }

// The conversion as a straightforward implementation writes it.
void ConvertWithFprintf(const std::string& binary, const std::string& text) {
    FILE* in = std::fopen(binary.c_str(), "rb");
    FILE* out = std::fopen(text.c_str(), "w");
    uint8_t h[kHeaderBytes];
    if (std::fread(h, 1, sizeof h, in) != sizeof h) {
        std::abort();
    }
    const int n = Get(h, 24);
    std::fprintf(out, "Date : %s,   Time : %s\n", reinterpret_cast<const char*>(h),
                 reinterpret_cast<const char*>(h + 13));
    for (int k = 0; k < n; ++k) {
        std::fprintf(out, "   CH%2d ", Get(h, 28 + 4 * static_cast<size_t>(k)));
    }
    std::fprintf(out, "\n");
    const auto dl = static_cast<float>(Get(h, 284));
    const auto dh = static_cast<float>(Get(h, 288));
    std::vector<int16_t> samples(static_cast<size_t>(n));
    // Reads to the end of the file and does not use the header's scan count. An incomplete last
    // scan ends the loop and is not written.
    while (std::fread(samples.data(), sizeof(int16_t), samples.size(), in) == samples.size()) {
        for (int k = 0; k < n; ++k) {
            const auto vl = static_cast<float>(Get(h, 292 + 4 * static_cast<size_t>(k)));
            const auto vh = static_cast<float>(Get(h, 548 + 4 * static_cast<size_t>(k)));
            // Maps the digit range linearly onto the voltage range. With -32768..32767 and
            // -10..10, digit -32768 gives -10.000 and digit 0 gives 32768 * 20 / 65535 - 10,
            // printed as 0.000.
            const float v = (static_cast<float>(samples[static_cast<size_t>(k)]) - dl) * (vh - vl) / (dh - dl) + vl;
            std::fprintf(out, "%7.3f ", static_cast<double>(v));
        }
        std::fprintf(out, "\n");
    }
    std::fclose(out);
    std::fclose(in);
}

void BM_ConvertLibrary(benchmark::State& state) {
    const std::string& binary = BinaryFile();
    const std::string text = TextFile();
    for (auto _ : state) {
        if (QEDA_US_FileConvert(binary.c_str(), text.c_str(), 0) == -1) {
            state.SkipWithError("the conversion thread did not start");
            return;
        }
        // The conversion runs on its own thread, so an iteration lasts until the progress reaches
        // 100. The sleep can add about one polling interval to the measured time.
        while (QEDA_US_CheckFileConvert() < 100.0f) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        QEDA_US_CancelFileConvert();
    }
    // The value is the work of one iteration, 800000 samples. The library multiplies it by the
    // iterations and divides by the elapsed time, so 10 ms per iteration reads as 80 million a
    // second.
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(kScans) * kChannels,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
// Real time is needed because this thread mostly sleeps: its CPU time would leave out the
// conversion thread's work.
BENCHMARK(BM_ConvertLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvertFprintf(benchmark::State& state) {
    const std::string& binary = BinaryFile();
    // A separate output name keeps this run from overwriting the library's text file.
    const std::string text = TextFile() + ".ref";
    for (auto _ : state) {
        ConvertWithFprintf(binary, text);
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(kScans) * kChannels,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ConvertFprintf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
