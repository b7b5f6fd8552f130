# What the standalone program's end-to-end scripts share: their log lines, the
# clean-up of what they started, waiting for a condition, a private X display
# and a private JACK server with the dummy driver. Sourced by each script after
# it has set $work (its private folder), $probe (quillmoor_e2e_probe),
# failures=0 and pids=() (what cleanup stops; E2E_KILL_SIGNAL, TERM unless set).

log() { printf '[%3ds] %s\n' "$SECONDS" "$*"; }
fail() { log "FAIL: $*"; failures=$((failures + 1)); }
pass() { log "ok: $*"; }

cleanup() {
  for pid in "${pids[@]}"; do kill "-${E2E_KILL_SIGNAL:-TERM}" "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; else log "kept $work for inspection"; fi
}
trap cleanup EXIT

# Waits up to $1 seconds for the command in the remaining arguments to succeed.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# A private display of our own in DISPLAY, its server's pid in $xvfb_pid, with
# a display number from $1 to $1 + 399. A free number is tried a few times
# (-displayfd races with other servers that start at the same time), and the
# first that answers is kept. The window-manager atoms are set, so that the
# program takes a close request as from a desktop (Xvfb keeps them: it runs
# with -noreset).
start_display() {
  local first=$1 attempt n
  for attempt in 1 2 3 4 5; do
    n=$(( (RANDOM % 400) + first ))
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >>"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    if wait_for 10 "$probe" atoms; then
      pids+=("$xvfb_pid")
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  done
  return 1
}

# A private JACK server named $1 with the dummy driver at 48 kHz, 256 frames;
# no other server is ever started for us.
start_jack_dummy() {
  export JACK_DEFAULT_SERVER=$1
  export JACK_NO_START_SERVER=1
  jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 -C 2 -P 2 >"$work/jackd.log" 2>&1 &
  pids+=($!)
  wait_for 10 jack_lsp system:playback_1
}
