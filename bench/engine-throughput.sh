#!/usr/bin/env bash
# Engine benchmark (not a test). In two network namespaces of its own (a client and an
# "internet" host, joined by veth, nothing routed out), it measures with iperf3:
#   1. single-stream TCP throughput client -> server over the raw veth,
#   2. the same through the engine (vantun, auto_route, direct outbound),
#   3. the engine's peak RSS while it relays 1000 concurrent TCP connections.
# Targets: (2) at least 30% of (1); (3) under 30 MB.
#
#   sudo bench/engine-throughput.sh            builds a release vantun in build/bench if needed
#   VANTUN=path/to/vantun DURATION=10 CONNECTIONS=1000 bench/engine-throughput.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-1000}
BUILD=${BUILD:-build/bench}
SERVER=198.19.0.10

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
source bench/lib/common.sh
bench_need iperf3:iperf3
bench_vantun
HOLD=$(bench_helper hold-connections bench/hold_connections.cc)

bench_namespace_pair bench "$SERVER"

ip netns exec "$I" iperf3 -s -B $SERVER >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

throughput() {  # Mbit/s received by the server, one TCP stream
  ip netns exec "$C" iperf3 -c $SERVER -t "$DURATION" -f m | awk '/receiver/ { print $(NF-2) }'
}

cat > "$WORK/document.json" <<'DOC'
{
  "log": {"level": "warn", "timestamp": true},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                "address": ["172.18.0.1/30"], "mtu": 9000, "auto_route": true,
                "strict_route": true, "stack": "vantun-nat"}],
  "outbounds": [{"tag": "direct", "type": "direct"}],
  "route": {"auto_detect_interface": true, "final": "direct"}
}
DOC

raw=$(throughput)
echo "raw veth:        $raw Mbit/s"

bench_run_engine "$WORK/document.json"

idle=$(awk '/VmRSS/ { print $2 }' /proc/$ENGINE/status)
engine=$(throughput)
echo "through vantun:  $engine Mbit/s"
awk -v r="$raw" -v e="$engine" 'BEGIN { printf "ratio:           %.1f%% (target >= 30%%)\n", 100 * e / r }'

# Peak memory with many connections open through the engine at once.
ip netns exec "$I" "$HOLD" listen $SERVER 9000 >"$WORK/held.log" &
PIDS+=($!)
sleep 0.3
mkfifo "$WORK/hold-input"
ip netns exec "$C" "$HOLD" connect $SERVER 9000 "$CONNECTIONS" <"$WORK/hold-input" >"$WORK/client.log" &
PIDS+=($!)
exec 9>"$WORK/hold-input"
for _ in $(seq 300); do
  grep -q "accepted $CONNECTIONS" "$WORK/held.log" && break
  sleep 0.1
done
grep -q "accepted $CONNECTIONS" "$WORK/held.log" || { echo "connections did not all arrive" >&2; exit 1; }
rss=$(awk '/VmHWM/ { print $2 }' /proc/$ENGINE/status)
now=$(awk '/VmRSS/ { print $2 }' /proc/$ENGINE/status)
awk -v i="$idle" -v r="$now" -v k="$rss" -v n="$CONNECTIONS" 'BEGIN {
  printf "RSS:             %.1f MB idle, %.1f MB holding %d connections\n", i / 1024, r / 1024, n
  printf "peak RSS:        %.1f MB (target < 30 MB)\n", k / 1024 }'
exec 9>&-
