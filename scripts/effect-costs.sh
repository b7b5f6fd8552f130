#!/usr/bin/env bash
# Builds the effect cost benchmark and prints, as Markdown, what every
# registered effect type costs as a share of one core (48 kHz, 128-frame
# stereo blocks), how a block after an impulse and 10 s of silence compares
# with a block of noise, and what the two full rigs cost.
#   scripts/effect-costs.sh [benchmark options]   e.g. --benchmark_filter=Rig/
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${QM_COSTS_BUILD_DIR:-$root/build-costs}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQM_WITH_JUCE=OFF -DQM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_effectcost >&2
"$build/bench/bench_effectcost" --markdown "$@"
