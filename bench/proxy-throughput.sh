#!/usr/bin/env bash
# Proxy benchmark (not a test). In two network namespaces of its own (a client and an "internet"
# host, joined by veth, nothing routed out), with Debian's v2ray as the proxy server on the host,
# it measures single-stream TCP throughput with iperf3, side by side:
#   (a) through the engine's device and its vless / vmess (aes-128-gcm) outbound to v2ray,
#   (b) the same v2ray server reached through v2ray's own client (dokodemo-door on loopback),
#   (c) the raw veth path;
# the engine's CPU time per GiB carried, and its peak RSS holding 1000 proxied connections.
# Targets: (a) at least 2x (b) for VLESS and VMess aes-128-gcm; peak RSS under 40 MB.
#
#   sudo bench/proxy-throughput.sh             builds a release vantun in build/bench if needed
#   VANTUN=path/to/vantun DURATION=10 CONNECTIONS=1000 bench/proxy-throughput.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-1000}
BUILD=${BUILD:-build/bench}
SERVER=198.19.0.10
V2RAY=/usr/bin/v2ray

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
source bench/lib/common.sh
bench_need iperf3:iperf3 "$V2RAY:v2ray"

source bench/lib/common.sh
source bench/lib/carriers.sh
bench_vantun
HOLD=$(bench_helper hold-connections bench/hold_connections.cc)

bench_namespace_pair pbench "$SERVER"

ip netns exec "$I" iperf3 -s -B $SERVER >/dev/null 2>&1 &
PIDS+=($!)
bench_v2ray_server "$SERVER"
sleep 1

throughput() {  # Mbit/s received by the server, one TCP stream; $1 address, $2 port
  ip netns exec "$C" iperf3 -c "$1" -p "$2" -t "$DURATION" -f m | awk '/receiver/ { print $(NF-2) }'
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }


raw=$(throughput $SERVER 5201)
printf "%-34s %8s Mbit/s\n" "(c) raw veth" "$raw"
declare -A ENGINE_RATE CLIENT_RATE
for protocol in vless vmess; do
  start_v2ray_client $protocol
  CLIENT_RATE[$protocol]=$(throughput 127.0.0.1 15201)
  stop_v2ray_client
  printf "%-34s %8s Mbit/s\n" "(b) $protocol, v2ray's own client" "${CLIENT_RATE[$protocol]}"

  start_engine $protocol
  before=$(cpu_ticks "$ENGINE")
  ENGINE_RATE[$protocol]=$(throughput $SERVER 5201)
  after=$(cpu_ticks "$ENGINE")
  printf "%-34s %8s Mbit/s\n" "(a) $protocol, engine's device" "${ENGINE_RATE[$protocol]}"
  awk -v a="${ENGINE_RATE[$protocol]}" -v b="${CLIENT_RATE[$protocol]}" -v t=$((after - before)) \
      -v hz="$(getconf CLK_TCK)" -v d="$DURATION" 'BEGIN {
    gib = a * 1e6 / 8 * d / 2^30
    printf "    (a)/(b) %.2fx (target >= 2x); engine CPU %.2f s per GiB\n", a / b, t / hz / gib }'
  if [ $protocol = vless ]; then
    # Peak memory with many proxied connections open through the engine at once.
    ip netns exec "$I" "$HOLD" listen $SERVER 9000 >"$WORK/held.log" &
    HELD=$!
    PIDS+=($HELD)
    sleep 0.3
    mkfifo "$WORK/hold-input"
    ip netns exec "$C" "$HOLD" connect $SERVER 9000 "$CONNECTIONS" <"$WORK/hold-input" \
      >"$WORK/client.log" &
    HOLDER=$!
    PIDS+=($HOLDER)
    exec 9>"$WORK/hold-input"
    for _ in $(seq 300); do
      grep -q "accepted $CONNECTIONS" "$WORK/held.log" && break
      sleep 0.1
    done
    if grep -q "accepted $CONNECTIONS" "$WORK/held.log"; then
      awk -v n="$CONNECTIONS" '/VmHWM/ {
        printf "    peak RSS %.1f MB with %d proxied connections (target < 40 MB)\n", $2 / 1024, n }' \
        "/proc/$ENGINE/status"
    else
      echo "    held connections did not all arrive" >&2
    fi
    exec 9>&-
    kill "$HOLDER" "$HELD" 2>/dev/null || true
    wait "$HOLDER" "$HELD" 2>/dev/null || true
  fi
  stop_engine
done
