#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite, then
# the extra passes (unity name clashes, thread sanitizer, fuzzing, CLAP host
# scan, realtime sanitizer), each in a build of its own that builds only what
# it runs.
#   QM_SANITIZE="address,undefined" scripts/run-tests.sh
#       runs the engine's own tests (JUCE off) under AddressSanitizer and
#       UndefinedBehaviorSanitizer (clang), without the extra passes.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
started=$SECONDS
step_started=$SECONDS
step() {
  echo "run-tests: $1 took $(( SECONDS - step_started )) s"
  step_started=$SECONDS
}

bash "$root/scripts/setup.sh"
step "setup"

jobs=$(nproc)
build="$root/build"
options=(-DQM_BUILD_TESTS=ON -DQM_BUILD_BENCHMARKS=ON)
if [ -n "${QM_SANITIZE:-}" ]; then
  build="$root/build-sanitize"
  options=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "-DQM_SANITIZE=${QM_SANITIZE}"
    -DQM_WITH_JUCE=OFF -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCHMARKS=OFF
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG")
fi

cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
step "build"
cd "$build"
summary=$(mktemp)
ctest --output-on-failure -j "$jobs" --timeout 600 | tee "$summary"
total=$(sed -n 's/.*tests failed out of \([0-9][0-9]*\).*/\1/p' "$summary" | tail -n 1)
rm -f "$summary"
step "test suite"

if [ -z "${QM_SANITIZE:-}" ]; then
  passes=("$root"/scripts/test.d/*.sh)
  for pass in "${passes[@]}"; do
    bash "$pass"
    step "$(basename "$pass" .sh)"
  done
fi

# Every pass above stops the script on a failure: reaching here means all passed.
echo "run-tests: all done in $(( SECONDS - started )) s"
echo "tests: ${total:-0} passed, 0 failed"
