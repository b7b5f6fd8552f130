#!/usr/bin/env bash
# The suite is built with g++; clang-22 builds the engine in the real-time
# sanitizer's pass, but only some of the tests there and none of the
# benchmarks. Here every test and benchmark source is compiled by clang-22 for
# syntax and meaning only (-fsyntax-only, no code, nothing linked; the tests a
# whole folder to a unit), so that a line clang-22 refuses fails here. JUCE is
# off: JUCE 8.0.6's own headers do not compile under clang-22.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-clang-syntax"
jobs=${QM_JOBS:-$(nproc)}
cc=clang-22
cxx=clang++-22

if ! command -v "$cxx" >/dev/null; then
  echo "clang syntax: $cxx is missing (scripts/setup.sh installs clang-22)" >&2
  exit 1
fi

# Configuring writes every header the sources include; the objects are then
# compiled from the build's own commands, without their prerequisites.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DQM_WITH_JUCE=OFF -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCHMARKS=ON -DQM_UNITY_WHOLE_FOLDERS=ON >/dev/null
mapfile -t objects < <(ninja -C "$build" -t targets all | sed -nE 's#^((tests|bench)/CMakeFiles/[^:]*\.o): .*#\1#p' | sort -u)
if [ ${#objects[@]} -eq 0 ]; then
  echo "clang syntax: the build has no test or benchmark objects" >&2
  exit 1
fi

failed=$(mktemp)
trap 'rm -f "$failed"' EXIT
export CCACHE_DISABLE=1 build failed
printf '%s\n' "${objects[@]}" | xargs -P "$jobs" -I{} bash -c '
  object=$1
  command=$(ninja -C "$build" -t commands -s "$object")
  if ! output=$(cd "$build" && eval "$command -fsyntax-only" 2>&1); then
    printf "clang syntax: %s\n%s\n" "$object" "$(grep -E "error" <<<"$output" | head -n 20)" >&2
    echo "$object" >>"$failed"
  fi' _ {}

if [ -s "$failed" ]; then
  echo "clang syntax: $(wc -l <"$failed") of ${#objects[@]} test and benchmark objects do not compile under $cxx" >&2
  exit 1
fi
echo "clang syntax: ${#objects[@]} test and benchmark objects compile under $cxx"
