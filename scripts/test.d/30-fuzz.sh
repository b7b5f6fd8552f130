#!/usr/bin/env bash
# Fuzzes the engine's readers for a bounded time under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build of its own whose engine carries
# libFuzzer's coverage instrumentation (QM_FUZZ), so that the fuzzers steer
# into the readers. Every target runs, side by side:
#   controller_fuzzer    UI messages, preset and composite documents (0x02,
#                        0x03), host state blobs as a CLAP host hands them back
#                        (0x04), module descriptors and files (0x05, 0x06),
#                        preset archives (0x07), MIDI (0x08), preset documents
#                        played through the engine (0x09), LV2 manifests
#                        (0x0a); messages, state, MIDI and played documents
#                        are rendered, and every sample must be finite
#   nam_loader_fuzzer    neural model files
#   impulse_file_fuzzer  impulse-response files and the audio decoders
# A crash, a sanitizer report, a hang (an input slower than 10 s) or running
# out of memory fails the step; the input that caused it is kept in the build
# dir. Each target prints its runs and coverage.
#   QM_FUZZ_SECONDS=600 scripts/test.d/30-fuzz.sh   fuzzes longer.
#   QM_FUZZ_WORKERS=1 ...                            one process per target.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-fuzz"
seconds="${QM_FUZZ_SECONDS:-60}"
targets=(controller_fuzzer nam_loader_fuzzer impulse_file_fuzzer)
declare -A corpus=(
  [controller_fuzzer]="$root/tests/fuzz/corpus"
  [nam_loader_fuzzer]="$root/tests/fuzz/corpus-nam"
  [impulse_file_fuzzer]="$root/tests/fuzz/corpus-impulse"
)
# The cores are shared out between the targets (libFuzzer's fork mode: a
# target's workers share one corpus; a crash, leak or hang in any of them ends
# its run).
per_target=$(( $(nproc) / ${#targets[@]} ))
workers="${QM_FUZZ_WORKERS:-$per_target}"
[ "$workers" -gt 4 ] && workers=4
[ "$workers" -lt 1 ] && workers=1

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" -DQM_SANITIZE=address,undefined -DQM_FUZZ=ON \
  -DQM_BUILD_BENCHMARKS=OFF -DQM_WITH_JUCE=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# New inputs go to scratch folders; the committed seed corpora stay as they are.
work="$build/fuzz-work"
rm -rf "$work"
pids=()
for target in "${targets[@]}"; do
  dir="$work/$target"
  mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
  fork=()
  [ "$workers" -gt 1 ] && fork=(-fork="$workers")
  # Leak checks stay on. libFuzzer runs one after every input that leaves more
  # allocations than frees, and each walks the whole heap including the
  # freed-memory quarantine: a 16 MB quarantine (256 MB by default) keeps those
  # scans short while still catching uses after free of recent blocks.
  (
    cd "$dir"
    TMPDIR="$dir/tmp" ASAN_OPTIONS="detect_leaks=1 quarantine_size_mb=16" \
      UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
      "$build/tests/fuzz/$target" "${fork[@]}" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/" \
      "$dir/corpus" "${corpus[$target]}" >"$dir/log" 2>&1
  ) &
  pids+=($!)
done

fail=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log="$work/$target/log"
  if ! wait "${pids[$i]}"; then
    echo "fuzz: $target failed (inputs in $work/$target/artifacts):" >&2
    tail -n 60 "$log" >&2
    fail=1
    continue
  fi
  # In fork mode libFuzzer goes on after an input that hangs or runs out of
  # memory and exits with 0; the input it kept is the finding.
  found=$(find "$work/$target/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
  if [ -n "$found" ]; then
    echo "fuzz: $target kept inputs that crash, leak, hang or run out of memory:" >&2
    echo "$found" | sed 's/^/  /' >&2
    fail=1
    continue
  fi
  # The last progress line carries the coverage and the runs so far (in fork
  # mode, of all workers); without fork mode the final stats give the runs.
  cov=$({ grep -o 'cov: [0-9]*' "$log" || true; } | tail -n 1 | awk '{print $2}')
  runs=$({ grep -oE '^#[0-9]+' "$log" || true; } | tail -n 1 | tr -d '#')
  if [ -z "$runs" ]; then
    runs=$({ grep -o 'stat::number_of_executed_units: [0-9]*' "$log" || true; } | awk '{s += $2} END {print s + 0}')
  fi
  echo "fuzz: $target: ${runs:-0} runs in ${seconds} s, coverage ${cov:-0} edges, no findings"
done
exit "$fail"
