#!/usr/bin/env bash
# Runs the suites of threaded code (GoogleTest suites named *Concurrency) again
# under ThreadSanitizer, in a build of its own that builds only the test
# sources holding such suites.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-tsan"

# The suites' test sources, and only they, are built: tests/<dir>/*Test.cpp is
# the binary <dir with / as _>_tests.
suites='TEST(_F|_P)?\( *[A-Za-z0-9_]*Concurrency *,'
mapfile -t targets < <(grep -rls --include='*Test.cpp' -E "$suites" "$root/tests" |
  xargs -r -n1 dirname | sort -u | sed "s|^$root/tests/||; s|/|_|g; s|\$|_tests|")
if [ ${#targets[@]} -eq 0 ]; then
  echo "thread sanitizer: no concurrency suites"
  exit 0
fi

# Line tables are all a report's stacks need, and they compile much faster
# than full debug information; -O1 keeps the stacks whole and compiles faster
# than -O2 (the other sanitizer passes build the same way).
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DQM_SANITIZE=thread \
  -DQM_BUILD_BENCHMARKS=OFF "-DQM_TEST_SOURCES_MATCHING=$suites" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
cd "$build"
# Without address-space randomisation ThreadSanitizer's memory map is always valid.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --output-on-failure -j "$(nproc)" -R 'Concurrency' --timeout 600
