#!/usr/bin/env bash
# CPU cost benchmark (not a test). In two network namespaces of its own (a client and an
# "internet" host joined by veth, nothing routed out), with Debian's v2ray as the proxy server
# on the host, it measures what carrying a download costs the player's processor: the CPU time
# (user + system, all threads, from /proc/<pid>/stat) of the process that carries it, per GiB
# the application received, at fixed rates (iperf3 -b) of 100 Mbit/s and 1 Gbit/s and at full
# speed, side by side in one run:
#   - direct TCP download through the engine (the raw veth beside it, for the game's latency);
#   - direct UDP: a bulk UDP download;
#   - TCP downloads through the engine's VLESS and VMess (aes-128-gcm) outbounds to v2ray, and
#     through v2ray's own client (dokodemo-door on loopback) to the same server;
# and beside every TCP download a game-like flow (sockperf ping-pong, 60 datagrams/s of 200
# bytes) along the same path, whose one-way latency p99 is compared with the raw link's at the
# same rate. Beside the carrier's own time, the whole machine's (every process and the kernel's
# interrupt work, from /proc/stat) per GiB: work the carrier leaves to the kernel in other
# processes' time shows there, and the raw link's row is what the download costs with no carrier.
# iperf3's own sender and receiver per GiB (as iperf3 measures them) are printed too: on the raw
# link that is what a plain program pays to send or to receive here, the floor for any relay.
# The game flow's cost alone (no download) is measured per carrier: it is a fixed cost per
# second, so the 100 Mbit/s ratio is also printed without it.
# Targets at 1 Gbit/s: direct TCP <= 0.5 s/GiB, VLESS <= 0.6, VMess <= 0.9, each proxy below
# v2ray's client; at 100 Mbit/s at most 1.5x the cost at 1 Gbit/s; the game's p99 beside a
# 1 Gbit/s download within 5x the raw link's.
#
#   sudo bench/cpu-cost.sh                     builds a release vantun in build/bench if needed
#   DURATION=10 RATES="100M 1G full" ONLY="raw direct udp vless vmess v2ray" bench/cpu-cost.sh
#   ROUNDS=3 bench/cpu-cost.sh                 every cell 3 times, the rounds in turn; medians
#   PROFILE=direct@1G bench/cpu-cost.sh        also records that case with perf (call graphs)
#                                              and keeps the report in $PROFILE_OUT (the
#                                              recording beside it, .data for .txt)
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-1}
RATES=${RATES:-100M 1G full}
ONLY=${ONLY:-raw direct udp vless vmess v2ray}
PROFILE=${PROFILE:-}
PROFILE_OUT=${PROFILE_OUT:-/tmp/vantun-profile.txt}
BUILD=${BUILD:-build/bench}
SERVER=198.19.0.10
V2RAY=/usr/bin/v2ray

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
source bench/lib/common.sh
source bench/lib/carriers.sh
bench_need iperf3:iperf3 sockperf:sockperf jq:jq "$V2RAY:v2ray"
[ -z "$PROFILE" ] || bench_need perf:linux-perf
wants() { [[ " $ONLY " == *" $1 "* ]]; }

bench_vantun
bench_namespace_pair cpu "$SERVER"

ip netns exec "$I" iperf3 -s -B $SERVER >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$I" sockperf server -i $SERVER -p 11111 >/dev/null 2>&1 &
PIDS+=($!)
bench_v2ray_server "$SERVER"
sleep 1

# --- measuring -----------------------------------------------------------------------------------

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Busy time of all processors: user, nice, system, irq, softirq (not idle, iowait, steal).
machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 }' /proc/stat; }
iperf_rate() { [ "$1" = full ] && echo 0 || echo "$1"; }
# Nanoseconds every thread of a process has run (scheduler accounting: finer than clock ticks,
# for the small figure of the game flow alone).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { print n + 0 }'; }

# The game-like flow: 60 datagrams of 200 bytes a second; prints its one-way p99 in microseconds.
game_flow() {  # $1 address, $2 port, $3 seconds
  ip netns exec "$C" sockperf ping-pong -i "$1" -p "$2" -m 200 --mps 60 -t "$3" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | awk '/percentile 99.000 =/ { p99 = $NF } END { print p99 == "" ? "-" : p99 }'
}

# One download at a rate, with the game flow beside it (TCP) and the carrier's CPU time around
# it. Prints "Mbit/s GiB cpu-seconds s/GiB game-p99 machine-s/GiB sender-s/GiB receiver-s/GiB":
# the last two are iperf3's own processes (its server sends, its client receives), as iperf3
# measures them, which on the raw link is what a plain program pays to send or to receive.
#   $1 case name, $2 rate, $3 carrier pid or -, $4 tcp|udp, $5 address, $6 port,
#   $7 game address, $8 game port
download() {
  local name=$1 rate=$2 pid=$3 proto=$4 address=$5 port=$6
  local args=(-c "$address" -p "$port" -R -t "$DURATION" -b "$(iperf_rate "$rate")" --json)
  # A bulk UDP download in datagrams that fit the engine's MTU; every socket waits its turn.
  [ "$proto" = udp ] && args+=(-u -l 1400)
  local before after game=- perf_pid= machine_before machine_after
  [ "$pid" = - ] || before=$(cpu_ticks "$pid")
  machine_before=$(machine_ticks)
  if [ "$PROFILE" = "$name@$rate" ] && [ "$pid" != - ]; then
    perf record -F 999 -g -p "$pid" -o "${PROFILE_OUT%.txt}.data" -- sleep "$DURATION" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  ip netns exec "$C" iperf3 "${args[@]}" >"$WORK/iperf.json" 2>/dev/null &
  local iperf=$!
  if [ "$proto" = tcp ]; then
    sleep 1
    game=$(game_flow "$7" "$8" $((DURATION - 2)))
  fi
  wait $iperf || true
  [ "$pid" = - ] || after=$(cpu_ticks "$pid")
  machine_after=$(machine_ticks)
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" || true
    perf report -i "${PROFILE_OUT%.txt}.data" --no-children --percent-limit 1 --stdio >"$PROFILE_OUT" 2>/dev/null
    perf report -i "${PROFILE_OUT%.txt}.data" --no-children --sort dso,sym --percent-limit 1 --stdio -g none \
      >>"$PROFILE_OUT" 2>/dev/null
  fi
  # Bytes the application received: TCP's received sum; for UDP the datagrams that arrived.
  local bytes
  if [ "$proto" = tcp ]; then
    bytes=$(jq '.end.sum_received.bytes // 0' "$WORK/iperf.json")
  else
    bytes=$(jq '(.end.sum.bytes // 0) * (1 - (.end.sum.lost_percent // 0) / 100)' "$WORK/iperf.json")
  fi
  local ends
  ends=$(jq -r '[.end.cpu_utilization_percent.remote_total // 0, .end.cpu_utilization_percent.host_total // 0,
    .end.sum_received.seconds // .end.sum.seconds // 0] | map(tostring) | join(" ")' "$WORK/iperf.json")
  awk -v b="$bytes" -v d="$DURATION" -v t="${after:-0}" -v s="${before:-0}" -v hz="$(getconf CLK_TCK)" \
      -v p="$pid" -v g="$game" -v ms="$machine_before" -v mt="$machine_after" -v ends="$ends" 'BEGIN {
    split(ends, e, " ")
    sender = b <= 0 || e[3] <= 0 ? "-" : sprintf("%.2f", e[1] / 100 * e[3] / (b / 2^30))
    receiver = b <= 0 || e[3] <= 0 ? "-" : sprintf("%.2f", e[2] / 100 * e[3] / (b / 2^30))
    cpu = p == "-" ? "-" : sprintf("%.2f", (t - s) / hz)
    per = p == "-" || b <= 0 ? "-" : sprintf("%.2f", (t - s) / hz / (b / 2^30))
    machine = b <= 0 ? "-" : sprintf("%.2f", (mt - ms) / hz / (b / 2^30))
    printf "%.0f %.3f %s %s %s %s %s %s\n", b * 8 / d / 1e6, b / 2^30, cpu, per, g, machine, sender,
      receiver }'
}

# The carrier's CPU for the game flow alone, no download: milliseconds per second. At 100 Mbit/s
# a GiB takes ten times as long as at 1 Gbit/s, so this fixed cost weighs ten times as much in
# that cell's figure per GiB; the ratio is also shown without it.
game_alone() {  # $1 carrier pid, $2 game address, $3 port
  local before after
  before=$(cpu_ns "$1")
  game_flow "$2" "$3" "$DURATION" >/dev/null
  after=$(cpu_ns "$1")
  awk -v a="$after" -v b="$before" -v d="$DURATION" 'BEGIN { printf "%.2f\n", (a - b) / 1e6 / d }'
}

# --- the runs ------------------------------------------------------------------------------------

# Results: one file per cell, one line per round; the table shows the median of each column.
run_rates() {  # $1 case name, $2 pid or -, $3 tcp|udp, $4 address, $5 port, $6 game address, $7 port
  local rate
  for rate in $RATES; do
    echo "  $1 at $rate (round $round of $ROUNDS)" >&2
    download "$1" "$rate" "$2" "$3" "$4" "$5" "${6:-}" "${7:-}" >>"$WORK/cell.$1@$rate"
  done
}

for round in $(seq "$ROUNDS"); do
  if wants raw; then run_rates raw - tcp $SERVER 5201 $SERVER 11111; fi
  for mode in direct udp vless vmess; do
    wants $mode || continue
    start_engine "$([ $mode = udp ] && echo direct || echo $mode)"
    if [ $mode = udp ]; then
      run_rates udp "$ENGINE" udp $SERVER 5201
    else
      run_rates $mode "$ENGINE" tcp $SERVER 5201 $SERVER 11111
      if [[ " $RATES " == *" 100M "* ]]; then
        echo "  $mode: the game flow alone (round $round of $ROUNDS)" >&2
        game_alone "$ENGINE" $SERVER 11111 >>"$WORK/cell.$mode@game"
      fi
    fi
    stop_engine
    if [ $mode != direct ] && [ $mode != udp ] && wants v2ray; then
      start_v2ray_client $mode
      run_rates "v2ray-$mode" "$CLIENT" tcp 127.0.0.1 15201 127.0.0.1 21111
      stop_v2ray_client
    fi
  done
done

# --- the table -----------------------------------------------------------------------------------

field() {  # $1 cell, $2 column: the median of the rounds
  [ -f "$WORK/cell.$1" ] || { echo "-"; return; }
  awk -v c="$2" '{ print $c }' "$WORK/cell.$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'
}
echo
echo "CPU seconds per GiB received, and the game flow's one-way p99 beside the download"
echo "(medians of $ROUNDS round(s) of ${DURATION}s per cell; 60 datagrams/s of 200 bytes; rates as"
echo " asked of iperf3, then achieved; machine: every processor's busy seconds per GiB, carrier,"
echo " iperf3 and the kernel's interrupt work together; sender, receiver: iperf3's own processes"
echo " per GiB, as iperf3 measures them)"
printf "%-26s %-5s %9s %8s %7s %9s %9s %9s %8s %8s\n" "carrier" "rate" "Mbit/s" "GiB" "CPU s" "s/GiB" \
  "game p99" "machine" "sender" "receiver"
label() {
  case $1 in
    raw) echo "raw veth (no carrier)" ;;
    direct) echo "engine, direct TCP" ;;
    udp) echo "engine, direct bulk UDP" ;;
    vless) echo "engine, VLESS" ;;
    vmess) echo "engine, VMess" ;;
    v2ray-vless) echo "v2ray's client, VLESS" ;;
    v2ray-vmess) echo "v2ray's client, VMess" ;;
  esac
}
per_gib() { field "$1" 4; }
for name in raw direct udp vless v2ray-vless vmess v2ray-vmess; do
  for rate in $RATES; do
    [ -f "$WORK/cell.$name@$rate" ] || continue
    printf "%-26s %-5s %9s %8s %7s %9s %9s %9s %8s %8s\n" "$(label $name)" "$rate" \
      "$(field "$name@$rate" 1)" "$(field "$name@$rate" 2)" "$(field "$name@$rate" 3)" \
      "$(per_gib "$name@$rate")" "$(field "$name@$rate" 5)" "$(field "$name@$rate" 6)" \
      "$(field "$name@$rate" 7)" "$(field "$name@$rate" 8)"
  done
done

echo
target() {  # $1 key, $2 limit, $3 label
  local v
  v=$(per_gib "$1")
  [ "$v" = - ] && return
  awk -v v="$v" -v l="$2" -v t="$3" 'BEGIN {
    printf "%-44s %6.2f s/GiB (target <= %s) %s\n", t, v, l, v <= l ? "met" : "NOT met" }'
}
target direct@1G 0.5 "direct TCP at 1 Gbit/s"
target vless@1G 0.6 "VLESS at 1 Gbit/s"
target vmess@1G 0.9 "VMess at 1 Gbit/s"
for p in vless vmess; do
  e=$(per_gib $p@1G)
  v=$(per_gib v2ray-$p@1G)
  [ "$e" = - ] || [ "$v" = - ] ||
    awk -v e="$e" -v v="$v" -v p="$p" 'BEGIN {
      printf "%-44s %6.2f vs %.2f s/GiB %s\n", p " at 1 Gbit/s: engine vs v2ray client", e, v,
        e < v ? "met" : "NOT met" }'
done
for name in direct udp vless vmess; do
  h=$(per_gib $name@100M)
  g=$(per_gib $name@1G)
  [ "$h" = - ] || [ "$g" = - ] ||
    awk -v h="$h" -v g="$g" -v n="$name" 'BEGIN {
      printf "%-44s %6.2fx (target <= 1.5x) %s\n", n ": cost at 100 Mbit/s vs 1 Gbit/s", h / g,
        h / g <= 1.5 ? "met" : "NOT met" }'
  alone=$(field $name@game 1)
  [ "$h" = - ] || [ "$g" = - ] || [ "$alone" = - ] ||
    awk -v h="$h" -v g="$g" -v n="$name" -v a="$alone" \
        -v r100="$(field $name@100M 1)" -v r1g="$(field $name@1G 1)" 'BEGIN {
      # Seconds per GiB of the game flow at each rate achieved (Mbit/s), off both figures.
      h2 = h - a / 1000 / (r100 * 1e6 / 8 / 2^30)
      g2 = g - a / 1000 / (r1g * 1e6 / 8 / 2^30)
      printf "%-44s %6.2fx (%.2f vs %.2f s/GiB; the game flow alone %.1f ms/s)\n",
        n ": the same without the game flow", (g2 > 0 ? h2 / g2 : 0), h2, g2, a }'
done
# What the machine asks of any program in the carrier's place: a relay receives every byte and
# sends it again, so it pays at least what a plain receiver and a plain sender pay on the raw
# link (less the copies that splicing saves); and a plain sender's own cost per GiB at
# 100 Mbit/s against 1 Gbit/s is the floor of that ratio (waking a receiver that went idle
# between bursts is the sender's work).
for rate in 1G 100M; do
  s=$(field raw@$rate 7)
  r=$(field raw@$rate 8)
  [ "$s" = - ] || [ "$r" = - ] ||
    awk -v s="$s" -v r="$r" -v t="$rate" 'BEGIN {
      printf "%-44s %6.2f s/GiB (receiver %.2f + sender %.2f)\n",
        "raw link at " t ": a plain receiver + sender", r + s, r, s }'
done
h=$(field raw@100M 7)
g=$(field raw@1G 7)
[ "$h" = - ] || [ "$g" = - ] ||
  awk -v h="$h" -v g="$g" 'BEGIN {
    printf "%-44s %6.2fx\n", "raw link: a plain sender at 100 Mbit/s vs 1 Gbit/s", (g > 0 ? h / g : 0) }'
r=$(field raw@1G 5)
for name in direct vless vmess; do
  e=$(field $name@1G 5)
  [ "$r" = - ] || [ "$e" = - ] ||
    awk -v r="$r" -v e="$e" -v n="$name" 'BEGIN {
      printf "%-44s %6.0f vs %.0f us (%.1fx, target <= 5x) %s\n", "game p99 beside 1 Gbit/s, " n " vs raw",
        e, r, e / r, e <= 5 * r ? "met" : "NOT met" }'
done
[ -z "$PROFILE" ] || echo "profile of $PROFILE: $PROFILE_OUT"
