#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the same suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency tests
# under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {  # name, ctest args, cmake args...
  local name=$1 ctest_args=$2; shift 2
  local dir="$top/build-$name"
  echo "=== $name ===" >&2
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 $ctest_args)
}

run_suite test "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan "" -DCMAKE_BUILD_TYPE=Debug -DQEDA_SANITIZE=address -DQEDA_BENCH=OFF
run_suite tsan "-L concurrency" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEDA_SANITIZE=thread -DQEDA_BENCH=OFF
echo "All test suites passed." >&2
