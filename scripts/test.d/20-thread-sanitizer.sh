#!/usr/bin/env bash
# Runs the suites of threaded code (GoogleTest suites named *Concurrency) again
# under ThreadSanitizer, in a build of their own.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-tsan"

if ! grep -rqs --include='*Test.cpp' -E 'TEST(_F)?\( *[A-Za-z0-9_]*Concurrency *,' "$root/tests"; then
  echo "thread sanitizer: no concurrency suites"
  exit 0
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=thread \
  -DQM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
# Without address-space randomisation ThreadSanitizer's memory map is always valid.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --output-on-failure -j "$(nproc)" -R 'Concurrency' --timeout 600
