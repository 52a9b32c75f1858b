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
# and prints what happened. Then it connects again, lets the game stand-in play while the machine
# moves to another link, and prints how long the game's answers stopped and how many proxy
# addresses the game server saw.
#
# Needs root: for the namespaces. The program itself runs as a user, never as root: with a
# display, as the user who ran this script (through sudo), whose own polkit agent answers the
# program's request for its tunnel helper; without one, as user nobody, with a system bus and
# polkit of the run's own that say yes (scripts/lib/as-desktop-user.sh).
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
chmod 755 "$logs"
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
  if [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
    home=$(getent passwd "$SUDO_UID" | cut -d: -f6)
    sandbox_exec setpriv --reuid="$SUDO_UID" --regid="$SUDO_GID" --init-groups \
      env HOME="$home" "$build/main/vantrelo" || true
  else
    # Root's own display: the window runs as nobody.
    source scripts/lib/desktop-user.sh
    desktop_user_exec "$logs" "$build/main/vantrelo" || true
  fi
  exit 0
fi

# No display: a virtual one, and the script clicks.
source scripts/lib/virtual-display.sh
virtual_display_start "$logs" "$logs/xvfb.log" || { echo "run: Xvfb did not start" >&2; exit 1; }
pids+=("$VIRTUAL_DISPLAY_PID")
echo "run: no display here; running on the virtual display $DISPLAY"

routes_before=$(ip -n "$SANDBOX_NS_MACHINE" -4 route show table all; ip -n "$SANDBOX_NS_MACHINE" -4 rule)
rules_before=$(ip -n "$SANDBOX_NS_MACHINE" -4 rule)
# The window as user nobody; its tunnel helper as root, through pkexec.
source scripts/lib/desktop-user.sh
desktop_user_exec "$logs" "$build/main/vantrelo" >"$logs/vantrelo.out" 2>"$logs/vantrelo.log" &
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
# Who runs what: the window as the user, the tunnel helper as root.
for pid in $(ip netns pids "$SANDBOX_NS_MACHINE"); do
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
  case "$exe" in
    "$PWD/$build/main/vantrelo") what="the window" ;;
    */vantrelo-tunnel-helper) what="the tunnel helper" ;;
    *) continue ;;
  esac
  echo "run: $what runs as user $(awk '/^Uid:/ {print $3}' "/proc/$pid/status" | xargs getent passwd | cut -d: -f1)"
done

# The Connect control's place in the window, and its look: the top of its gradient is violet
# while idle (#ab0ad5), darker while connecting (#8b08ac) and red once connected (#d50a0a).
source scripts/lib/connect-control.sh
button_x=$connect_button_x
button_y=$connect_button_y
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
# Clicks Disconnect, waits for the idle control and the interface's end, and says whether it went.
disconnect() {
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
}

# Connects again, starts the game stand-in streaming (a datagram every 20 ms to the first game
# server), moves the machine to a second link (scripts/sandbox.sh) and tells how long the game's
# answers stopped and which proxy addresses the game server saw. Then disconnects.
play_through_a_move() {
  echo "run: ---- the network moves while the game plays"
  click_button
  local state=connecting
  for _ in $(seq 1 1200); do
    state=$(button_state)
    [ "$state" = connected ] && break
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$state" != connected ]; then
    echo "run: the second Connect did not connect (the control is $state)"
    return 0
  fi
  echo "run: connected again; the game stand-in plays, and in 3 s the machine moves to another link"
  local stream_log=$logs/game-stream.log stream="" pid
  sandbox_exec "$SANDBOX_GAME" stream "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" --seconds 120 \
    >"$stream_log" 2>&1 &
  pids+=($!)
  # The stand-in itself (sandbox_exec runs it a few processes down): it takes the move's mark.
  for _ in $(seq 1 50); do
    for pid in $(ip netns pids "$SANDBOX_NS_MACHINE"); do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$SANDBOX_GAME" ] && stream=$pid
    done
    [ -n "$stream" ] && break
    sleep 0.1
  done
  [ -n "$stream" ] || { echo "run: the game stand-in did not start"; return 0; }
  sleep 3
  sandbox_move_link 2>&1 | sed 's/^sandbox: /run:   /' || echo "run: the machine did not move"
  kill -USR1 "$stream" 2>/dev/null || true
  sleep 12
  kill "$stream" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$stream" 2>/dev/null || break; sleep 0.1; done
  local first gap addresses
  first=$(sed -n 's/^mark: first answer to a datagram sent after it came \([0-9]*\) ms later$/\1/p' "$stream_log")
  gap=$(sed -n 's/.* longest-gap-ms \([0-9]*\) .*/\1/p' "$stream_log")
  addresses=$(sed -n 's/.* addresses \([0-9]*\)$/\1/p' "$stream_log")
  if [ -n "$first" ]; then
    echo "run: the game's answers came back $first ms after the move (longest silence ${gap:-?} ms)"
  else
    echo "run: the game got no answer in the 12 s after the move (longest silence ${gap:-?} ms)"
  fi
  if [ "${addresses:-0}" = 1 ]; then
    echo "run: the game server saw one proxy address: $(sed -n 's/^seen-from //p' "$stream_log")"
  else
    echo "run: the game server saw ${addresses:-no} proxy addresses: $(sed -n 's/^seen-from //p' "$stream_log" | tr '\n' ' ')"
  fi
  grep '^stream sent' "$stream_log" | sed 's/^/run:   /' || true
  disconnect
  # The routes are the new link's now; the rules must be as before the first connect.
  if [ "$(ip -n "$SANDBOX_NS_MACHINE" -4 rule)" = "$rules_before" ]; then
    echo "run: rules are as before the connect"
  else
    echo "run: rules differ from before the connect"
  fi
}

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
  disconnect
  routes_after=$(ip -n "$SANDBOX_NS_MACHINE" -4 route show table all; ip -n "$SANDBOX_NS_MACHINE" -4 rule)
  if [ "$routes_before" = "$routes_after" ]; then
    echo "run: routes and rules are as before the connect"
  else
    echo "run: routes or rules differ from before the connect:"
    diff <(echo "$routes_before") <(echo "$routes_after") | sed 's/^/run:   /' || true
  fi
  play_through_a_move
else
  printf 'run: no connection (the control is %s again %.2f s after the click); the error line shows the reason\n' \
    "$state" "$(awk "BEGIN{print $settled - $clicked}")"
fi
echo "run: program output in $logs/vantrelo.out and $logs/vantrelo.log; the sandbox's logs are copied to $logs at the end"
