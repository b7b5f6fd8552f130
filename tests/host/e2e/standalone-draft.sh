#!/usr/bin/env bash
# Unsaved work survives a quit that cannot ask: the standalone program with
# its real web UI, on a private Xvfb display and in private folders.
#   standalone-draft.sh <quillmoor-guitar> <quillmoor_e2e_probe>
# For SIGINT, SIGTERM and the display going away (as when a desktop session
# ends): a start in which the page saves a preset and edits it, the end, a
# start in which the page is offered the kept draft and restores it (checked
# in the engine's state and in the page's), the window's close, which asks
# about the restored edit and is answered Discard, and (after SIGINT) a start
# that offers nothing. The page is played by
# draft-player.js, loaded after the program's own modules; it reports through
# the engine's debug snapshot. The offer dialog's screenshot is kept as
# standalone-draft-offer.ppm in the working folder. Exits 77 (skipped) only
# when no display can be started or jq is missing.
set -uo pipefail

program=$(realpath "$1")
probe=$(realpath "$2")
here=$(dirname "$(realpath "$0")")

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-draft-e2e.XXXXXX")
failures=0
pids=()

E2E_KILL_SIGNAL=KILL
source "$here/e2e-lib.sh"

command -v jq >/dev/null || { log "SKIP: jq is not installed"; exit 77; }
[ -f "$(dirname "$program")/resources/ui/index.html" ] || { fail "the build did not place ui/ beside $program"; exit 1; }

command -v Xvfb >/dev/null || { log "SKIP: Xvfb is not installed"; exit 77; }
start_display 900 || { log "SKIP: no X display could be started"; exit 77; }

# No audio server of anyone else's: the device stays closed, which this test
# does not need.
export JACK_DEFAULT_SERVER="quillmoor-draft-none-$$" JACK_NO_START_SERVER=1

# The program's own UI with the player loaded after its modules.
mkdir -p "$work/resources"
cp -r "$(dirname "$program")/resources/ui" "$work/resources/ui"
cp "$here/draft-player.js" "$work/resources/ui/js/draft-player.js"
sed -i 's|<script type="module" src="js/main.js"></script>|&\n<script type="module" src="js/draft-player.js"></script>|' \
  "$work/resources/ui/index.html"
grep -q 'draft-player.js' "$work/resources/ui/index.html" || { fail "the player could not be added to the page"; exit 1; }
export QUILLMOOR_RESOURCE_ROOT="$work/resources"

# Each start's player reports afresh. The program runs in a session of its
# own, so that what its web view leaves behind when the display goes is found.
start_program() {
  rm -f "$snapshot"
  setsid "$program" >>"$work/program.log" 2>&1 &
  program_pid=$!
  pids+=("$program_pid")
}
end_leftovers() {
  local pid
  for pid in $(ps -e -o sid=,pid= | awk -v s="$program_pid" '$1 == s { print $2 }'); do kill -KILL "$pid" 2>/dev/null; done
}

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

# The player's last report (the engine's debug snapshot, rewritten with each
# report) lists this phase among those it has passed, or "failed".
reported() {
  jq -e --arg p "$1" '.ui.phases | index($p) or index("failed")' "$snapshot" >/dev/null 2>&1
}
# Waits for the phase; a failed player is a failure with its reason.
wait_phase() {
  if ! wait_for "$2" reported "$1"; then
    fail "the page never reported '$1' (last: $(jq -c '.ui // empty' "$snapshot" 2>/dev/null))"
    return 1
  fi
  if jq -e '.ui.phases | index("failed")' "$snapshot" >/dev/null; then
    fail "the page's player stopped before '$1': $(jq -r '.ui.error' "$snapshot")"
    return 1
  fi
}
ui() { jq -c ".ui.$1" "$snapshot"; }

window_geometry() { "$probe" windows | awk '$1 == 1 && substr($0, index($0, $7)) == "Quillmoor Guitar" { print $3, $4, $5, $6; exit }'; }

# run_case <INT|TERM|display> <yes|no>: the program is ended by that signal,
# or by its display going away; "yes" checks a start after the Discard.
run_case() {
  local signal=$1 check_after=$2
  local how="SIG$signal"
  [ "$signal" = display ] && how="its display going away"
  log "--- ended by $how"
  local home="$work/home-$signal"
  rm -rf "$home"
  mkdir -p "$home/.config" "$work/runtime-$signal"
  chmod 700 "$work/runtime-$signal"
  export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/runtime-$signal"
  snapshot="$home/.config/Quillmoor Guitar/data/v1/logs/debug-state.json"

  # 1. A saved preset, then an unsaved edit; then the signal.
  start_program
  wait_phase edited 90 || return
  local saved_id
  saved_id=$(jq -r '.ui.presetId' "$snapshot")
  [ "$(ui offered)" = false ] && pass "$signal: a fresh profile offers no draft" || fail "$signal: a fresh profile offered a draft"
  pass "$signal: the page saved preset $saved_id and edited it (drive $(ui drive), unsaved $(ui dirty))"
  if [ "$signal" = display ]; then
    # The X server goes, as at the end of a desktop session: Xlib ends the program.
    kill "$xvfb_pid"
    wait "$xvfb_pid" 2>/dev/null
    if wait_exit 20; then pass "display: the program ends with its display (exit $exit_code)"; else fail "display: the program kept running"; fi
    end_leftovers
    start_display 900 || { fail "display: no second display"; return; }
  else
    kill "-$signal" "$program_pid"
    if wait_exit 20 && [ "$exit_code" -lt 128 ]; then
      pass "$signal with an unsaved edit quits normally (exit $exit_code)"
    else
      fail "$signal: exit ${exit_code:-?}"
      return
    fi
  fi

  # 2. The next start offers the draft; Restore gives the edit back, unsaved.
  start_program
  wait_phase ready 90 || return
  if [ "$(ui offered)" != true ]; then
    fail "$signal: the start after that offers no draft (presetDraft $(ui offer))"
    kill -KILL "$program_pid" 2>/dev/null
    wait_exit 10
    end_leftovers
    return
  fi
  pass "$signal: the next start offers the draft $(ui offer)"
  wait_phase offered 30 || return
  log "the offer: $(ui question)"
  if [ "$signal" = INT ]; then
    read -r wx wy ww wh <<<"$(window_geometry)"
    "$probe" screenshot "$PWD/standalone-draft-offer.ppm" "$wx" "$wy" "$ww" "$wh" >"$work/offer.txt" &&
      log "screenshot of the offer: $PWD/standalone-draft-offer.ppm ($(cat "$work/offer.txt"))"
  fi
  wait_phase restored 30 || return
  # The engine's side: its working preset (the state the snapshot carries) is
  # the one it was edited from, and holds the edit.
  local engine_id engine_drive
  engine_id=$(jq -r '.backend.presetId' "$snapshot")
  engine_drive=$(jq -r '[.backend.preset | .. | objects | select(.label? == "Overdrive") | .params.drive] | first' "$snapshot")
  if [ "$engine_id" = "$saved_id" ] && [ "$engine_drive" = 0.5 ]; then
    pass "$signal: Restore makes the edited $engine_id active in the engine again (drive $engine_drive)"
  else
    fail "$signal: after Restore the engine holds preset $engine_id with drive $engine_drive"
  fi
  if [ "$(ui dirty)" = true ] && [ "$(ui presetDraft)" = null ] && [ "$(ui presetId)" = "\"$saved_id\"" ]; then
    pass "$signal: the page shows the restored edit as unsaved, and the draft is gone"
  else
    fail "$signal: after Restore the page shows $(jq -c .ui "$snapshot")"
  fi

  # 3. The window's close asks about the restored edit; Discard quits.
  "$probe" close "Quillmoor Guitar" >/dev/null
  wait_phase asked 20 && pass "$signal: closing the window asks about the restored edit"
  if wait_exit 20 && [ "$exit_code" -lt 128 ]; then pass "$signal: Discard quits (exit $exit_code)"; else fail "$signal: no quit after Discard"; fi

  end_leftovers

  # 4. Nothing is offered after that quit (the player edits again; the close is answered Discard).
  if [ "$check_after" = yes ]; then
    start_program
    if wait_phase edited 90; then
      [ "$(ui offered)" = false ] && pass "$signal: after Discard the next start offers nothing" ||
        fail "$signal: after Discard the next start offers $(ui offer)"
    fi
    "$probe" close "Quillmoor Guitar" >/dev/null
    wait_phase asked 20
    wait_exit 20 || fail "$signal: no quit after the last Discard"
    end_leftovers
  fi
}

run_case INT yes
run_case TERM no
run_case display no

if [ "$failures" -gt 0 ]; then
  log "$failures check(s) failed; program output in $work/program.log"
  exit 1
fi
log "all checks passed"
