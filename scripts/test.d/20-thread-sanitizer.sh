#!/usr/bin/env bash
# Runs the suites of threaded code (GoogleTest suites named *Concurrency) again
# under ThreadSanitizer, in a build of its own that builds only the test
# sources holding such suites. A planted data race (thread_race_canary, built
# only there) runs first and must draw a report, and the suites must run at
# least one test: a build without the sanitizer, or a filter that matches
# nothing, fails the step.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-tsan"

# The suites' test sources, and only they, are built: tests/<dir>/*Test.cpp is
# the binary <dir with / as _>_tests.
suites='TEST(_F|_P)?\( *[A-Za-z0-9_]*Concurrency *,'
mapfile -t targets < <(grep -rls --include='*Test.cpp' -E "$suites" "$root/tests" |
  xargs -r -n1 dirname | sort -u | sed "s|^$root/tests/||; s|/|_|g; s|\$|_tests|")
if [ ${#targets[@]} -eq 0 ]; then
  echo "thread sanitizer: no test source holds a concurrency suite" >&2
  exit 1
fi

# Line tables are all a report's stacks need, and they compile much faster
# than full debug information; -O1 keeps the stacks whole and compiles faster
# than -O2 (the other sanitizer passes build the same way).
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DQM_SANITIZE=thread \
  -DQM_BUILD_BENCHMARKS=OFF "-DQM_TEST_SOURCES_MATCHING=$suites" >/dev/null
cmake --build "$build" -j "$(nproc)" --target thread_race_canary "${targets[@]}"
cd "$build"
# Without address-space randomisation ThreadSanitizer's memory map is always valid.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"

# First make sure a race is reported: the canary's two unordered writes must
# end it with the sanitizer's report.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if setarch "$(uname -m)" -R "$build/tests/thread_race_canary" >"$log" 2>&1 ||
  ! grep -q "WARNING: ThreadSanitizer: data race" "$log"; then
  echo "thread sanitizer: the planted data race was not reported" >&2
  cat "$log" >&2
  exit 1
fi

setarch "$(uname -m)" -R ctest --output-on-failure -j "$(nproc)" -R 'Concurrency' --no-tests=error --timeout 600
echo "thread sanitizer: no reports"
