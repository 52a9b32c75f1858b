#!/usr/bin/env bash
# Benchmark in the sandbox world (not a test; prints figures beside their targets):
#   - time from the click on Connect to the connected look of the control, against the floor
#     of the fixed waits (the page's 1000 ms delay and the 2 s settle time; target: within 0.3 s)
#   - the whole program's memory once connected: the back end and WebKit's processes, as
#     proportional set size (target: under 150 MB)
#   - the game stand-in's UDP round trip: before Connect (no tunnel) and through the tunnel, to
#     the N2 host (direct outbound) and to a game server (proxy) (target: under 0.2 ms added);
#     the proxy's side of the game's UDP is the sandbox's xudp-server (XUDP), not v2ray
#
# usage: bench/sandbox-connect.sh [BUILD_DIR]   (root; build the dev preset first)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/dev}")
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
source "$root/bench/lib/common.sh"
bench_need Xvfb:xvfb xdotool:xdotool import:imagemagick

source "$root/scripts/sandbox.sh"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  sandbox_down
  rm -rf "$work"
}
work=$(mktemp -d)
trap cleanup EXIT
trap 'exit 130' INT TERM
SANDBOX_BUILD=$build sandbox_up || exit 1

source "$root/scripts/lib/virtual-display.sh"
source "$root/scripts/lib/desktop-user.sh"
source "$root/scripts/lib/connect-control.sh"
virtual_display_start "$work" "$work/xvfb.log" || { echo "Xvfb did not start" >&2; exit 1; }
pids+=("$VIRTUAL_DISPLAY_PID")

rounds=200
udp_rtt() { # NAMESPACE PROGRAM ADDR:PORT -> median microseconds, or "-"
  sandbox_exec_ns "$1" "$2" play --udp "$3" --rounds $rounds 2>/dev/null | awk '/ ok /{print $NF; f=1} END{if(!f) print "-"}'
}
before_n2=$(udp_rtt machine "$SANDBOX_GAME" "$SANDBOX_N2_HOST:$SANDBOX_GAME_PORT")

# As the desktop's user; its tunnel helper as root, through pkexec.
desktop_user_exec "$work" "$build/main/vantrelo" >"$work/vantrelo.out" 2>"$work/vantrelo.log" &
pids+=($!)
program=$!
for _ in $(seq 1 600); do
  grep -q "GET /images/" "$SANDBOX_DIR/devservice.log" && break
  sleep 0.1
done
sleep 1
window=$(xdotool search --onlyvisible --name '^Vantrelo$' | head -n 1)
[ -n "$window" ] || { echo "no window" >&2; exit 1; }
connected() {
  local pixel
  pixel=$(import -window "$window" -crop "1x1+$connect_button_x+$connect_button_top" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -n 1)
  [ -n "$pixel" ] && [ $((16#${pixel:1:2})) -gt 150 ] && [ $((16#${pixel:5:2})) -lt 80 ]
}
clicked=$(date +%s.%N)
xdotool mousemove --window "$window" "$connect_button_x" "$connect_button_y" click 1
ok=no
for _ in $(seq 1 600); do
  connected && { ok=yes; break; }
  grep -q '^Next config' "$work/vantrelo.out" && break
  sleep 0.02
done
done_at=$(date +%s.%N)
if [ $ok != yes ]; then
  echo "the first variant did not connect; see the trace:" >&2
  grep -E '^(tryCount|Next config|\[ERROR\])' "$work/vantrelo.out" >&2
  exit 1
fi
sleep 1
pss_kb=0
# The program and everything it started (WebKit's processes, inside bubblewrap or not).
tree=$program
frontier=$program
while [ -n "$frontier" ]; do
  frontier=$(for parent in $frontier; do pgrep -P "$parent"; done)
  tree="$tree $frontier"
done
for pid in $tree; do
  [ -r "/proc/$pid/smaps_rollup" ] || continue
  pss_kb=$((pss_kb + $(awk '/^Pss:/{print $2}' "/proc/$pid/smaps_rollup")))
done
after_n2=$(udp_rtt machine "$SANDBOX_GAME" "$SANDBOX_N2_HOST:$SANDBOX_GAME_PORT")
after_game=$(udp_rtt machine "$SANDBOX_GAME" "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT")
direct_game=$(udp_rtt internet "$SANDBOX_GAME" "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT")

elapsed=$(awk "BEGIN{print $done_at - $clicked}")
printf '%-58s %-14s %s\n' "figure" "measured" "target"
printf '%-58s %-14s %s\n' "click to connected (floor 3.00 s)" "$(printf '%.2f s' "$elapsed")" "<= 3.30 s"
printf '%-58s %-14s %s\n' "whole program's memory (PSS, back end + web processes)" "$((pss_kb / 1024)) MB" "< 150 MB"
printf '%-58s %-14s %s\n' "game UDP RTT to N2 host, no tunnel (median of $rounds)" "$before_n2 us" ""
printf '%-58s %-14s %s\n' "game UDP RTT to N2 host, through the engine (direct)" "$after_n2 us" "< +200 us"
printf '%-58s %-14s %s\n' "game UDP RTT to a game server, from the proxies' side" "$direct_game us" ""
printf '%-58s %-14s %s\n' "game UDP RTT to a game server, through the proxy (XUDP)" "$after_game us" "< +200 us"
