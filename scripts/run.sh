#!/usr/bin/env bash
# Builds the project and runs the main job: the qeda tool's demo on the
# embedded default rack of simulated boards.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --target qeda
exec "$top/build/tools/qeda/qeda" demo "$@"
