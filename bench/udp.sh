#!/usr/bin/env bash
# Bulk UDP benchmark (not a test). In two network namespaces of its own (a client and an
# "internet" host joined by veth, nothing routed out) it downloads UDP from the host at fixed
# rates (100 Mbit/s, 1 Gbit/s) and at full speed, over the raw link and through the engine with
# the direct outbound, side by side in one run:
#   - 1,200-byte datagrams (the size QUIC uses), one send each (iperf3 -u -R -l 1200);
#   - 64 KiB runs: the host sends 1,200-byte datagrams 54 at a time with one segmented send
#     (UDP_SEGMENT), as QUIC servers do; the application reads them one by one.
# For each: the rate the application received, the share of the offered datagrams lost, the
# engine's CPU time (user + system, all threads) per GiB received, and beside the download a
# game-like flow (sockperf ping-pong, 60 datagrams/s of 200 bytes) whose one-way p99 is compared
# with the raw link's beside the same download.
# Targets (medians of the rounds): through the engine at full speed with 1,200-byte datagrams
# at least 0.8 of the raw link's received rate and loss no higher than the raw link's plus 5
# points; engine CPU per GiB at 1 Gbit/s at most 2 s; the game's p99 beside a full-speed
# download within 3x the raw link's.
#
#   sudo bench/udp.sh                          builds a release vantun in build/bench if needed
#   DURATION=10 ROUNDS=3 RATES="100M 1G full" SIZES="1200 runs" bench/udp.sh
set -euo pipefail
cd "$(dirname "$0")/.."

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
RATES=${RATES:-100M 1G full}
SIZES=${SIZES:-1200 runs}
BUILD=${BUILD:-build/bench}
SERVER=198.19.0.10

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
source bench/lib/common.sh
source bench/lib/carriers.sh
bench_need iperf3:iperf3 sockperf:sockperf jq:jq python3:python3

bench_vantun
bench_namespace_pair udp "$SERVER"

ip netns exec "$I" iperf3 -s -B $SERVER >/dev/null 2>&1 &
PIDS+=($!)
ip netns exec "$I" sockperf server -i $SERVER -p 11111 >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

# The 64 KiB runs: the host sends runs of 54 datagrams of 1,200 bytes at a rate (0: as fast as
# it can) for a time to the first peer that asks; the receiver prints "received offered" in
# datagrams once the sender says it is done (a last 1-byte datagram, sent a few times).
cat >"$WORK/runs.py" <<'PY'
import socket, struct, sys, time
SEGMENT, COUNT = 1200, 54
role = sys.argv[1]
if role == "send":
    address, port, rate, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    _, peer = s.recvfrom(16)
    run = bytes(SEGMENT * COUNT)
    runs, start = 0, time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        try:
            s.sendmsg([run], [(socket.SOL_UDP, 103, struct.pack("H", SEGMENT))], 0, peer)
            runs += 1
        except (BlockingIOError, OSError):
            pass
        if rate > 0:
            late = start + runs * SEGMENT * COUNT * 8 / rate - time.monotonic()
            if late > 0:
                time.sleep(late)
    time.sleep(0.5)
    for _ in range(5):
        s.sendto(struct.pack("!I", runs * COUNT), peer)
        time.sleep(0.05)
else:
    address, port, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.settimeout(seconds + 5)
    s.sendto(b"go", (address, port))
    received = 0
    try:
        while True:
            data = s.recv(65536)
            if len(data) == 4:
                print(received, struct.unpack("!I", data)[0])
                break
            received += 1
    except socket.timeout:
        print(received, 0)
PY

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
iperf_rate() { [ "$1" = full ] && echo 0 || echo "$1"; }
bits() { case $1 in full) echo 0 ;; *G) echo $((${1%G} * 1000000000)) ;; *M) echo $((${1%M} * 1000000)) ;; esac; }

# The game-like flow: 60 datagrams of 200 bytes a second; prints its one-way p99 in microseconds.
game_flow() {  # $1 seconds
  ip netns exec "$C" sockperf ping-pong -i $SERVER -p 11111 -m 200 --mps 60 -t "$1" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | awk '/percentile 99.000 =/ { p99 = $NF } END { print p99 == "" ? "-" : p99 }'
}

# One download with the game flow beside it. Prints "Mbit/s loss% cpu-s/GiB game-p99".
download() {  # $1 size (1200|runs), $2 rate, $3 engine pid or -
  local size=$1 rate=$2 pid=$3 before after received offered game sender=
  [ "$pid" = - ] || before=$(cpu_ticks "$pid")
  if [ "$size" = 1200 ]; then
    ip netns exec "$C" iperf3 -c $SERVER -u -R -l 1200 -t "$DURATION" -b "$(iperf_rate "$rate")" \
      --json >"$WORK/iperf.json" 2>/dev/null &
  else
    ip netns exec "$I" python3 "$WORK/runs.py" send $SERVER 7000 "$(bits "$rate")" "$DURATION" &
    sender=$!
    sleep 0.3
    ip netns exec "$C" python3 "$WORK/runs.py" receive $SERVER 7000 "$DURATION" >"$WORK/runs.out" &
  fi
  local load=$!
  sleep 1
  game=$(game_flow $((DURATION - 2)))
  wait $load || true
  [ -z "$sender" ] || wait "$sender" || true
  [ "$pid" = - ] || after=$(cpu_ticks "$pid")
  if [ "$size" = 1200 ]; then
    received=$(jq '(.end.sum.packets // 0) - (.end.sum.lost_packets // 0)' "$WORK/iperf.json")
    offered=$(jq '.end.sum.packets // 0' "$WORK/iperf.json")
  else
    read -r received offered <"$WORK/runs.out"
  fi
  awk -v r="$received" -v o="$offered" -v d="$DURATION" -v t="${after:-0}" -v s="${before:-0}" \
      -v hz="$(getconf CLK_TCK)" -v p="$pid" -v g="$game" 'BEGIN {
    bytes = r * 1200
    loss = o > 0 ? 100 * (o - r) / o : 0
    per = p == "-" || bytes <= 0 ? "-" : sprintf("%.2f", (t - s) / hz / (bytes / 2^30))
    printf "%.0f %.1f %s %s\n", bytes * 8 / d / 1e6, loss, per, g }'
}

for round in $(seq "$ROUNDS"); do
  for carrier in raw engine; do
    pid=-
    if [ $carrier = engine ]; then
      start_engine direct
      pid=$ENGINE
    fi
    for size in $SIZES; do
      for rate in $RATES; do
        echo "  $carrier, $size, $rate (round $round of $ROUNDS)" >&2
        download "$size" "$rate" "$pid" >>"$WORK/cell.$carrier@$size@$rate"
      done
    done
    [ $carrier = raw ] || stop_engine
  done
done

field() {  # $1 cell, $2 column: the median of the rounds
  [ -f "$WORK/cell.$1" ] || { echo "-"; return; }
  awk -v c="$2" '{ print $c }' "$WORK/cell.$1" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'
}
echo
echo "Bulk UDP download, raw link and through the engine (direct), with the game flow beside it"
echo "(medians of $ROUNDS round(s) of ${DURATION}s; 1200: one datagram per send; runs: 54 datagrams"
echo " of 1,200 bytes per segmented send; loss: of the datagrams offered; game p99: one-way, us)"
printf "%-8s %-6s %-5s %9s %7s %9s %9s\n" carrier size rate Mbit/s loss% "s/GiB" "game p99"
for size in $SIZES; do
  for rate in $RATES; do
    for carrier in raw engine; do
      key="$carrier@$size@$rate"
      printf "%-8s %-6s %-5s %9s %7s %9s %9s\n" "$carrier" "$size" "$rate" "$(field "$key" 1)" \
        "$(field "$key" 2)" "$(field "$key" 3)" "$(field "$key" 4)"
    done
  done
done
echo
awk -v er="$(field engine@1200@full 1)" -v rr="$(field raw@1200@full 1)" \
    -v el="$(field engine@1200@full 2)" -v rl="$(field raw@1200@full 2)" \
    -v cpu="$(field engine@1200@1G 3)" -v eg="$(field engine@1200@full 4)" \
    -v rg="$(field raw@1200@full 4)" 'function ok(c) { return c ? "met" : "NOT met" } BEGIN {
  if (rr > 0) printf "%-52s %.2f (target >= 0.8) %s\n", "1,200 B at full speed: received rate vs raw", er / rr, ok(er / rr >= 0.8)
  printf "%-52s %.1f vs %.1f points (target <= raw + 5) %s\n", "1,200 B at full speed: loss vs raw", el, rl, ok(el <= rl + 5)
  if (cpu != "-") printf "%-52s %.2f s/GiB (target <= 2) %s\n", "1,200 B at 1 Gbit/s: engine CPU", cpu, ok(cpu <= 2)
  if (rg > 0 && eg != "-") printf "%-52s %.0f vs %.0f us (%.1fx, target <= 3x) %s\n", "game p99 beside a full-speed download vs raw", eg, rg, eg / rg, ok(eg <= 3 * rg) }'
