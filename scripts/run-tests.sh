#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite.
#   QM_SANITIZE="address,undefined" scripts/run-tests.sh   runs it under sanitizers (clang).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"

jobs=$(nproc)
build="$root/build"
extra=()
if [ -n "${QM_SANITIZE:-}" ]; then
  build="$root/build-sanitize"
  extra+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "-DQM_SANITIZE=${QM_SANITIZE}")
fi

cmake -S "$root" -B "$build" -G Ninja "${extra[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
summary=$(mktemp)
ctest --output-on-failure -j "$jobs" --timeout 600 | tee "$summary"
total=$(sed -n 's/.*tests failed out of \([0-9][0-9]*\).*/\1/p' "$summary" | tail -n 1)
rm -f "$summary"

# Extra passes (thread sanitizer on concurrent units, fuzzing) follow here.
for step in "$root"/scripts/test.d/*.sh; do
  [ -e "$step" ] || continue
  bash "$step"
done

# Every pass above stops the script on a failure: reaching here means all passed.
echo "tests: ${total:-0} passed, 0 failed"
