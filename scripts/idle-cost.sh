#!/usr/bin/env bash
# What the standalone program costs at idle: the CPU of its whole process tree
# (the program and the web view's processes) on silence, with the page shown
# and its meters running, as a share of one core, and how often its threads
# wake (each wake-up of a thread that slept is a large part of the cost).
#   scripts/idle-cost.sh [seconds] [program]
# Runs the program (default build/host/quillmoor-guitar) on a fresh profile,
# which opens on the factory default preset, on a private Xvfb display and a
# private JACK server with its dummy driver at 48 kHz and 128 frames, waits
# for the page and lets it settle, then reads the CPU time of every process
# and thread from /proc over the window (default 60 s). Prints the total, each
# process and the program's busiest threads, and the load average; beside
# them, as anchors, what the JACK server and the X server cost in the same
# window (jackd wakes once a period as the audio thread does, so its share
# shows what a wake-up costs on this machine at that moment). A measurement,
# not a test: it passes or fails nothing.
#
# A bare Xvfb reports no refresh rate and no desktop work area, so JUCE's
# window wakes 100 times a second for its vertical blank. QM_IDLE_DISPLAY_HZ=60
# gives the display a 60 Hz mode and the work area a desktop's window manager
# sets, as a player's screen has (needs xrandr and xprop).
#
# QM_IDLE_SPECTRUM=<node> measures with the signal path's spectrum open on that
# node ("output" for what leaves the chain): the page is then served from a
# copy of the program's resources whose index.html opens it through the page's
# test hook once the page is ready; nothing else of the page differs.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$(realpath "${2:-$root/build/host/quillmoor-guitar}")
settle=${QM_IDLE_SETTLE:-15}
rate=48000
frames=128

[ -x "$program" ] || { echo "idle-cost: no program at $program (build the target quillmoor-guitar)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "idle-cost: Xvfb is not installed" >&2; exit 1; }
command -v jackd >/dev/null || { echo "idle-cost: jackd is not installed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-idle-cost.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}

# A display of our own.
display_ok=""
for attempt in 1 2 3 4 5; do
  n=$(( (RANDOM % 400) + 900 ))
  { [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; } && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if wait_for 10 test -S "/tmp/.X11-unix/X$n"; then
    pids+=("$xvfb_pid")
    export DISPLAY=":$n"
    display_ok=1
    break
  fi
  kill "$xvfb_pid" 2>/dev/null || true
done
[ -n "$display_ok" ] || { echo "idle-cost: no X display could be started" >&2; exit 1; }
display_hz=${QM_IDLE_DISPLAY_HZ:-}
if [ -n "$display_hz" ]; then
  command -v xrandr >/dev/null && command -v xprop >/dev/null ||
    { echo "idle-cost: QM_IDLE_DISPLAY_HZ needs xrandr and xprop (x11-xserver-utils, x11-utils)" >&2; exit 1; }
  # 1280x1024 with the standard timing's totals, its pixel clock scaled to the rate.
  clock=$(echo "1688 * 1066 * $display_hz / 1000000" | bc -l)
  xrandr --newmode "idle_$display_hz" "$clock" 1280 1328 1440 1688 1024 1025 1028 1066 +hsync +vsync
  xrandr --addmode screen "idle_$display_hz"
  xrandr --output screen --mode "idle_$display_hz"
  xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA "0, 0, 1280, 1024"
fi

# A JACK server of our own with the dummy driver.
export JACK_DEFAULT_SERVER="quillmoor-idle-$$"
export JACK_NO_START_SERVER=1
jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r "$rate" -p "$frames" -C 2 -P 2 >"$work/jackd.log" 2>&1 &
jackd_pid=$!
pids+=("$jackd_pid")
wait_for 10 jack_lsp system:playback_1 || { echo "idle-cost: the dummy JACK server did not start" >&2; exit 1; }

# A fresh profile that opens the JACK device.
home="$work/home"
mkdir -p "$home/.config" "$work/runtime"
chmod 700 "$work/runtime"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/runtime"
unset QUILLMOOR_RESOURCE_ROOT
cat >"$home/.config/Quillmoor Guitar.settings" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="$rate.0" audioDeviceBufferSize="$frames"/>
  </VALUE>
</PROPERTIES>
XML
startup_log="$home/.config/Quillmoor Guitar/logs/quillmoor-startup.log"

spectrum=${QM_IDLE_SPECTRUM:-}
if [ -n "$spectrum" ]; then
  [[ "$spectrum" =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "idle-cost: QM_IDLE_SPECTRUM names a node: letters, digits, _ . -" >&2; exit 1; }
  resources="$(dirname "$program")/resources"
  [ -f "$resources/ui/index.html" ] || { echo "idle-cost: no resources/ui beside $program" >&2; exit 1; }
  cp -r "$resources" "$work/resources"
  printf '%s\n' "<script type=\"module\">const open = () => { const hook = window.__quillmoor;" \
    " if (hook && hook.readyAt !== null && hook.spectrum) hook.spectrum.open('$spectrum'); else setTimeout(open, 200); };" \
    " open();</script>" >>"$work/resources/ui/index.html"
  export QUILLMOOR_RESOURCE_ROOT="$work/resources"
fi

"$program" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
wait_for 60 grep -q "Linux WebView loaded" "$startup_log" || { echo "idle-cost: the page never loaded" >&2; exit 1; }
wait_for 20 jack_lsp "Quillmoor Guitar:in_1" || { echo "idle-cost: the program did not open the JACK device" >&2; exit 1; }
sleep "$settle"

# The program and every process below it.
tree() {
  local queue=("$program_pid") pid child
  while [ "${#queue[@]}" -gt 0 ]; do
    pid=${queue[0]}; queue=("${queue[@]:1}")
    echo "$pid"
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do queue+=("$child"); done
  done
}
# One line per thread: pid tid ticks process-name thread-name policy wake-ups.
sample() {
  local pid tid wakes
  for pid in $(tree); do
    for tid in /proc/"$pid"/task/*; do
      [ -r "$tid/stat" ] || continue
      wakes=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$tid/status" 2>/dev/null || true)
      awk -v pid="$pid" -v tid="${tid##*/}" -v pname="$(cat /proc/"$pid"/comm 2>/dev/null)" -v wakes="${wakes:-0}" '{
        s = $0; sub(/^[^(]*\(/, "", s); comm = s; sub(/\).*$/, "", comm); sub(/^.*\) /, "", s)
        split(s, f, " "); gsub(/ /, "_", comm); gsub(/ /, "_", pname)
        print pid, tid, f[12] + f[13], pname, comm, f[39], wakes }' "$tid/stat" 2>/dev/null || true
    done
  done
}
# The servers beside the program, as anchors: what their own wake-ups cost in
# the same window. One line per server: name, CPU ticks, wake-ups.
servers() {
  local name pid tid ticks wakes
  for name in jackd:$jackd_pid Xvfb:$xvfb_pid; do
    pid=${name#*:}
    ticks=$(awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' /proc/"$pid"/stat 2>/dev/null || echo 0)
    wakes=0
    for tid in /proc/"$pid"/task/*; do
      wakes=$((wakes + $(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$tid/status" 2>/dev/null || echo 0)))
    done
    echo "${name%%:*} $ticks $wakes"
  done
}
hz=$(getconf CLK_TCK)
sample >"$work/before"
servers >"$work/servers-before"
start=$(date +%s.%N)
sleep "$seconds"
sample >"$work/after"
servers >"$work/servers-after"
elapsed=$(echo "$(date +%s.%N) - $start" | bc -l)
load=$(cut -d' ' -f1-3 /proc/loadavg)

awk -v hz="$hz" -v elapsed="$elapsed" -v main="$program_pid" '
  FNR == NR { before[$2] = $3; wokenBefore[$2] = $7; next }
  {
    ticks = $3 - ($2 in before ? before[$2] : 0)
    if (ticks < 0) ticks = 0
    total += ticks
    woken = $7 - ($2 in wokenBefore ? wokenBefore[$2] : 0)
    if (woken > 0) wakes += woken
    process[$1] += ticks; pname[$1] = $4 ($1 == main ? "_(program)" : "")
    if ($1 == main && ticks > 0) {
      # Most threads of the program carry its own name: the first is the
      # message thread, a real-time one is the audio thread.
      name = $2 == main ? "message_thread" : ($6 == 1 || $6 == 2) ? "real-time_(audio)" : $5
      thread[$2 " " name] = ticks
      threadWakes[$2 " " name] = woken > 0 ? woken : 0
    }
  }
  END {
    pct = 100 / (hz * elapsed)
    printf "T %.2f\n", total * pct
    printf "W %.0f\n", wakes / elapsed
    for (p in process) printf "P %.2f %s\n", process[p] * pct, pname[p]
    for (t in thread) {
      split(t, k, " ")
      printf "H %.2f %s_(thread_%s),_%.0f_wake-ups/s\n", thread[t] * pct, k[2], k[1], threadWakes[t] / elapsed
    }
  }' "$work/before" "$work/after" >"$work/result"

printf 'idle cost over %.0f s: %s %% of one core, %s wake-ups a second (load average %s)%s\n' "$elapsed" \
  "$(awk '$1 == "T" { print $2 }' "$work/result")" "$(awk '$1 == "W" { print $2 }' "$work/result")" "$load" \
  "${display_hz:+, display at $display_hz Hz}${spectrum:+, spectrum open on $spectrum}"
echo "  processes:"
awk '$1 == "P"' "$work/result" | sort -k2,2 -rn | awk '{ gsub(/_/, " ", $3); printf "    %6.2f %%  %s\n", $2, $3 }'
echo "  the program's threads:"
awk '$1 == "H"' "$work/result" | sort -k2,2 -rn | head -12 | awk '{ gsub(/_/, " ", $3); printf "    %6.2f %%  %s\n", $2, $3 }'
echo "  beside it, in the same window (not counted above):"
awk -v hz="$hz" -v elapsed="$elapsed" 'FNR == NR { ticks[$1] = $2; wakes[$1] = $3; next }
  { printf "    %6.2f %%  %s, %.0f wake-ups/s\n", ($2 - ticks[$1]) * 100 / (hz * elapsed), $1, ($3 - wakes[$1]) / elapsed }' \
  "$work/servers-before" "$work/servers-after"
