#!/usr/bin/env bash
# Sets up the machine, builds the standalone program (no tests, no
# benchmarks) and starts it. The first build takes about 2 to 3
# minutes on 15 cores; later ones rebuild only what changed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build"
program="$build/host/quillmoor-guitar"
if [ ! -x "$program" ]; then
  echo "run: building the program; the first build takes about 2 to 3 minutes on 15 cores"
fi
cmake -S "$root" -B "$build" -G Ninja -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillmoor-guitar
exec "$program" "$@"
