#!/usr/bin/env bash
# The C++ lines a change wrote are in the style of .clang-format:
# clang-format --dry-run --Werror on each C++ file the change touched, limited
# to the lines it added or changed (--lines), so that a change is never held to
# lines of a file that it did not write.
#
# "The change" is what lies between a base commit and the working tree (its
# commits and what is not yet committed of the files git tracks):
#   - QM_FORMAT_BASE, when set (any commit name git knows);
#   - else, on a branch off the main line: the merge base with origin/main (or
#     main where there is no remote branch, as in a worktree), so that every
#     commit of the branch is checked, not only its last one;
#   - else (on the main line itself, or where no main line is known, as in a
#     clone of one branch): the last commit, against its first parent, which
#     for a merge is everything the merge brought in.
# A clone without that parent (a shallow clone of depth 1) holds nothing to
# compare with: the step says so and checks nothing. Files the change deleted
# are not checked.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"

if ! command -v clang-format >/dev/null; then
  echo "format: clang-format is missing (Debian package clang-format; scripts/setup.sh installs it)" >&2
  exit 1
fi
if ! git rev-parse --verify -q HEAD >/dev/null; then
  echo "format: not a git checkout with a commit; nothing checked"
  exit 0
fi

base=""
if [ -n "${QM_FORMAT_BASE:-}" ]; then
  base=$(git rev-parse --verify "${QM_FORMAT_BASE}^{commit}")
else
  for main in origin/main main; do
    if git rev-parse --verify -q "$main^{commit}" >/dev/null; then
      fork=$(git merge-base HEAD "$main" 2>/dev/null || true)
      if [ -n "$fork" ] && [ "$fork" != "$(git rev-parse HEAD)" ]; then
        base=$fork
      fi
      break
    fi
  done
  if [ -z "$base" ]; then
    base=$(git rev-parse --verify -q "HEAD^1^{commit}" || true)
  fi
fi
if [ -z "$base" ]; then
  echo "format: the last commit has no parent in this clone; nothing checked"
  exit 0
fi

# The added and changed lines of each C++ file, as clang-format's --lines
# ranges, from a diff without context ("@@ -a,b +start,count @@").
declare -A ranges=()
file=""
while IFS= read -r line; do
  case "$line" in
    '+++ b/'*) file=${line#+++ b/} ;;
    '+++ '*) file="" ;;
    '@@ '*)
      [ -n "$file" ] || continue
      added=${line#*+}
      added=${added%% @@*}
      start=${added%%,*}
      count=1
      [ "$added" = "$start" ] || count=${added#*,}
      [ "$count" -gt 0 ] || continue
      ranges[$file]+=" --lines=$start:$((start + count - 1))"
      ;;
  esac
done < <(git diff -U0 --no-color --no-ext-diff --diff-filter=d "$base" -- \
  '*.cpp' '*.cc' '*.cxx' '*.h' '*.hpp' '*.hxx' '*.inc')

echo "format: the C++ lines changed since $(git rev-parse --short "$base"): ${#ranges[@]} file(s)"
fail=0
for file in "${!ranges[@]}"; do
  # shellcheck disable=SC2086  # the ranges are words of their own
  if ! clang-format --dry-run --Werror ${ranges[$file]} "$file"; then
    fail=1
  fi
done
if [ "$fail" -ne 0 ]; then
  echo "format: lines above differ from .clang-format; clang-format -i --lines=<first>:<last> <file> (or git clang-format) puts them right" >&2
fi
exit "$fail"
