#!/usr/bin/env bash
# Fuzzes the UI message entry and the preset and composite preset document
# readers (inputs starting with 0x02 and 0x03) and the host state restore
# (0x04) for a bounded time under
# AddressSanitizer and UndefinedBehaviorSanitizer, in a build of its own. A
# crash, a sanitizer report or a hang fails the step; the input that caused it
# is kept in the build dir.
#   QM_FUZZ_SECONDS=600 scripts/test.d/30-fuzz.sh   fuzzes longer.
#   QM_FUZZ_WORKERS=1 ...                            one process only.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-fuzz"
seconds="${QM_FUZZ_SECONDS:-60}"
# Half the cores, at most four, fuzz side by side (libFuzzer's fork mode: the
# workers share one corpus; a crash, leak or hang in any of them ends the pass).
workers="${QM_FUZZ_WORKERS:-$(( $(nproc) / 2 ))}"
[ "$workers" -gt 4 ] && workers=4
[ "$workers" -lt 1 ] && workers=1
fork=()
[ "$workers" -gt 1 ] && fork=(-fork="$workers")

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=address,undefined \
  -DQM_BUILD_BENCHMARKS=OFF -DQM_WITH_JUCE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target controller_fuzzer

# New inputs go to a scratch folder; the committed seed corpus stays as it is.
work="$build/fuzz-work"
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cd "$work"
# Leak checks stay on. libFuzzer runs one after every input that leaves more
# allocations than frees, and each walks the whole heap including the
# freed-memory quarantine: a 16 MB quarantine (256 MB by default) keeps those
# scans short while still catching uses after free of recent blocks.
ASAN_OPTIONS="detect_leaks=1 quarantine_size_mb=16" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  "$build/tests/fuzz/controller_fuzzer" "${fork[@]}" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$root/tests/fuzz/corpus"
