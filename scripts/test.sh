#!/usr/bin/env bash
# Builds and runs every test: the normal build, the 32-bit (i386) build's
# system and tool tests (on both simulated systems), then the normal suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrency
# tests under ThreadSanitizer. Every suite runs even when an earlier one fails;
# the failures are listed at the end and the exit status is non-zero if
# there were any. QEDA_JOBS sets the parallelism (default 6: the machine is
# shared).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" || exit 1
jobs=${QEDA_JOBS:-6}

failures=()

run_suite() {  # name, ctest args, cmake args...
  local name=$1 ctest_args=$2; shift 2
  local dir="$top/build-$name" started=$SECONDS
  echo "=== $name ===" >&2
  # Each suite's wall time, for the CI budget (.ci/run).
  trap 'echo "=== $name: $((SECONDS - started)) s ===" >&2; trap - RETURN' RETURN
  if ! cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null; then
    failures+=("$name: configure failed")
    return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    failures+=("$name: build failed")
    return
  fi
  local log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$log"
  # shellcheck disable=SC2086  # ctest_args is a list of words
  if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 $ctest_args); then
    if [[ -s $log ]]; then
      while IFS= read -r line; do failures+=("$name: ${line#*:}"); done <"$log"
    else
      failures+=("$name: ctest failed")
    fi
  fi
}

run_suite test "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The library as the 32-bit library it ships as: only what its tests need.
run_suite i386 "" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386-toolchain.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEDA_BENCH=OFF "-DQEDA_TEST_DIRS=system;system/exit;system/wow64_check;tools/qeda;tools/rack;examples"
run_suite asan "" -DCMAKE_BUILD_TYPE=Debug -DQEDA_SANITIZE=address -DQEDA_BENCH=OFF
run_suite tsan "-L concurrency" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEDA_SANITIZE=thread -DQEDA_BENCH=OFF

if ((${#failures[@]} != 0)); then
  echo "=== ${#failures[@]} failure(s) ===" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "All test suites passed." >&2
