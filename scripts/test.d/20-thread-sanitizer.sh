#!/usr/bin/env bash
# Runs the suites of threaded code (GoogleTest suites named *Concurrency) again
# under ThreadSanitizer, in a build of its own that builds only the test
# binaries holding such suites.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-tsan"

# tests/<dir>/*Test.cpp is the binary <dir with / as _>_tests.
mapfile -t targets < <(grep -rls --include='*Test.cpp' -E 'TEST(_F|_P)?\( *[A-Za-z0-9_]*Concurrency *,' "$root/tests" |
  xargs -r -n1 dirname | sort -u | sed "s|^$root/tests/||; s|/|_|g; s|\$|_tests|")
if [ ${#targets[@]} -eq 0 ]; then
  echo "thread sanitizer: no concurrency suites"
  exit 0
fi

# Line tables are all a report's stacks need, and they compile much faster
# than full debug information.
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only -DNDEBUG" -DQM_SANITIZE=thread \
  -DQM_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
cd "$build"
# Without address-space randomisation ThreadSanitizer's memory map is always valid.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --output-on-failure -j "$(nproc)" -R 'Concurrency' --timeout 600
