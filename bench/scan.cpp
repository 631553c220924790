// What a continuous scan costs on the host: the whole pipeline (the board
// models converting at their exact instants, the FIFO, the interrupt
// routine copying into the ring, and retrieval into volts) in samples per
// second of host time, on one board and on eight, all at 0xB104's 375 kS/s;
// and QEDA_US_RetrvBlock in digits per sample next to a memcpy of the same
// bytes. The program ends with the two ratios the targets are stated in.
#include <boards/board_factory.h>
#include <qedalib.h>
#include <rig.h>

#include <benchmark/benchmark.h>

#include "run_time.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kFastest = 0xB104;
constexpr int32_t kRate = 375000;  // one channel, a pacer per sample
constexpr uint32_t kRing = 1u << 16;
constexpr uint64_t kStepNs = 50'000'000;
constexpr double kFastestBoardRate = 375000.0;

// The handle value that means a failed load. Going through intptr_t gives -1 the width of a
// pointer before the cast.
QEDA_HANDLE NoBoard() { return reinterpret_cast<QEDA_HANDLE>(intptr_t{-1}); }

void Pipeline(benchmark::State& state) {
    const auto boards = static_cast<size_t>(state.range(0));
    std::vector<boards::BoardConfig> configs(boards);
    for (auto& c : configs) c.model = kFastest;
    rig::Rig machine(configs);
    std::vector<QEDA_HANDLE> handles;
    const int32_t channel0[1] = {0};
    for (size_t b = 0; b < boards; ++b) {
        machine.BoardAt(b)->EnableAccessLog(false);
        handles.push_back(QEDA_LoadDevice(kFastest, static_cast<int32_t>(b)));
        if (handles.back() == NoBoard()) throw std::runtime_error("no board");
        // The start returns the rate it set. Any other rate is refused, since the final ratio
        // divides by 375000.
        if (QEDA_US_Start(handles.back(), 1, channel0, kRate, kRing, 2) != kRate) throw std::runtime_error("no scan");
    }
    // Scans are numbered from 1; next[b] is the first scan of board b not yet retrieved.
    std::vector<uint32_t> next(boards, 1);
    std::vector<float> volts(kRing);
    uint64_t samples = 0;
    for (auto _ : state) {
        machine.StepBy(kStepNs);
        machine.Settle();
        for (size_t b = 0; b < boards; ++b) {
            const uint32_t count = QEDA_US_CurCount(handles[b]);
            // Both ends count, hence the + 1: with next at 1 and a count of 750 it asks for 750
            // scans, and with next at 751 for none.
            const uint32_t got = QEDA_US_RetrvBlock(handles[b], next[b], static_cast<int32_t>(count - next[b] + 1),
                                                    volts.data(), QEDA_US_VOLTS);
            // Advances by what was delivered, not by what was asked for, so a short retrieval is
            // continued in the next iteration. With one channel, scans and samples are the same
            // number.
            next[b] += got;
            samples += got;
        }
    }
    for (size_t b = 0; b < boards; ++b) {
        // A run that lost samples is marked as failed, which also keeps it out of RatioReporter's
        // figures.
        if (QEDA_US_Overruns(handles[b]) != 0) state.SkipWithError("the FIFO overflowed");
        QEDA_US_Stop(handles[b], 1);
        QEDA_UnloadDevice(handles[b]);
    }
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}

// A full ring of four channels read back in digits, against memcpy of the
// same bytes from the same ring: 128 KiB (in the caches) and 2 MiB (a
// second and more of the fastest board, past the per-core caches).
struct FullRing {
    static constexpr int32_t kChannels = 4;

    explicit FullRing(uint32_t ringRows) : rows(ringRows), machine({Config()}) {
        machine.BoardAt(0)->EnableAccessLog(false);
        board = QEDA_LoadDevice(kFastest, 0);
        const int32_t list[kChannels] = {0, 1, 2, 3};
        if (board == NoBoard() || QEDA_US_Start(board, kChannels, list, 50000, rows, 2) <= 0)
            throw std::runtime_error("no scan");
        while (QEDA_US_CurCount(board) < rows) {
            machine.StepBy(kStepNs);
            machine.Settle();
        }
        QEDA_US_Stop(board, 0);
        out.resize(static_cast<size_t>(rows) * kChannels);
    }
    ~FullRing() {
        QEDA_US_Stop(board, 1);
        QEDA_UnloadDevice(board);
    }
    static boards::BoardConfig Config() {
        boards::BoardConfig c;
        c.model = kFastest;
        return c;
    }
    void Count(benchmark::State& state) const {
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows * kChannels);
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rows * kChannels * 2);
    }
    uint32_t rows;
    rig::Rig machine;
    QEDA_HANDLE board;
    std::vector<int16_t> out;
};

void RetrvBlockDigits(benchmark::State& state) {
    FullRing ring(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            QEDA_US_RetrvBlock(ring.board, 1, static_cast<int32_t>(ring.rows), ring.out.data(), QEDA_US_DIGITS));
        benchmark::ClobberMemory();
    }
    ring.Count(state);
}

void Memcpy(benchmark::State& state) {
    FullRing ring(static_cast<uint32_t>(state.range(0)));
    const int16_t* source = QEDA_US_GetBufPtr(ring.board);
    for (auto _ : state) {
        std::memcpy(ring.out.data(), source, ring.out.size() * sizeof(int16_t));
        benchmark::ClobberMemory();
    }
    ring.Count(state);
}

constexpr int64_t kSmallRing = 16384;   // rows of four channels: 128 KiB
constexpr int64_t kLargeRing = 262144;  // 2 MiB

BENCHMARK(Pipeline)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RetrvBlockDigits)->Arg(kSmallRing)->Arg(kLargeRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(Memcpy)->Arg(kSmallRing)->Arg(kLargeRing)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const std::string name = run.run_name.str();
            m_Ns[name] = RunNs(run);
            auto rate = run.counters.find("samples_per_s");
            if (rate != run.counters.end()) m_Rate[name] = rate->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const auto& [name, rate] : m_Rate)
            std::printf("%s: %.3g samples/s of host time, %.0fx the fastest board\n", name.c_str(), rate,
                        rate / kFastestBoardRate);
        for (int64_t rows : {kSmallRing, kLargeRing}) {
            const std::string arg = "/" + std::to_string(rows);
            auto retrv = m_Ns.find("RetrvBlockDigits" + arg);
            auto copy = m_Ns.find("Memcpy" + arg);
            if (retrv != m_Ns.end() && copy != m_Ns.end() && retrv->second > 0)
                std::printf("QEDA_US_RetrvBlock of %lld KiB: %.0f%% of memcpy's speed (%.2f us against %.2f us)\n",
                            static_cast<long long>(rows * FullRing::kChannels * 2 / 1024),
                            100.0 * copy->second / retrv->second, retrv->second / 1e3, copy->second / 1e3);
        }
    }

private:
    std::map<std::string, double> m_Ns;
    std::map<std::string, double> m_Rate;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // Passing the reporter replaces the default one, which is why this program has its own main.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
