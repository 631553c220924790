#!/usr/bin/env bash
# Runs the command fuzzer long: PACKETS packets per board family (default
# 10 million) under a time limit (default 2 hours), in the normal build and,
# with --asan, in the sanitizer build. The seed is printed; a failure prints
# the packet and the seed to rerun it with. QEDA_JOBS sets the build's
# parallelism (default 4: the machine is shared).
#
#   scripts/fuzz.sh [--asan] [PACKETS] [SECONDS] [SEED]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build"
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--asan" ]; then
  shift
  dir="$top/build-asan"
  args=(-DCMAKE_BUILD_TYPE=Debug -DQEDA_SANITIZE=address -DQEDA_BENCH=OFF)
fi
packets=${1:-10000000}
seconds=${2:-7200}
seed=${3:-$(date +%s)}
jobs=${QEDA_JOBS:-4}
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" --target driver_fuzz_tests
echo "fuzz: $packets packets per board, seed $seed, at most $seconds s" >&2
QEDA_FUZZ_PACKETS=$packets QEDA_FUZZ_SEED=$seed \
  timeout --signal=INT --kill-after=30 "$seconds" "$dir/tests/driver/fuzz/driver_fuzz_tests"
