#!/usr/bin/env bash
# Memory benchmark (not a test): what the whole program holds, as proportional set size (PSS,
# /proc/PID/smaps_rollup) of each of its processes: the back end and everything it started
# (WebKit's web and network processes, bubblewrap and its D-Bus proxy when the web process is
# sandboxed). The program (release build) runs on a virtual display (Xvfb) in the sandbox world
# (scripts/sandbox.sh), so that its service, the servers' images and the proxies are there:
#   1. the idle main screen: the server rows and their images drawn, nothing clicked;
#   2. connected: Connect clicked (as scripts/run.sh clicks it) and the tunnel up.
# Target: the whole program under 150 MB on the idle main screen.
#
#   sudo bench/program-memory.sh              builds release binaries in build/bench if needed
#   BUILD=build/release SETTLE=5 SHOTS=/tmp/shots bench/program-memory.sh
#     BUILD   build directory with main/vantrelo, tools/devservice, tools/game-standin, tools/xudp-server
#     SETTLE  seconds to wait after each state is reached before reading (default 5)
#     SHOTS   a folder to keep a screenshot of each state in
#     SMAPS   a folder to keep each process's /proc/PID/smaps in, per state
#     IDLE_ONLY=1  skip the connected state
# Prints one table on standard output, then the idle PSS by what is mapped (libraries, the GL
# driver, heap; bench/lib/smaps-groups.awk); progress goes to standard error. Environment variables
# reach the program, so WebKit's own (WEBKIT_*) can be tried without a rebuild. Where the memory
# goes and what was tried: docs/program-memory.md.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

BUILD=${BUILD:-build/bench}
SETTLE=${SETTLE:-5}
SHOTS=${SHOTS:-}
SMAPS=${SMAPS:-}
IDLE_ONLY=${IDLE_ONLY:-}

[ "$(id -u)" = 0 ] || { echo "needs root (namespaces; the program runs as root)" >&2; exit 1; }
source bench/lib/common.sh
bench_need Xvfb:xvfb xdotool:xdotool import:imagemagick

bench_build_release vantrelo devservice game-standin xudp-server >&2 || { echo "build failed" >&2; exit 1; }
program_file=$(realpath "$BUILD/main/vantrelo")

source scripts/sandbox.sh
pids=()
work=$(mktemp -d)
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  sandbox_down
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
SANDBOX_BUILD=$(realpath "$BUILD") sandbox_up >&2 || exit 1

source scripts/lib/virtual-display.sh
source scripts/lib/desktop-user.sh
source scripts/lib/connect-control.sh
virtual_display_start "$work" "$work/xvfb.log" || { echo "Xvfb did not start" >&2; exit 1; }
pids+=("$VIRTUAL_DISPLAY_PID")

started=$(date +%s.%N)
# As the desktop's user; its tunnel helper as root, through pkexec.
desktop_user_exec "$work" "$program_file" >"$work/vantrelo.out" 2>"$work/vantrelo.log" &
pids+=($!)
program=$!
# The rows' images are fetched once the page has the service's server list and has drawn it.
for _ in $(seq 1 600); do
  grep -q "GET /images/" "$SANDBOX_DIR/devservice.log" && break
  kill -0 "$program" 2>/dev/null || { echo "the program ended early" >&2; exit 1; }
  sleep 0.1
done
grep -q "GET /images/" "$SANDBOX_DIR/devservice.log" || { echo "the page never drew its rows" >&2; exit 1; }
drawn=$(date +%s.%N)
window=$(xdotool search --sync --onlyvisible --name '^Vantrelo$' | head -n 1)
[ -n "$window" ] || { echo "no window" >&2; exit 1; }

# The program's own process: $program is the shell that started it, or the program itself.
program_pid() {
  local frontier=$program pid
  while [ -n "$frontier" ]; do
    for pid in $frontier; do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$program_file" ] && { echo "$pid"; return 0; }
    done
    frontier=$(for pid in $frontier; do pgrep -P "$pid"; done)
  done
  return 1
}

# The program and everything it started, one "pid name" line each.
program_tree() {
  local root tree frontier parent
  root=$(program_pid) || return
  tree=$root frontier=$root
  while [ -n "$frontier" ]; do
    frontier=$(for parent in $frontier; do pgrep -P "$parent"; done)
    tree="$tree $frontier"
  done
  for pid in $tree; do
    [ -r "/proc/$pid/smaps_rollup" ] && echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
  done
}

# STATE: one row per process and a total, in kB: PSS and its anonymous, file and shared-memory parts.
declare -A table
states=()
others=0
read_state() {
  local state=$1 pid name pss anon file shmem rows=""
  local total=0 total_anon=0 total_file=0 total_shmem=0
  while read -r pid name; do
    read -r pss anon file shmem < <(awk '/^Pss:/{p=$2} /^Pss_Anon:/{a=$2} /^Pss_File:/{f=$2}
      /^Pss_Shmem:/{s=$2} END{print p+0, a+0, f+0, s+0}' "/proc/$pid/smaps_rollup" 2>/dev/null)
    [ -n "${pss:-}" ] || continue
    mkdir -p "$work/smaps" && cp "/proc/$pid/smaps" "$work/smaps/$state-$name-$pid.smaps"
    [ -n "$SMAPS" ] && mkdir -p "$SMAPS" && cp "/proc/$pid/smaps" "$SMAPS/$state-$name-$pid.smaps"
    rows+="$name $pid $pss $anon $file $shmem"$'\n'
    total=$((total + pss)) total_anon=$((total_anon + anon))
    total_file=$((total_file + file)) total_shmem=$((total_shmem + shmem))
  done < <(program_tree)
  table[$state]="$rows""total - $total $total_anon $total_file $total_shmem"
  # Other processes that map WebKit (another copy of the program, a test) share the libraries'
  # pages and so lower these figures.
  local seen
  seen=$(grep -l libwebkit2gtk /proc/[0-9]*/maps 2>/dev/null | cut -d/ -f3 |
    grep -cvxF -f <(program_tree | cut -d' ' -f1))
  [ "${seen:-0}" -gt "$others" ] && others=$seen
  states+=("$state")
  [ -n "$SHOTS" ] && mkdir -p "$SHOTS" && import -window "$window" "$SHOTS/$state.png"
}

sleep "$SETTLE"
read_state idle

connect_note=""
if [ -z "$IDLE_ONLY" ]; then
  # The Connect control in the 1350 x 760 window; the top of its gradient turns red once connected.
  connected() {
    local pixel
    pixel=$(import -window "$window" -crop "1x1+$connect_button_x+$connect_button_top" -depth 8 txt:- 2>/dev/null |
      grep -o '#[0-9A-F]\{6\}' | head -n 1)
    [ -n "$pixel" ] && [ $((16#${pixel:1:2})) -gt 150 ] && [ $((16#${pixel:5:2})) -lt 80 ]
  }
  xdotool mousemove --window "$window" "$connect_button_x" "$connect_button_y" click 1
  ok=no
  for _ in $(seq 1 300); do
    connected && { ok=yes; break; }
    grep -q '^Next config' "$work/vantrelo.out" && break
    sleep 0.1
  done
  if [ $ok = yes ]; then
    sleep "$SETTLE"
    read_state connected
  else
    connect_note="(connected: not reached, the first variant did not connect)"
  fi
fi

mb() { awk -v k="$1" 'BEGIN{printf "%.1f", k / 1024}'; }
printf 'program memory, PSS in MB (and its anonymous, file and shared-memory parts); page drawn %.1f s after start\n' \
  "$(awk "BEGIN{print $drawn - $started}")"
printf '%-10s %-26s %8s %8s %8s %8s\n' state process PSS anon file shmem
for state in "${states[@]}"; do
  while read -r name pid pss anon file shmem; do
    [ -n "$name" ] || continue
    label=$name
    [ "$pid" != - ] && label="$name ($pid)"
    printf '%-10s %-26s %8s %8s %8s %8s\n' "$state" "$label" "$(mb "$pss")" "$(mb "$anon")" \
      "$(mb "$file")" "$(mb "$shmem")"
  done <<<"${table[$state]}"
done
total_idle=$(awk '$1=="total"{print $3}' <<<"${table[idle]}")
printf 'whole program on the idle main screen: %s MB (target < 150 MB) %s\n' "$(mb "$total_idle")" "$connect_note"
echo
echo "idle main screen, PSS in MB by what is mapped:"
awk -f bench/lib/smaps-groups.awk "$work"/smaps/idle-*.smaps
[ "$others" -eq 0 ] || echo "note: $others other processes mapped WebKit meanwhile; shared pages make these figures lower"
