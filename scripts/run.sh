#!/usr/bin/env bash
# Builds everything and runs the program against the development service, both inside a network
# namespace of this run's own (only loopback, up): the program reaches its service at
# 127.0.0.1:4961 there, and a Connect can never touch this machine's own routes.
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the window opens on it and the run ends when
# the window is closed. Without one the program runs on a virtual display (Xvfb); once the page
# shows the service's servers, a screenshot of the window is saved (the path is printed) and the
# run ends.
#
# Needs root: for the namespace, and because the program runs with administrator rights.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR bash "$0" "$@"
fi

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"

build=build/dev
ns="vantrelo-run-$$"
logs=$(mktemp -d /tmp/vantrelo-run-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up

ip netns exec "$ns" "$build/tools/devservice/devservice" >"$logs/devservice.out" 2>"$logs/devservice.log" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q listening "$logs/devservice.out" && break
  kill -0 "${pids[0]}" 2>/dev/null || { echo "run: the development service did not start" >&2; cat "$logs/devservice.log" >&2; exit 1; }
  sleep 0.1
done
echo "run: development service at 127.0.0.1:4961 in namespace $ns (log: $logs/devservice.log)"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: starting the program; close its window to end the run"
  ip netns exec "$ns" "$build/main/vantrelo"
  exit 0
fi

# No display: a virtual one, a screenshot, and the end.
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>"$logs/xvfb.log")
pids+=($!)
read -r -t 30 number <&3 || { echo "run: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
echo "run: no display here; running on the virtual display $DISPLAY"

ip netns exec "$ns" "$build/main/vantrelo" >"$logs/vantrelo.out" 2>"$logs/vantrelo.log" &
pids+=($!)
program=$!
# The rows' images are fetched once the page has the service's server list and has drawn it.
for _ in $(seq 1 600); do
  grep -q "GET /images/" "$logs/devservice.log" && break
  kill -0 "$program" 2>/dev/null || { echo "run: the program ended early" >&2; cat "$logs/vantrelo.log" >&2; exit 1; }
  sleep 0.1
done
sleep 1 # let the images paint
window=$(xdotool search --onlyvisible --name '^Vantrelo$' | head -n 1)
shot="$PWD/$build/vantrelo-window.png"
import -window "$window" "$shot"
echo "run: screenshot of the window saved to $shot"
echo "run: program output in $logs/vantrelo.out and $logs/vantrelo.log"
