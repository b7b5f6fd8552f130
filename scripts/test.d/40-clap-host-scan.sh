#!/usr/bin/env bash
# The plug-in exports only its entry (and the web view child's entry point),
# and a real CLAP host loads it: Debian's Qtractor scans it with its
# headless scanner, which reads "CLAP:<path>" lines on standard input and
# prints one line per plug-in:
#   CLAP|<name>|<audio ins>:<audio outs>|<midi ins>:<midi outs>|<params in>:<params out>|<flags>|<path>|<index>|<id hash>
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scanner=/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan
plugin="${QM_BUILD_DIR:-$root/build}/plugin/quillmoor-guitar-clap.clap"

if [ -n "${QM_SANITIZE:-}" ]; then
  # A sanitizer build needs its runtime in the host program; Qtractor has none.
  echo "clap host scan: skipped for the sanitizer build"
  exit 0
fi
if [ ! -x "$scanner" ]; then
  echo "clap host scan: $scanner is missing (Debian package qtractor; scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$plugin" ]; then
  echo "clap host scan: $plugin was not built" >&2
  exit 1
fi

exports=$(nm -D --defined-only "$plugin" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$exports" != "clap_entry juce_gtkWebkitMain " ]; then
  echo "clap host scan: the plug-in exports '$exports', expected 'clap_entry juce_gtkWebkitMain '" >&2
  exit 1
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
output=$(echo "CLAP:$plugin" | HOME="$home" XDG_CONFIG_HOME="$home/.config" timeout 120 "$scanner")
echo "clap host scan: $output"

IFS='|' read -r kind name audio midi params _ <<<"$output"
fail=0
check() {
  if [ "$2" != "$3" ]; then
    echo "clap host scan: $1 is '$2', expected '$3'" >&2
    fail=1
  fi
}
check "kind" "$kind" "CLAP"
check "name" "$name" "Quillmoor Guitar"
check "audio ports (inputs:outputs)" "$audio" "2:2"
check "MIDI ports (inputs:outputs)" "$midi" "1:1"
check "parameters (inputs:outputs)" "$params" "33:0"
exit "$fail"
