#!/usr/bin/env bash
# The standalone program with the web UI the build placed beside it, on a
# private Xvfb display and a private JACK server with its dummy driver:
#   standalone-web-ui.sh <quillmoor-guitar> <quillmoor_e2e_probe>
# Checks that the page is found without QUILLMOOR_RESOURCE_ROOT, that it is
# drawn soon after the start, that a fresh profile is heard (the page starts a
# new preset) and that closing the window quits. Exits 77 (skipped) only when
# no display can be started.
set -uo pipefail

program=$(realpath "$1")
probe=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-web-ui-e2e.XXXXXX")
failures=0
pids=()

source "$here/e2e-lib.sh"

[ -f "$(dirname "$program")/resources/ui/index.html" ] || { fail "the build did not place ui/ beside $program"; exit 1; }

command -v Xvfb >/dev/null || { log "SKIP: Xvfb is not installed"; exit 77; }
start_display 500 || { log "SKIP: no X display could be started"; exit 77; }

start_jack_dummy "quillmoor-web-ui-$$" || { fail "the dummy JACK server did not start"; exit 1; }

home="$work/home"
mkdir -p "$home/.config" "$work/runtime" "$work/cwd"
chmod 700 "$work/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/runtime"
unset QUILLMOOR_RESOURCE_ROOT
settings="$home/.config/Quillmoor Guitar.settings"
startup_log="$home/.config/Quillmoor Guitar/logs/quillmoor-startup.log"
cat >"$settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>
  </VALUE>
</PROPERTIES>
XML

window_geometry() { "$probe" windows | awk '$1 == 1 && substr($0, index($0, $7)) == "Quillmoor Guitar" { print $3, $4, $5, $6; exit }'; }
# The page is drawn: the curtain is gone and the window shows many colours.
page_drawn() {
  read -r wx wy ww wh <<<"$(window_geometry)"
  [ -n "${ww:-}" ] || return 1
  "$probe" screenshot "$work/page.ppm" "$wx" "$wy" "$ww" "$wh" >"$work/page.txt" || return 1
  read -r _ colours _ curtain _ <"$work/page.txt"
  [ "${colours:-0}" -ge 40 ] && awk -v c="$curtain" 'BEGIN { exit !(c < 0.05) }'
}

start_ns=$(date +%s%N)
(cd "$work/cwd" && exec "$program") >>"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")

if wait_for 30 grep -q "Linux WebView loaded" "$startup_log"; then
  grep -q "index.html exists: YES (.*$(dirname "$program")/resources/ui/index.html)" "$startup_log" &&
    pass "the page was found beside the program" || fail "the page was not taken from beside the program: $(grep resolved "$startup_log")"
else
  fail "the page never reported loaded"
fi
if wait_for 30 page_drawn; then
  drawn_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
  pass "the page is drawn ${drawn_ms} ms after the program started ($(cat "$work/page.txt"))"
else
  fail "the page was not drawn: $(cat "$work/page.txt" 2>/dev/null)"
fi

wait_for 20 jack_lsp "Quillmoor Guitar:in_1" || fail "the program did not open the JACK device"

# A fresh profile: the page asked for a new preset, so a tone comes back.
tone_ok=0
for attempt in 1 2 3; do
  if tone=$("$probe" tone "Quillmoor Guitar" 2 2>"$work/tone.err"); then
    log "tone (attempt $attempt): $tone"
    read -r _ _ _ _ _ gain _ share <<<"$tone"
    if awk -v g="$gain" 'BEGIN { exit !(g > -30) }'; then tone_ok=1; break; fi
  fi
  sleep 1
done
[ "$tone_ok" = 1 ] && pass "a fresh profile is heard (gain ${gain} dB)" || fail "no sound from a fresh profile (gain ${gain:-?} dB)"

"$probe" close "Quillmoor Guitar" >/dev/null
deadline=$((SECONDS + 20))
while kill -0 "$program_pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
if kill -0 "$program_pid" 2>/dev/null; then fail "the program did not quit"; else pass "closing the window quits"; fi

if [ "$failures" -gt 0 ]; then
  log "$failures check(s) failed; program output in $work/program.log"
  exit 1
fi
log "all checks passed"
