#!/usr/bin/env bash
# Roaming benchmark (not a test): how long a game's UDP flow through the engine's VLESS outbound
# with XUDP stays without answers when the network moves, one table per run. Each case gets two
# network namespaces of its own (bench/lib/common.sh: a client with vantun and an "internet" with
# tools/xudp-server as the proxy and the game stand-in's server on 203.0.113.10, which only the
# proxy reaches). The stand-in plays in the client (a datagram every 20 ms), and then:
#   (a) move     a second link comes up with a new address and the default route, the first
#                link is deleted
#   (b) restart  xudp-server stops, and listens again on the same port a second later
#   (c) silence  the link drops everything for 15 s, then carries again
# For each: the time from the event (for (b) the server's return, for (c) the path's return) to
# the first answer to a datagram sent after it, the datagrams lost over the whole run, and how
# many proxy addresses (address and port) the game server saw. In (a) an idle TCP connection
# through the proxy (xudp-server passes it to v2ray on the internet namespace's loopback) waits
# beside the game: the time from the move to its reset is printed too. Targets: answers within
# 1 s of a link move and of the server listening again, within 2 s of a silent path's return;
# one address across (a); the idle connection reset within 2 s of the move.
#
#   sudo bench/roaming.sh                 uses the dev build when it has the programs, else builds
#                                         release ones in build/bench
#   ONLY="a c" bench/roaming.sh           a subset of the cases
#   AFTER=20 bench/roaming.sh             seconds the stand-in plays on after the event (default 12)
set -euo pipefail
cd "$(dirname "$0")/.."

ONLY=${ONLY:-a b c}
AFTER=${AFTER:-12}
BUILD=${BUILD:-build/bench}
SILENCE=15
GAME=203.0.113.10:30120
PROXY=198.19.0.10

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
[[ $AFTER =~ ^[0-9]+$ ]] && [ "$AFTER" -ge 3 ] && [ "$AFTER" -le 120 ] ||
  { echo "AFTER is 3 to 120 seconds" >&2; exit 1; }
source bench/lib/common.sh
bench_need iptables:iptables python3:python3 v2ray:v2ray
programs=(tools/vantun/vantun tools/xudp-server/xudp-server tools/game-standin/game-standin)
if [ -z "${FROM:-}" ] && [ -x build/dev/${programs[0]} ] && [ -x build/dev/${programs[1]} ] &&
  [ -x build/dev/${programs[2]} ]; then
  # The times here are the engine's timers and the kernel's, not code speed: a dev build serves.
  FROM=build/dev
fi
if [ -z "${FROM:-}" ]; then
  bench_build_release vantun xudp-server game-standin
  FROM=$BUILD
fi
VANTUN=$FROM/${programs[0]}
XUDP=$FROM/${programs[1]}
STANDIN=$FROM/${programs[2]}
echo "programs from $FROM"

# Waits up to $2 seconds for the command $1 to succeed.
await() {
  local deadline=$((SECONDS + $2))
  until eval "$1" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

proxy_config() {
  printf '{"listeners": [{"address": "%s", "port": 10001, "user_id": "%s", "backend": %s}]}' \
    "$PROXY" "$UUID" '{"address": "127.0.0.1", "port": 10087}'
}

# v2ray behind xudp-server for what is not XUDP (the idle TCP connection); through a pipe only.
backend_config() {
  printf '{"log": {"loglevel": "none"}, "inbounds": [{"listen": "127.0.0.1", "port": 10087,
    "protocol": "vless", "settings": {"clients": [{"id": "%s"}], "decryption": "none"}}],
    "outbounds": [{"protocol": "freedom"}]}' "$UUID"
}

# An idle TCP connection from the client namespace to the game host's TCP port; when it ends,
# writes the time (seconds since the epoch) and how it ended to $1.
idle_connection() {
  ip netns exec "$C" python3 -c '
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.settimeout(None)
open(sys.argv[3] + ".up", "w").close()
try:
    end = "end" if s.recv(1) == b"" else "data"
except OSError as e:
    end = "reset" if e.errno == 104 else e.strerror
open(sys.argv[3], "w").write("%.3f %s\n" % (time.time(), end))
' "${GAME%:*}" 30121 "$1" 2>/dev/null &
  PIDS+=($!)
}

start_proxy() {
  ip netns exec "$I" "$XUDP" < <(proxy_config) >>"$WORK/xudp-server.log" 2>&1 &
  PROXY_PID=$!
  PIDS+=($!)
  await "ip netns exec $I timeout 1 bash -c 'exec 3<>/dev/tcp/$PROXY/10001'" 10
}

document() {
  cat <<JSON
{"log": {"level": "warn"},
 "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
               "address": ["172.18.0.1/30"], "mtu": 9000}],
 "outbounds": [{"tag": "proxy", "type": "vless", "server": "$PROXY", "server_port": 10001,
                "uuid": "$UUID", "packet_encoding": "xudp"}, {"tag": "direct", "type": "direct"}],
 "route": {"auto_detect_interface": true, "final": "proxy"}}
JSON
}

# One case in a world of its own; prints its table row.
run_case() {
  local name=$1 label=$2
  bench_namespace_pair roam "$PROXY" "${GAME%:*}"
  # A fresh user id for this run only, passed through pipes, never printed.
  UUID=$(cat /proc/sys/kernel/random/uuid)
  # The game host takes nothing that arrives over a link: only the proxy reaches it.
  ip netns exec "$I" iptables -A INPUT -d "${GAME%:*}" ! -i lo -j DROP
  ip netns exec "$I" "$STANDIN" serve "$GAME" >"$WORK/game-server.log" 2>&1 &
  PIDS+=($!)
  if [ "$name" = a ]; then
    ip netns exec "$I" v2ray -config stdin: < <(backend_config) >"$WORK/v2ray.log" 2>&1 &
    PIDS+=($!)
    ip netns exec "$I" python3 -c '
import socket, sys, time
l = socket.create_server((sys.argv[1], 30121))
conns = []
while True:
    conns.append(l.accept()[0])
' "${GAME%:*}" >/dev/null 2>&1 &
    PIDS+=($!)
    await "ip netns exec $I timeout 1 bash -c 'exec 3<>/dev/tcp/127.0.0.1/10087'" 10 ||
      { echo "v2ray did not start" >&2; return 1; }
  fi
  start_proxy || { echo "xudp-server did not start" >&2; return 1; }
  ip netns exec "$C" "$VANTUN" run - < <(document) >"$WORK/vantun.log" 2>&1 &
  PIDS+=($!)
  await "ip -n $C link show Vantrelo" 20 || { echo "vantun did not start" >&2; return 1; }
  ip -n "$C" route add "${GAME%:*}/32" dev Vantrelo
  ip netns exec "$C" "$STANDIN" stream "$GAME" --seconds 300 >"$WORK/stream.log" 2>&1 &
  local stream=$!
  PIDS+=($!)
  [ "$name" != a ] || idle_connection "$WORK/idle"
  sleep 3
  local moved=
  case $name in
    a)
      [ -e "$WORK/idle.up" ] || echo "the idle TCP connection did not open" >&2
      ip link add cl1 netns "$C" type veth peer name in1 netns "$I"
      ip -n "$C" addr add 198.18.0.6/30 dev cl1
      ip -n "$I" addr add 198.18.0.5/30 dev in1
      ip -n "$C" link set cl1 up
      ip -n "$I" link set in1 up
      moved=$(date +%s.%N)
      ip -n "$C" route replace default via 198.18.0.5 dev cl1
      ip -n "$C" link del cl0
      ;;
    b)
      kill "$PROXY_PID"
      wait "$PROXY_PID" 2>/dev/null || true
      sleep 1
      start_proxy || { echo "xudp-server did not come back" >&2; return 1; }
      ;;
    c)
      ip netns exec "$I" iptables -I INPUT -i in0 -j DROP
      ip netns exec "$I" iptables -I OUTPUT -o in0 -j DROP
      sleep $SILENCE
      ip netns exec "$I" iptables -D INPUT -i in0 -j DROP
      ip netns exec "$I" iptables -D OUTPUT -o in0 -j DROP
      ;;
  esac
  kill -USR1 "$stream"
  sleep "$AFTER"
  kill "$stream"
  wait "$stream" 2>/dev/null || true
  local first lost addresses
  first=$(sed -n 's/^mark: first answer to a datagram sent after it came \([0-9]*\) ms later$/\1 ms/p' \
    "$WORK/stream.log")
  first=${first:-"none within $AFTER s"}
  lost=$(sed -n 's/^stream sent \([0-9]*\) answered [0-9]* lost \([0-9]*\) .*/\2 of \1/p' "$WORK/stream.log")
  addresses=$(sed -n 's/.* addresses \([0-9]*\)$/\1/p' "$WORK/stream.log")
  printf '%-34s %-24s %-16s %s\n' "$label" "$first" "${lost:--}" "${addresses:--}"
  if [ -n "$moved" ]; then
    local idle="no end within $AFTER s"
    if [ -s "$WORK/idle" ]; then
      read -r ended how <"$WORK/idle"
      idle="$(awk -v a="$ended" -v b="$moved" 'BEGIN { printf "%d ms", (a - b) * 1000 }') ($how)"
    fi
    printf '%-34s %s\n' "    idle TCP through the proxy" "ended $idle after the move"
  fi
  bench_cleanup
  trap - EXIT
}

printf '%-34s %-24s %-16s %s\n' case "first answer after" "datagrams lost" "proxy addresses seen"
for name in $ONLY; do
  case $name in
    a) run_case a "(a) move to another link" ;;
    b) run_case b "(b) proxy server restart (1 s)" ;;
    c) run_case c "(c) path silent ${SILENCE} s, returns" ;;
    *) echo "unknown case $name (a, b or c)" >&2; exit 1 ;;
  esac
done
