// What one analog reading costs: QEDA_AD_GetVolt on an LV and an RK board,
// in wall time per call and in the virtual time the conversion keeps the
// board's register lock busy (the busy-waits of the sequence plus the
// converter's time). A conversion should take about 8 us of virtual time on
// the LV family and about 15 us on the RK family.
#include <boards/board_factory.h>
#include <qedalib.h>
#include <rig.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>

namespace {

void Reading(benchmark::State& state, uint16_t model) {
    rig::Rig machine({boards::BoardConfig{.model = model}});
    QEDA_HANDLE board = QEDA_LoadDevice(model, 0);
    if (board == reinterpret_cast<QEDA_HANDLE>(intptr_t{-1})) throw std::runtime_error("no board");
    const uint64_t start = machine.Clock().NowNs();
    for (auto _ : state) benchmark::DoNotOptimize(QEDA_AD_GetVolt(board, 3));
    const double virtualUs = static_cast<double>(machine.Clock().NowNs() - start) / 1000.0;
    state.counters["virtual_us_per_reading"] =
        benchmark::Counter(virtualUs / static_cast<double>(state.iterations()));
    QEDA_UnloadDevice(board);
}

BENCHMARK_CAPTURE(Reading, lv_b101, 0xB101)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Reading, rk_c101, 0xC101)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
