// A benchmark run's real time per iteration in nanoseconds, whatever unit
// the benchmark reports in.
#pragma once

#include <benchmark/benchmark.h>

inline double RunNs(const benchmark::BenchmarkReporter::Run& run) {
    return run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
}
