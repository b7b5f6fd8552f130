#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the standalone program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja
cmake --build "$root/build" -j "$(nproc)"
program="$root/build/host/quillmoor-guitar"
if [ -x "$program" ]; then
  exec "$program" "$@"
fi
echo "Built the engine, tests and benchmarks; the standalone program is not part of this build yet."
