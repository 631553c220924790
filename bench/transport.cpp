// What one command costs from an application's call to its result: a
// QEDA_DI_GetAll round trip through the library, the Win32 layer, the I/O
// manager, the dispatcher and the digital-input handler, next to the same
// handler called directly with a ready packet (and its result stored, as
// the dispatcher does). The program ends with the ratio of the two.
#include <boards/board_factory.h>
#include <qeda/protocol.h>
#include <qedalib.h>
#include <qedrix.h>
#include <rig.h>

#include <benchmark/benchmark.h>

#include "run_time.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A board with 32 inputs, two of them on, so the word read is not 0.
constexpr uint16_t kBoard = 0xB404;

rig::Rig MakeRig() {
    boards::BoardConfig config;
    config.model = kBoard;
    config.inputs = {0, 17};
    return rig::Rig({config});
}

void RoundTrip(benchmark::State& state) {
    rig::Rig machine = MakeRig();
    QEDA_HANDLE board = QEDA_LoadDevice(kBoard, 0);
    if (board == reinterpret_cast<QEDA_HANDLE>(intptr_t{-1})) throw std::runtime_error("no board");
    for (auto _ : state) benchmark::DoNotOptimize(QEDA_DI_GetAll(board));
    if (QEDA_DI_GetAll(board) != 0x20001u) state.SkipWithError("wrong input word");
    QEDA_UnloadDevice(board);
}

void DirectHandler(benchmark::State& state) {
    rig::Rig machine = MakeRig();
    QedrixDevice* dev = KPnpDevice::FromDeviceObject<QedrixDevice>(machine.FunctionDevice(0));
    const CommandEntry* entry = FindCommand(qeda::kCmdDiGetAll);
    if (dev == nullptr || entry == nullptr) throw std::runtime_error("no device or handler");
    uint32_t word = 0;
    uint64_t slots[qeda::kPacketBytes / 8 + 1] = {static_cast<uint64_t>(qeda::kCmdDiGetAll),
                                                  reinterpret_cast<uintptr_t>(&word)};
    for (auto _ : state) {
        CommandPacket packet(slots, qeda::kPacketBytes);
        entry->handler(*dev, packet);
        packet.CommitStores();
        benchmark::DoNotOptimize(word);
    }
    if (word != 0x20001u) state.SkipWithError("wrong input word");
}

BENCHMARK(RoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectHandler)->Unit(benchmark::kMicrosecond);

// Keeps the time per iteration of each benchmark so the ratio can be
// printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_Ns[run.run_name.function_name] = RunNs(run);
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio() const {
        auto trip = m_Ns.find("RoundTrip");
        auto direct = m_Ns.find("DirectHandler");
        if (trip == m_Ns.end() || direct == m_Ns.end() || direct->second <= 0) return;
        std::printf("one command round trip: %.2f us, handler called directly: %.3f us, ratio %.1f\n",
                    trip->second / 1e3, direct->second / 1e3, trip->second / direct->second);
    }

private:
    std::map<std::string, double> m_Ns;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    benchmark::Shutdown();
    return 0;
}
