// How long a board start takes: in virtual time, which is what the board
// sees (dominated by the serial EEPROM reads and potentiometer transfers,
// each clocked by busy waits that hold the register lock), and in host
// time, which is what the simulation costs.
//
// Each iteration stops the board and starts it again through the PnP
// manager, so the whole start-up path runs: resource walk, identification,
// the model's recipe.
#include <rig.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace {

void BoardStart(benchmark::State& state, uint16_t model) {
    boards::BoardConfig config;
    config.model = model;
    rig::Rig rig({config});

    uint64_t virtualNs = 0;
    for (auto _ : state) {
        if (rig.StopDevice(0) != STATUS_SUCCESS) throw std::runtime_error("stop failed");
        const uint64_t virtualStart = rig.Clock().NowNs();
        const auto hostStart = std::chrono::steady_clock::now();
        const NTSTATUS status = rig.StartDevice(0);
        const auto hostEnd = std::chrono::steady_clock::now();
        if (status != STATUS_SUCCESS) throw std::runtime_error("start failed");
        virtualNs += rig.Clock().NowNs() - virtualStart;
        state.SetIterationTime(std::chrono::duration<double>(hostEnd - hostStart).count());
    }
    state.counters["virtual_ms"] =
        benchmark::Counter(static_cast<double>(virtualNs) / 1e6, benchmark::Counter::kAvgIterations);
}

// 0xB301: eight calibration words and sixteen potentiometer words (about
// 15 ms); 0xB104: seven of each; 0xB101: no serial transfer at all.
BENCHMARK_CAPTURE(BoardStart, B301, 0xB301)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BoardStart, B104, 0xB104)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BoardStart, B101, 0xB101)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
