#!/usr/bin/env bash
# Runs the audio paths under clang's RealtimeSanitizer, in a build of its own:
# the effect proving ground (every registered effect type, and every type that
# needs a resource with one loaded), the mixer's render
# while presets are switched 100 times, the controller's audio entry while UI
# messages arrive and while presets are loaded, added and focused. Inside an
# audio entry point (a function marked QM_NONBLOCKING) any allocation, free,
# lock, blocking system call or file access is reported, the test process
# aborts and the step fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-rtsan"
cc=clang-22
cxx=clang++-22

if ! command -v "$cxx" >/dev/null; then
  echo "realtime sanitizer: $cxx is missing (scripts/setup.sh installs clang-22 and libclang-rt-22-dev)" >&2
  exit 1
fi

# RealtimeSanitizer stops at the first report (halt_on_error), so a report is
# a crashed test. Symbolised stacks name the offending call.
export RTSAN_OPTIONS="halt_on_error=1:external_symbolizer_path=$(command -v llvm-symbolizer || true)"

# First make sure a report does fail: a nonblocking function that allocates
# must abort with the sanitizer's message.
canary=$(mktemp -d)
trap 'rm -rf "$canary"' EXIT
cat >"$canary/canary.cpp" <<'CPP'
#include <cstdlib>
void* volatile sink;
void Block(int n) [[clang::nonblocking]] { sink = std::malloc(static_cast<unsigned>(n)); }
int main(int argc, char**) { Block(argc); return 0; }
CPP
"$cxx" -std=c++20 -fsanitize=realtime -O1 "$canary/canary.cpp" -o "$canary/canary"
if "$canary/canary" >"$canary/log" 2>&1 || ! grep -q "RealtimeSanitizer" "$canary/log"; then
  echo "realtime sanitizer: an allocation in a nonblocking function was not reported" >&2
  cat "$canary/log" >&2
  exit 1
fi

# The suites below, whose test sources alone are built.
suites='EveryType|EffectProvingGroundWasm|MultiPresetMixerConcurrency|ControllerConcurrency|PresetLoadingConcurrency|AudioEntry'
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DQM_SANITIZE=realtime \
  -DQM_WITH_JUCE=OFF -DQM_BUILD_BENCHMARKS=OFF "-DQM_TEST_SOURCES_MATCHING=$suites" \
  "-DCMAKE_CXX_FLAGS=-Wno-function-effects -Wno-perf-constraint-implies-noexcept" >/dev/null
cmake --build "$build" -j "$(nproc)" --target effects_proving_tests mixer_tests controller_tests

# The audio entry points must really be instrumented: they call into the
# sanitizer's real-time context on entry.
entries=$(objdump -d --no-show-raw-insn "$build/tests/effects_proving_tests" | grep -c 'call.*<__rtsan_realtime_enter>' || true)
if [ "${entries:-0}" -eq 0 ]; then
  echo "realtime sanitizer: the audio entry points were built without the sanitizer" >&2
  exit 1
fi

cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 \
  -R '^EveryType(NeedingAResource|WithItsResource)?/|^EffectProvingGroundWasm\.|^MultiPresetMixerConcurrency\.|^ControllerConcurrency\.|^PresetLoadingConcurrency\.|^AudioEntry\.'
echo "realtime sanitizer: no reports"
