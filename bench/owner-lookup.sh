#!/usr/bin/env bash
# Owner lookup benchmark (not a test; root).
#   1. Lookups per second with PROCESSES processes holding SOCKETS sockets each, in a process and
#      network namespace of its own (so the figure does not depend on this machine's processes):
#      one pass over the processes per lookup (what the loop did before), OwnerLookup with 200
#      questions at once, and OwnerLookup asked about sockets it already knows.
#   2. The engine's connection set-up rate (vantun, auto_route, direct outbound) in two network
#      namespaces of its own, with the same processes running: without a process_name rule, with
#      one naming another program (each connection waits for a pass over the processes), and
#      with one naming the connecting program (found among the recent owners).
#
#   sudo bench/owner-lookup.sh        builds release binaries in build/bench if needed
#   PROCESSES=2000 SOCKETS=10 SECONDS_EACH=5 THREADS=4 bench/owner-lookup.sh
set -euo pipefail
cd "$(dirname "$0")/.."

PROCESSES=${PROCESSES:-2000}
SOCKETS=${SOCKETS:-10}
SECONDS_EACH=${SECONDS_EACH:-5}
THREADS=${THREADS:-4}
BUILD=${BUILD:-build/bench}
SERVER=198.19.0.10

[ "$(id -u)" = 0 ] || { echo "needs root (namespaces)" >&2; exit 1; }

source bench/lib/common.sh
bench_build_release vantun owner_lookup_bench
VANTUN=$BUILD/tools/vantun/vantun
LOOKUP=$BUILD/bench/owner_lookup_bench
LOAD=$(bench_helper load-helper bench/load_helper.cc)

echo
echo "== lookups, $PROCESSES processes with $SOCKETS sockets each"
unshare --pid --fork --mount-proc --net sh -c \
  "ip link set lo up && exec $LOOKUP measure $PROCESSES $SOCKETS"

bench_namespace_pair owner "$SERVER"
# The load holder's pipe closes first, so that its processes end.
trap 'exec 8>&- 2>/dev/null || true; bench_cleanup' EXIT
# Thousands of short connections a run: let the client ports in TIME-WAIT be used again.
ip netns exec "$C" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 65000"
ip netns exec "$I" "$LOAD" serve $SERVER 9000 &
PIDS+=($!)

# The processes stay for the engine's lookups to go through.
mkfifo "$WORK/hold"
ip netns exec "$C" "$LOOKUP" hold "$PROCESSES" "$SOCKETS" <"$WORK/hold" >"$WORK/held" &
PIDS+=($!)
exec 8>"$WORK/hold"
for _ in $(seq 600); do grep -q ready "$WORK/held" && break; sleep 0.1; done

document() {  # $1: the route's rules
  cat <<DOC
{
  "log": {"level": "warn"},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                "address": ["172.18.0.1/30"], "mtu": 9000, "auto_route": true,
                "strict_route": true, "stack": "vantun-nat"}],
  "outbounds": [{"tag": "direct", "type": "direct"}],
  "route": {"rules": [$1], "auto_detect_interface": true, "final": "direct"}
}
DOC
}

setup_rate() {  # $1: label, $2: rules
  document "$2" >"$WORK/document.json"
  ip netns exec "$C" "$VANTUN" run "$WORK/document.json" 2>"$WORK/engine.log" &
  local engine=$!
  for _ in $(seq 100); do
    ip -n "$C" rule show | grep -q "lookup 7276" && break
    sleep 0.1
  done
  echo "-- $1"
  echo -n "1 client thread:   "
  ip netns exec "$C" "$LOAD" churn $SERVER 9000 1 "$SECONDS_EACH"
  echo -n "$THREADS client threads:   "
  ip netns exec "$C" "$LOAD" churn $SERVER 9000 "$THREADS" "$SECONDS_EACH"
  kill "$engine"
  wait "$engine" || true
  sleep 1
}

echo
echo "== connection set-up through vantun, $(ls -d /proc/[0-9]* | wc -l) processes on the machine"
setup_rate "without a process_name rule" ""
setup_rate "with a process_name rule naming another program" \
  '{"process_name": ["FiveM.exe"], "outbound": "direct"}'
setup_rate "with a process_name rule naming the connecting program" \
  '{"process_name": ["load-helper"], "outbound": "direct"}'
