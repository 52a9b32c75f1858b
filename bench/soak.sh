#!/usr/bin/env bash
# Engine soak (not a test; root), bounded in time and count, in two network namespaces of its own
# joined by two veth links (nothing routed out). vantun runs with auto_route, strict_route and
# auto_detect_interface while, for MINUTES minutes:
#   - 200 TCP connections (CHURN threads) open, exchange 1 KiB and close, each then resting
#     500 ms (so the rate stays within what the translation ports allow, docs/engine-stack.md),
#   - STEADY connections stay open, each carrying a numbered chunk both ways every 100 ms
#     (anything lost or wrong is counted; one reset connects again),
#   - every INTERVAL seconds: the default route moves to the other link, 2,000 UDP flows
#     (a socket each) exchange a datagram, and a flood of 100,000 datagrams goes out;
#   - every minute the engine's open descriptors and RSS are printed.
# Expected: descriptors and RSS flat (RSS under 30 MB), no loss on the steady connections: each
# is reset once per move of the default route (the engine gives up the old path's sockets) and
# connects again.
#
#   sudo bench/soak.sh                   30 minutes
#   MINUTES=3 INTERVAL=60 bench/soak.sh  a short run
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES=${MINUTES:-30}
INTERVAL=${INTERVAL:-120}
CHURN=${CHURN:-200}
STEADY=${STEADY:-20}
FLOWS=${FLOWS:-2000}
FLOOD=${FLOOD:-100000}
BUILD=${BUILD:-build/bench}
SERVER=198.19.0.10

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
[ "$MINUTES" -ge 1 ] && [ "$MINUTES" -le 60 ] || { echo "MINUTES: 1 to 60" >&2; exit 1; }

source bench/lib/common.sh
bench_vantun
LOAD=$(bench_helper load-helper bench/load_helper.cc)

bench_namespace_pair soak "$SERVER"
# A second link, for the changes of default interface.
ip link add cl1 netns "$C" type veth peer name in1 netns "$I"
ip -n "$C" addr add 198.18.0.6/30 dev cl1
ip -n "$I" addr add 198.18.0.5/30 dev in1
ip -n "$C" link set cl1 up
ip -n "$I" link set in1 up

ip netns exec "$I" "$LOAD" serve $SERVER 9000 &
PIDS+=($!)

cat >"$WORK/document.json" <<'DOC'
{
  "log": {"level": "warn", "timestamp": false},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                "address": ["172.18.0.1/30"], "mtu": 9000, "auto_route": true,
                "strict_route": true, "stack": "vantun-nat"}],
  "outbounds": [{"tag": "direct", "type": "direct"}],
  "route": {"rules": [{"process_name": ["FiveM.exe"], "outbound": "direct"}],
            "auto_detect_interface": true, "final": "direct"}
}
DOC
bench_run_engine "$WORK/document.json"

report() {  # $1: minute
  local fds rss
  fds=$(ls /proc/$ENGINE/fd | wc -l)
  rss=$(awk '/VmRSS/ { print $2 }' /proc/$ENGINE/status)
  awk -v m="$1" -v f="$fds" -v r="$rss" 'BEGIN { printf "minute %s: %4d descriptors, RSS %.1f MB\n", m, f, r / 1024 }'
}
report 0

SECONDS_TOTAL=$((MINUTES * 60))
ip netns exec "$C" "$LOAD" steady $SERVER 9000 "$STEADY" "$SECONDS_TOTAL" >"$WORK/steady.log" &
STEADY_PID=$!
PIDS+=($STEADY_PID)
ip netns exec "$C" "$LOAD" churn $SERVER 9000 "$CHURN" "$SECONDS_TOTAL" 500 >"$WORK/churn.log" &
CHURN_PID=$!
PIDS+=($CHURN_PID)

start=$(date +%s)
next_report=60
next_change=0
link=0
while :; do
  elapsed=$(( $(date +%s) - start ))
  [ "$elapsed" -ge "$SECONDS_TOTAL" ] && break
  if [ "$elapsed" -ge "$next_report" ]; then
    report $((next_report / 60))
    next_report=$((next_report + 60))
  fi
  if [ "$elapsed" -ge "$next_change" ]; then
    if [ "$next_change" -gt 0 ]; then
      link=$((1 - link))
      if [ $link = 1 ]; then via=198.18.0.5; dev=cl1; else via=198.18.0.1; dev=cl0; fi
      ip -n "$C" route replace default via $via dev $dev
      echo "second $elapsed: default route now via $dev"
    fi
    ip netns exec "$C" "$LOAD" udp-flows $SERVER 9000 "$FLOWS" | sed "s/^/second $elapsed: /"
    ip netns exec "$C" "$LOAD" flood $SERVER 9000 "$FLOOD" | sed "s/^/second $elapsed: /"
    next_change=$((next_change + INTERVAL))
  fi
  sleep 1
done
wait "$CHURN_PID" || true
wait "$STEADY_PID" || true
report "$MINUTES"
sleep 20
report "$MINUTES+20s (load ended)"
cat "$WORK/churn.log" "$WORK/steady.log"
peak=$(awk '/VmHWM/ { print $2 }' /proc/$ENGINE/status)
awk -v k="$peak" 'BEGIN { printf "peak RSS: %.1f MB (target < 30 MB)\n", k / 1024 }'
echo "engine log lines: $(wc -l <"$WORK/engine.log")"
grep -v "^$" "$WORK/engine.log" | sed -E "s/[0-9]+/N/g" | cut -c1-160 | sort | uniq -c | sort -rn | head -8
