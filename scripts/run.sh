#!/usr/bin/env bash
# Builds everything and runs the program in the sandbox world (scripts/sandbox.sh): its own
# machine namespace with the development service on 127.0.0.1:4961, R2, the proxy servers, the
# platform hosts and the game servers around it. Nothing of this machine's own network is used.
#
#   bash scripts/run.sh [--down 0,1] [--probes-fail] [--reject-version]
#     --down LIST       the proxy variants (0-4) the sandbox does not serve
#     --probes-fail     the platform hosts answer 503, so every probe fails
#     --reject-version  the development service rejects the program's version
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the window opens on it and the run ends when
# the window is closed. Without one the program runs on a virtual display (Xvfb) and the script
# plays the user: it saves a screenshot of the window, clicks Connect, waits for the outcome,
# saves a second screenshot, exercises the game stand-in through the tunnel, clicks Disconnect,
# and prints what happened.
#
# Needs root: for the namespaces, and because the program runs with administrator rights.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR bash "$0" "$@"
fi

while [ $# -gt 0 ]; do
  case $1 in
    --down) SANDBOX_DOWN=${2:?--down needs a list such as 0,1}; shift 2 ;;
    --probes-fail) SANDBOX_PROBES_FAIL=1; shift ;;
    --reject-version) SANDBOX_REJECT_VERSION=1; shift ;;
    *) echo "usage: run.sh [--down 0,1] [--probes-fail] [--reject-version]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"

build=build/dev
logs=$(mktemp -d /tmp/vantrelo-run-XXXXXX)
source scripts/sandbox.sh
pids=()
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "$SANDBOX_DIR" ] && cp "$SANDBOX_DIR"/*.log "$logs/" 2>/dev/null
  sandbox_down
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SANDBOX_BUILD=$PWD/$build sandbox_up
echo "run: sandbox up; the program's machine is namespace $SANDBOX_NS_MACHINE"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: starting the program; click Connect, and close its window to end the run"
  echo "run: the game stand-in, from another terminal: ip netns exec $SANDBOX_NS_MACHINE" \
    "$SANDBOX_GAME play --tcp ${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" \
    "$(printf -- "--udp %s:$SANDBOX_GAME_PORT " "${SANDBOX_GAME_ADDRS[@]}")"
  sandbox_exec "$build/main/vantrelo" || true
  exit 0
fi

# No display: a virtual one, and the script clicks.
source scripts/lib/virtual-display.sh
virtual_display_start "$logs" "$logs/xvfb.log" || { echo "run: Xvfb did not start" >&2; exit 1; }
pids+=("$VIRTUAL_DISPLAY_PID")
echo "run: no display here; running on the virtual display $DISPLAY"

routes_before=$(ip -n "$SANDBOX_NS_MACHINE" -4 route show table all; ip -n "$SANDBOX_NS_MACHINE" -4 rule)
sandbox_exec "$build/main/vantrelo" >"$logs/vantrelo.out" 2>"$logs/vantrelo.log" &
pids+=($!)
program=$!
# The rows' images are fetched once the page has the service's server list and has drawn it.
for _ in $(seq 1 600); do
  grep -q "GET /images/" "$SANDBOX_DIR/devservice.log" && break
  kill -0 "$program" 2>/dev/null || { echo "run: the program ended early" >&2; cat "$logs/vantrelo.log" >&2; exit 1; }
  sleep 0.1
done
sleep 1 # let the images paint
window=$(xdotool search --onlyvisible --name '^Vantrelo$' | head -n 1)
[ -n "$window" ] || { echo "run: no window" >&2; exit 1; }
shot="$PWD/$build/vantrelo-window.png"
import -window "$window" "$shot"
echo "run: screenshot of the window saved to $shot"

# The Connect control's place in the 1350 x 760 window, and its look: the top of its gradient is
# violet while idle (#ab0ad5), darker while connecting (#8b08ac) and red once connected (#d50a0a).
button_x=1169
button_y=273
button_state() {
  local pixel r g b
  pixel=$(import -window "$window" -crop "1x1+$button_x+$((button_y - 16))" -depth 8 txt:- 2>/dev/null |
    grep -o '#[0-9A-F]\{6\}' | head -n 1)
  [ -n "$pixel" ] || { echo unknown; return; }
  r=$((16#${pixel:1:2})) g=$((16#${pixel:3:2})) b=$((16#${pixel:5:2}))
  if [ $r -gt 150 ] && [ $b -lt 80 ]; then echo connected
  elif [ $b -gt 180 ]; then echo idle
  elif [ $b -gt 120 ]; then echo connecting
  else echo unknown; fi
}
click_button() { xdotool mousemove --window "$window" $button_x $button_y click 1; }

[ "$(button_state)" = idle ] || echo "run: the Connect control does not look idle" >&2
clicked=$(date +%s.%N)
click_button
echo "run: clicked Connect"
state=connecting
seen_connecting=no
for _ in $(seq 1 1200); do
  state=$(button_state)
  [ "$state" = connecting ] && seen_connecting=yes
  [ "$state" = connected ] && break
  [ "$state" = idle ] && [ $seen_connecting = yes ] && break
  kill -0 "$program" 2>/dev/null || { echo "run: the program ended" >&2; break; }
  sleep 0.1
done
settled=$(date +%s.%N)
sleep 1 # the error line follows the disconnect step after a failure
shot2="$PWD/$build/vantrelo-after-connect.png"
import -window "$window" "$shot2"
echo "run: screenshot after the connect saved to $shot2"

out="$logs/vantrelo.out"
echo "run: ---- what happened"
echo "run: attempts: $(grep -c '^tryCount ' "$out" || true); trace of the walk:"
grep -E '^(tryCount|Trying again|Next config|\[INFO\] Tunnel found|\[INFO\] Got response|\[ERROR\])' "$out" |
  sed 's/^/run:   /' || true
if [ "$state" = connected ]; then
  variant=$(grep -o '^Next config [0-9]*' "$out" | tail -n 1 | awk '{print $3}' || true)
  variant=${variant:-1}
  printf 'run: connected with variant %s (index %s, server %s) in %.2f s from the click\n' \
    "$variant" "$((variant - 1))" "$(grep '^Setting server: ' "$logs/vantrelo.log" | tail -n 1 | cut -d' ' -f3 || true)" \
    "$(awk "BEGIN{print $settled - $clicked}")"
  echo "run: the game stand-in through the tunnel:"
  game=()
  for address in "${SANDBOX_GAME_ADDRS[@]}"; do game+=(--udp "$address:$SANDBOX_GAME_PORT"); done
  sandbox_exec "$SANDBOX_GAME" play --tcp "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" "${game[@]}" \
    --rounds 20 | sed 's/^/run:   /' || echo "run:   the game stand-in did not get all its answers"
  click_button
  echo "run: clicked Disconnect"
  for _ in $(seq 1 300); do
    [ "$(button_state)" = idle ] && ! ip -n "$SANDBOX_NS_MACHINE" link show Vantrelo >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ip -n "$SANDBOX_NS_MACHINE" link show Vantrelo >/dev/null 2>&1; then
    echo "run: the interface Vantrelo is still there after Disconnect"
  else
    echo "run: after Disconnect the interface Vantrelo is gone"
  fi
  routes_after=$(ip -n "$SANDBOX_NS_MACHINE" -4 route show table all; ip -n "$SANDBOX_NS_MACHINE" -4 rule)
  if [ "$routes_before" = "$routes_after" ]; then
    echo "run: routes and rules are as before the connect"
  else
    echo "run: routes or rules differ from before the connect:"
    diff <(echo "$routes_before") <(echo "$routes_after") | sed 's/^/run:   /' || true
  fi
else
  printf 'run: no connection (the control is %s again %.2f s after the click); the error line shows the reason\n' \
    "$state" "$(awk "BEGIN{print $settled - $clicked}")"
fi
echo "run: program output in $logs/vantrelo.out and $logs/vantrelo.log; the sandbox's logs are copied to $logs at the end"
