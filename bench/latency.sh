#!/usr/bin/env bash
# Latency and throughput benchmark (not a test), one table per run. In two network namespaces of
# its own (a client and an "internet" host joined by veth, nothing routed out) it measures with
# sockperf (UDP ping-pong, one-way latency = half the round trip) and iperf3:
#   - one-way latency idle and while an iperf3 TCP download saturates the same path
#     (mean / p99 / max), over the raw veth, through the engine on "direct", through the engine's
#     VLESS and VMess outbounds to Debian's v2ray as the server, and through v2ray's own client
#     (dokodemo-door on loopback, the download through it too) to the same server;
#   - single-stream TCP throughput, raw veth and through the engine on "direct";
#   - the program's memory, from bench/program-memory.sh when that script is there.
# Targets: under load the engine's p99 < 150 us and max < 1 ms; idle mean added < 20 us; proxied
# UDP at least 2x lower latency than v2ray's client; engine throughput >= 0.80 of raw.
#
#   sudo bench/latency.sh                      builds a release vantun in build/bench if needed
#   ROUNDS=3 DURATION=3 bench/latency.sh       medians of 3 rounds per cell
#   ONLY="raw engine" bench/latency.sh         a subset of: raw engine vless vmess v2ray throughput
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-3}
ROUNDS=${ROUNDS:-1}
ONLY=${ONLY:-raw engine vless vmess v2ray throughput memory}
BUILD=${BUILD:-build/bench}
SERVER=198.19.0.10
V2RAY=/usr/bin/v2ray

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
source bench/lib/common.sh
bench_need sockperf:sockperf iperf3:iperf3 "$V2RAY:v2ray"
wants() { [[ " $ONLY " == *" $1 "* ]]; }

source bench/lib/carriers.sh
bench_vantun

bench_namespace_pair lat "$SERVER"

ip netns exec "$I" sockperf server -i $SERVER -p 11111 >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$I" iperf3 -s -B $SERVER >/dev/null 2>&1 &
PIDS+=($!)
bench_v2ray_server "$SERVER"
sleep 1

# --- measuring -----------------------------------------------------------------------------------

# One sockperf run; prints "mean p99 max" in microseconds.
ping_pong() {  # $1 address, $2 port
  ip netns exec "$C" sockperf ping-pong -i "$1" -p "$2" -t "$DURATION" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | awk '
      /Summary: Latency is/ { mean = $(NF-1) }
      /percentile 99.000 =/ { p99 = $NF }
      /<MAX> observation =/ { max = $NF }
      END { if (mean == "") print "- - -"; else print mean, p99, max }'
}

# The same while a TCP download (iperf3 -R) runs over $3:$4.
ping_pong_loaded() {  # $1 address, $2 port, $3 download address, $4 download port
  ip netns exec "$C" iperf3 -c "$3" -p "$4" -R -t $((DURATION + 3)) >/dev/null 2>&1 &
  local download=$!
  sleep 1
  ping_pong "$1" "$2"
  kill $download 2>/dev/null || true
  wait $download 2>/dev/null || true
}

throughput() {  # Mbit/s received by the server, one TCP stream
  ip netns exec "$C" iperf3 -c $SERVER -t "$DURATION" -f m | awk '/receiver/ { print $(NF-2) }'
}

# Results: one file per cell, one line per round; the table shows the median of each column.
record() { echo "$2" >>"$WORK/cell.$1"; }
median() {  # $1 cell, $2 column
  [ -f "$WORK/cell.$1" ] || { echo "-"; return; }
  awk -v c="$2" '{ print $c }' "$WORK/cell.$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'
}

# Program memory: measured by bench/program-memory.sh (the window's and the engine's processes)
# when it is there; its lines are printed under the table as they come.
program_memory() {
  if [ -x bench/program-memory.sh ]; then
    VANTUN="$VANTUN" BUILD="$BUILD" bench/program-memory.sh
  else
    echo "program memory: bench/program-memory.sh is not there yet"
  fi
}

# --- the rounds ----------------------------------------------------------------------------------

for round in $(seq "$ROUNDS"); do
  echo "round $round of $ROUNDS" >&2
  if wants raw; then
    record raw.idle "$(ping_pong $SERVER 11111)"
    record raw.load "$(ping_pong_loaded $SERVER 11111 $SERVER 5201)"
  fi
  if wants throughput; then record raw.tcp "$(throughput)"; fi
  for mode in direct vless vmess; do
    case $mode in
      direct) wants engine || wants throughput || continue ;;
      *) wants $mode || continue ;;
    esac
    start_engine $mode
    if [ $mode != direct ] || wants engine; then
      record engine.$mode.idle "$(ping_pong $SERVER 11111)"
      record engine.$mode.load "$(ping_pong_loaded $SERVER 11111 $SERVER 5201)"
    fi
    if [ $mode = direct ] && wants throughput; then record engine.tcp "$(throughput)"; fi
    stop_engine
    if wants v2ray && [ $mode != direct ]; then
      start_v2ray_client $mode
      record v2ray.$mode.idle "$(ping_pong 127.0.0.1 21111)"
      record v2ray.$mode.load "$(ping_pong_loaded 127.0.0.1 21111 127.0.0.1 15201)"
      stop_v2ray_client
    fi
  done
done

# --- the table -----------------------------------------------------------------------------------

echo
echo "UDP one-way latency, microseconds (sockperf ping-pong, median of $ROUNDS round(s) of ${DURATION}s)"
printf "%-30s %9s %9s %9s | %9s %9s %9s\n" "path" "idle mean" "p99" "max" "load mean" "p99" "max"
row() {  # $1 label, $2 cell prefix
  printf "%-30s %9s %9s %9s | %9s %9s %9s\n" "$1" \
    "$(median $2.idle 1)" "$(median $2.idle 2)" "$(median $2.idle 3)" \
    "$(median $2.load 1)" "$(median $2.load 2)" "$(median $2.load 3)"
}
row "raw veth" raw
row "engine, direct" engine.direct
row "engine, VLESS to v2ray" engine.vless
row "v2ray's client, VLESS" v2ray.vless
row "engine, VMess to v2ray" engine.vmess
row "v2ray's client, VMess" v2ray.vmess
if [ -f "$WORK/cell.raw.idle" ] && [ -f "$WORK/cell.engine.direct.idle" ]; then
  awk -v r="$(median raw.idle 1)" -v e="$(median engine.direct.idle 1)" \
    'BEGIN { printf "engine idle mean added: %.1f us (target < 20)\n", e - r }'
fi
for p in vless vmess; do
  if [ -f "$WORK/cell.engine.$p.idle" ] && [ -f "$WORK/cell.v2ray.$p.idle" ]; then
    awk -v e="$(median engine.$p.idle 1)" -v v="$(median v2ray.$p.idle 1)" -v p=$p \
      'BEGIN { printf "%s idle: v2ray client / engine = %.2fx (target >= 2x)\n", p, v / e }'
  fi
done
if wants throughput; then
  echo
  echo "TCP throughput, one stream, Mbit/s (median of $ROUNDS)"
  awk -v r="$(median raw.tcp 1)" -v e="$(median engine.tcp 1)" 'BEGIN {
    printf "raw veth %s, engine direct %s, ratio %.2f (target >= 0.80)\n", r, e, e / r }'
fi
if wants memory; then
  echo
  program_memory
fi
