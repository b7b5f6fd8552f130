#!/usr/bin/env bash
# End-to-end test of the standalone program quillmoor-guitar.
#   standalone-e2e.sh <quillmoor-guitar> <quillmoor_e2e_probe>
# Runs everything in private folders (HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR),
# on a private Xvfb display and a private JACK server with its dummy driver,
# and stops what it started. Exits 77 (skipped) only when no display can be
# started.
set -uo pipefail

program=$(realpath "$1")
probe=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-standalone-e2e.XXXXXX")
failures=0
pids=()

source "$here/e2e-lib.sh"

# --- A private display -------------------------------------------------------
command -v Xvfb >/dev/null || { log "SKIP: Xvfb is not installed"; exit 77; }
if ! start_display 100; then
  log "SKIP: no X display could be started (see $work/xvfb.log)"
  exit 77
fi
log "display $DISPLAY"

# --- A private JACK server with the dummy driver ------------------------------
if ! start_jack_dummy "quillmoor-e2e-$$"; then
  fail "the dummy JACK server did not start (see $work/jackd.log)"
  exit 1
fi

# --- The user's folders, the page and the stored device ----------------------
home="$work/home"
mkdir -p "$home/.config" "$work/runtime" "$work/resources/ui"
chmod 700 "$work/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/runtime"
export QUILLMOOR_RESOURCE_ROOT="$work/resources"
settings="$home/.config/Quillmoor Guitar.settings"
window_state="$home/.config/Quillmoor Guitar/data/v1/settings/ui/window-state.json"
startup_log="$home/.config/Quillmoor Guitar/logs/quillmoor-startup.log"

# A page in one solid colour (rgb 46 125 50), so a screenshot tells it apart
# from the curtain.
cat >"$work/resources/ui/index.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><title>Quillmoor test page</title>
<style>html,body{margin:0;height:100%;background:#2e7d32}</style></head>
<body><script>
  // As the UI does for a fresh profile: one empty preset in the mixer, so the
  // guitar passes through.
  window.IPlugSendMsg({ type: 'addActivePreset', presetId: 'e2e-empty', name: 'Empty', preset: {
    id: 'e2e-empty', name: 'Empty',
    graph: { nodes: [], edges: [{ from: '__input__', to: '__output__' }] } } });
</script></body></html>
HTML

cat >"$settings" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>
  </VALUE>
</PROPERTIES>
XML

start_program() {
  "$program" "$@" >>"$work/program.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}

window_line() { "$probe" windows | awk -v t="$1" '$1 == 1 && substr($0, index($0, $7)) == t'; }
has_window() { [ -n "$(window_line "$1")" ]; }

# Waits for the program to end by itself; its exit code in $exit_code.
wait_exit() {
  local seconds=$1
  local deadline=$((SECONDS + seconds))
  while kill -0 "$program_pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then exit_code=timeout; return 1; fi
    sleep 0.2
  done
  wait "$program_pid"; exit_code=$?
  return 0
}

# The launch curtain is a borderless window of its own: its "x y w h" in
# $curtain_seen when it showed within 15 s of the start, else empty.
watch_curtain() {
  curtain_seen=""
  local deadline=$((SECONDS + 15))
  while [ "$SECONDS" -lt "$deadline" ] && [ -z "$curtain_seen" ]; do
    curtain_seen=$("$probe" windows 2>/dev/null | awk '$1 == 1 && $2 == 1 && $3 >= 0 && $4 >= 0 && $5 > 100 && $6 > 100 { print $3, $4, $5, $6; exit }')
    has_window "Quillmoor Guitar" && [ -z "$curtain_seen" ] && break
    sleep 0.05
  done
}

# --- First run: device, curtain, page, audio, second start, quit --------------
started_at=$SECONDS
start_program
watch_curtain
if [ -n "$curtain_seen" ]; then
  [ "$curtain_seen" = "40 62 1200 900" ] && pass "the curtain covers the window's place (1200x900, centred)" ||
    fail "curtain at $curtain_seen"
else
  log "note: the curtain was gone before it could be seen"
fi
if wait_for 30 has_window "Quillmoor Guitar"; then pass "the main window is shown"; else fail "no main window"; fi

if wait_for 20 jack_lsp "Quillmoor Guitar:in_1"; then
  pass "the program opened the JACK device"
else
  fail "the program did not open the JACK device"
fi

# The window gets its content first and its stored size after.
window_is() { read -r _ _ wx wy ww wh _ <<<"$(window_line "Quillmoor Guitar")"; [ "${ww:-0}" -eq "$1" ] && [ "${wh:-0}" -eq "$2" ]; }
if wait_for 10 window_is 1200 900 && window_is 1200 900 &&
   [ $((wx - 40)) -le 2 ] && [ $((40 - wx)) -le 2 ] && [ $((wy - 62)) -le 40 ] && [ $((62 - wy)) -le 40 ]; then
  pass "without a window-state document the window is 1200x900, centred"
else
  fail "window geometry without a document: ${wx:-?},${wy:-?} ${ww:-?}x${wh:-?}"
fi

if wait_for 30 grep -q "Linux WebView loaded" "$startup_log"; then
  loaded_after=$((SECONDS - started_at))
  sleep 1
  "$probe" screenshot "$work/loaded.ppm" "$wx" "$wy" "$ww" "$wh" >"$work/loaded.txt"
  read -r _ colours _ curtain _ page <"$work/loaded.txt"
  if awk -v c="$curtain" 'BEGIN { exit !(c < 0.05) }'; then
    pass "the curtain is gone once the page reported loaded (after ${loaded_after}s)"
  else
    fail "the curtain still covers ${curtain} of the window after the page loaded"
  fi
  if [ "$loaded_after" -ge 7 ]; then
    log "note: the page took ${loaded_after}s, close to the curtain's 8 s timeout"
  fi
else
  fail "the page never reported loaded (see $startup_log)"
  "$probe" screenshot "$work/loaded.ppm" "$wx" "$wy" "$ww" "$wh" >"$work/loaded.txt"
  read -r _ colours _ curtain <"$work/loaded.txt"
fi
if [ -n "${page:-}" ] && awk -v p="$page" 'BEGIN { exit !(p > 0.5) }'; then
  pass "the window shows the test page (${page} of it in the page's colour)"
elif [ -z "${page:-}" ] && [ "${colours:-0}" -ge 2 ]; then
  pass "the window shows content (${colours:-0} colours, curtain share ${curtain:-?})"
else
  fail "the window looks blank (${colours:-0} colours, curtain share ${curtain:-?})"
fi

# A tone in, the same tone out through the empty preset the page added. The
# dummy audio server drops blocks when the machine is loaded, which shows as
# energy away from the tone: a measurement is taken again up to three times,
# so only a tone that never comes back clean fails.
tone_ok=0
for attempt in 1 2 3; do
  if tone=$("$probe" tone "Quillmoor Guitar" 2 2>"$work/tone.err"); then
    log "tone (attempt $attempt): $tone"
    read -r _ _ _ _ _ gain _ share <<<"$tone"
    # One voice at pan 0 sounds at cos(pi/4) on each side: -3.01 dB.
    if awk -v g="$gain" -v s="$share" 'BEGIN { exit !(g > -3.5 && g < -2.5 && s > 0.95) }'; then
      tone_ok=1
      break
    fi
  else
    log "tone (attempt $attempt) could not run: $(cat "$work/tone.err")"
  fi
done
if [ "$tone_ok" = 1 ]; then
  pass "a 440 Hz tone passes through the engine (gain ${gain} dB, tone share ${share})"
else
  fail "the tone did not come back unchanged (gain ${gain:-?} dB, tone share ${share:-?})"
fi

# A second start of the same program ends by itself without a second window.
first_pid=$program_pid
start_program "itemId=e2e-item"
if wait_exit 15; then
  pass "a second start ended by itself (exit ${exit_code}); its deep link is not handed over on Linux"
else
  fail "a second start kept running"
  kill "$program_pid" 2>/dev/null
fi
program_pid=$first_pid
windows=$("$probe" windows | awk '$1 == 1' | grep -c " Quillmoor Guitar$")
[ "$windows" -eq 1 ] && pass "still one main window" || fail "$windows main windows after a second start"

# Quitting through the window's close button writes the processor state and
# the window state.
"$probe" close "Quillmoor Guitar" >/dev/null
if wait_exit 20; then pass "closing the window quits (exit ${exit_code})"; else fail "the program did not quit"; fi
grep -q 'name="filterState"' "$settings" && pass "quitting stored filterState" || fail "no filterState in the settings"
grep -q 'name="audioSetup"' "$settings" && pass "quitting stored audioSetup" || fail "no audioSetup in the settings"
if [ -f "$window_state" ] && grep -q '"width": *1200' "$window_state" && grep -q '"height": *900' "$window_state" &&
   grep -q '"maximized": *false' "$window_state"; then
  pass "window-state.json holds 1200x900, not maximised"
else
  fail "window-state.json: $(tr -d '\r\n' <"$window_state" 2>/dev/null || echo missing)"
fi

# --- Second run: a stored maximised state with out-of-range sizes -------------
printf '{"width": 100, "height": 100000, "maximized": true}' >"$window_state"
start_program
watch_curtain
if wait_for 30 has_window "Quillmoor Guitar"; then
  # Without a window manager nobody resizes a maximised window, so only the
  # document shows the state; the curtain, a window of the program's own, is
  # checked when it was seen (it covers the whole display).
  if [ -n "$curtain_seen" ]; then
    [ "$curtain_seen" = "0 0 1280 1024" ] && pass "a maximised start puts the curtain over the whole display" ||
      fail "curtain of a maximised start at $curtain_seen"
  fi
  sleep 2
  "$probe" close "Quillmoor Guitar" >/dev/null
  wait_exit 20 || fail "the program did not quit after the maximised run"
  # 640 wide (the minimum), 8192 high limited to the display; the full-screen
  # bounds were never recorded.
  if grep -q '"width": *640' "$window_state" && grep -q '"height": *1024' "$window_state" &&
     grep -q '"maximized": *true' "$window_state"; then
    pass "quitting while maximised keeps 640x1024 and maximized true"
  else
    fail "window-state.json after the maximised run: $(tr -d '\r\n' <"$window_state")"
  fi
else
  fail "no main window in the maximised run"
fi

# --- A full-screen kiosk start -------------------------------------------------
printf '{"width": 800, "height": 600, "maximized": false}' >"$window_state"
start_program --fullscreen --kiosk
watch_curtain
if [ -n "$curtain_seen" ]; then
  [ "$curtain_seen" = "0 0 1280 1024" ] && pass "--fullscreen puts the curtain over the whole display" ||
    fail "curtain of a --fullscreen start at $curtain_seen"
fi
if wait_for 30 has_window "Quillmoor Guitar" && wait_for 10 window_is 1280 1024; then
  pass "--kiosk gives the window the whole display"
else
  fail "kiosk window geometry: ${wx:-?},${wy:-?} ${ww:-?}x${wh:-?}"
fi
"$probe" close "Quillmoor Guitar" >/dev/null
wait_exit 20 || fail "the program did not quit after the kiosk run"

# --- Ended by the system: SIGTERM quits as the close button does -------------
# The program starts in a session of its own, so whatever it leaves behind
# (the web view's child, WebKit's processes) is found wherever it was reparented.
start_program_in_session() {
  setsid "$program" "$@" >>"$work/program.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}
session_processes() { ps -e -o sid=,stat=,pid=,args= | awk -v s="$program_pid" '$1 == s && $2 !~ /^Z/'; }
session_has_webkit() { session_processes | grep -q WebKit; }
session_empty() { [ -z "$(session_processes)" ]; }
# Waits up to 2 s (what the issue measures) for the session to empty.
session_empties_within_2s() {
  local deadline=$(( $(date +%s%N) + 2000000000 ))
  until session_empty; do
    [ "$(date +%s%N)" -ge "$deadline" ] && return 1
    sleep 0.02
  done
}
loaded_lines() { grep -c "Linux WebView loaded" "$startup_log" 2>/dev/null || echo 0; }
page_loaded_again() { [ "$(loaded_lines)" -gt "$1" ]; }

sed -i '/name="filterState"/d' "$settings"
printf '{"width": 800, "height": 600, "maximized": false}' >"$window_state"
loaded_before=$(loaded_lines)
start_program_in_session
if wait_for 30 has_window "Quillmoor Guitar" && wait_for 30 page_loaded_again "$loaded_before" &&
   wait_for 30 session_has_webkit; then
  kill -TERM "$program_pid"
  if session_empties_within_2s; then
    pass "SIGTERM ends the program and every process of its web view within 2 s"
  else
    fail "2 s after SIGTERM these were left: $(session_processes | tr '\n' ';')"
  fi
  wait_exit 20
  # Ended by itself, not by the signal or a crash (a sanitizer build may end
  # with its own status after a normal quit).
  if [ "${exit_code:-timeout}" != timeout ] && [ "$exit_code" -lt 128 ]; then
    pass "SIGTERM quits normally (exit ${exit_code})"
  else
    fail "SIGTERM: exit ${exit_code:-?}"
  fi
  grep -q 'name="filterState"' "$settings" && pass "SIGTERM stored filterState" || fail "no filterState after SIGTERM"
  grep -q '"width": *800' "$window_state" && pass "SIGTERM stored the window state" ||
    fail "window-state.json after SIGTERM: $(tr -d '\r\n' <"$window_state")"
else
  fail "the SIGTERM run did not come up (window, page and web view)"
fi
for pid in $(session_processes | awk '{ print $3 }'); do kill -KILL "$pid" 2>/dev/null; done

# --- A symbolic-link loop in the UI folder ------------------------------------
# Two links back to "ui" inside "ui/css": the read-ahead of the page's files
# must neither run without end nor hold up quitting.
mkdir -p "$work/resources/ui/css"
ln -s .. "$work/resources/ui/css/up"
ln -s "$work/resources/ui" "$work/resources/ui/css/again"
loaded_before=$(loaded_lines)
start_program_in_session
if wait_for 30 has_window "Quillmoor Guitar" && wait_for 30 page_loaded_again "$loaded_before"; then
  sleep 1
  "$probe" close "Quillmoor Guitar" >/dev/null
  if session_empties_within_2s; then
    pass "with a link loop in the UI folder, quitting finishes within 2 s"
  else
    fail "with a link loop in the UI folder, 2 s after closing these were left: $(session_processes | tr '\n' ';')"
  fi
  wait_exit 20
  if [ "${exit_code:-timeout}" != timeout ] && [ "$exit_code" -lt 128 ]; then
    pass "the link-loop run quits normally (exit ${exit_code})"
  else
    fail "link-loop run: exit ${exit_code:-?}"
  fi
else
  fail "the link-loop run did not come up"
fi
for pid in $(session_processes | awk '{ print $3 }'); do kill -KILL "$pid" 2>/dev/null; done
rm -f "$work/resources/ui/css/up" "$work/resources/ui/css/again"

# --- Third run: another edition holds the product's lock ----------------------
before=$(md5sum "$settings" | cut -d' ' -f1)
lock="$XDG_RUNTIME_DIR/QuillmoorGuitarStandaloneApp"
(exec 9>"$lock"; flock -n 9 && exec sleep 60) &
holder_pid=$!
pids+=("$holder_pid")
sleep 0.5
start_program
if wait_for 20 has_window "Quillmoor Guitar"; then
  pass "a held product lock shows the alert"
  [ "$(md5sum "$settings" | cut -d' ' -f1)" = "$before" ] && pass "the alert path leaves the settings untouched" ||
    fail "the alert path changed the settings file"
  if [ "$("$probe" closable "Quillmoor Guitar")" = closable ]; then
    pass "the alert has the window manager's close button"
  else
    fail "the alert has no close button of the window manager"
  fi
  "$probe" close "Quillmoor Guitar" >/dev/null
  if wait_exit 15; then pass "closing the alert quits (exit ${exit_code})"; else fail "the alert did not quit"; fi
else
  fail "no alert while another program holds the product lock"
fi
kill "$holder_pid" 2>/dev/null

# --- Fourth run: no display --------------------------------------------------
rm -f "$lock"
before=$(md5sum "$settings" | cut -d' ' -f1)
# JUCE falls back to ":0" when DISPLAY is unset, which may be the test's own
# server: name a display that does not exist instead.
no_display=$(( ${DISPLAY#:} + 100 ))
while [ -e "/tmp/.X11-unix/X$no_display" ]; do no_display=$((no_display + 1)); done
DISPLAY=":$no_display" "$program" >"$work/no-display.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
if ! wait_exit 30; then
  fail "without a display the program keeps running unseen"
elif [ "$exit_code" = 0 ]; then
  fail "without a display the program ended with status 0"
elif ! grep -q "no display" "$work/no-display.log"; then
  fail "without a display the program did not say why: $(cat "$work/no-display.log")"
elif [ -e "$lock" ]; then
  fail "without a display the program took the product lock"
elif [ "$(md5sum "$settings" | cut -d' ' -f1)" != "$before" ]; then
  fail "without a display the program changed the settings"
else
  pass "without a display the program says why and ends (exit ${exit_code}), takes no lock, leaves the settings alone"
fi
kill "$program_pid" 2>/dev/null

if [ "$failures" -gt 0 ]; then
  log "$failures check(s) failed; program output in $work/program.log"
  exit 1
fi
log "all checks passed"
