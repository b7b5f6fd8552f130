#!/usr/bin/env bash
# The unity builds put the sources of one folder, and only of one folder, into
# a unit, a large folder cut into several units by a hash of the file names
# (cmake/QuillmoorUnity.cmake). When a folder grows by a unit, its sources meet
# others of the same folder for the first time; this step makes sure that any
# two of them can: every folder is compiled as one unit (QM_UNITY_WHOLE_FOLDERS)
# for syntax and meaning only (-fsyntax-only, no code, nothing linked), so two
# sources of one folder that define the same name at file scope (a helper in
# an anonymous namespace, a constant, an alias, a macro) fail here whatever
# units the build has cut today.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build-unity-check"
jobs=${QM_JOBS:-$(nproc)}

# The units are compiled from the build's own commands, without its
# prerequisites (the factory content, the libraries): configuring writes every
# header that they include.
cmake -S "$root" -B "$build" -G Ninja -DQM_BUILD_TESTS=ON -DQM_BUILD_BENCHMARKS=OFF \
  -DQM_UNITY_WHOLE_FOLDERS=ON >/dev/null
mapfile -t units < <(ninja -C "$build" -t targets all | sed -n 's|^\([^:]*/Unity/unity_[^:]*\.o\): .*|\1|p' | sort -u)
if [ ${#units[@]} -eq 0 ]; then
  echo "unity clashes: the build has no unity units" >&2
  exit 1
fi

failed=$(mktemp)
trap 'rm -f "$failed"' EXIT
export CCACHE_DISABLE=1 build failed
printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} bash -c '
  unit=$1
  command=$(ninja -C "$build" -t commands -s "$unit")
  if ! output=$(cd "$build" && eval "$command -fsyntax-only" 2>&1); then
    printf "unity clashes: %s\n%s\n" "$unit" "$(grep -E "error|note: .*previous" <<<"$output" | head -n 20)" >&2
    echo "$unit" >>"$failed"
  fi' _ {}

if [ -s "$failed" ]; then
  echo "unity clashes: $(wc -l <"$failed") of ${#units[@]} units do not compile: give the names above a name of their own, or move a helper that two sources share into the folder's header" >&2
  exit 1
fi
echo "unity clashes: ${#units[@]} units, each a whole folder, compile"
