#!/usr/bin/env bash
# Routing benchmark (not a test; root). In two network namespaces of its own, with dnsmasq as
# the resolver R2 of the test document on the internet side, prints side by side:
#   1. DNS lookups per second and latency straight to R2 and through the engine (dns-out, rules,
#      R2 directly); fresh names each time, and one name over and over (the engine's cache);
#   2. TCP connection set-up rate through the engine with sniffing on and off (a client that
#      speaks first: 1 KiB each way);
#   3. the same with the document's process_name rule reached by every connection, so the owner
#      is looked up per connection.
#
#   sudo bench/routing.sh               builds release binaries in build/bench if needed
#   SECONDS_EACH=5 THREADS=4 bench/routing.sh
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${SECONDS_EACH:-5}
THREADS=${THREADS:-4}
BUILD=${BUILD:-build/bench}
SERVER=198.18.1.10  # in no listed network: reaches the rules past process_name
R2=198.18.0.54

[ "$(id -u)" = 0 ] || { echo "needs root (namespaces)" >&2; exit 1; }
source bench/lib/common.sh
bench_need dnsmasq:dnsmasq-base

source bench/lib/common.sh
bench_build_release vantun
VANTUN=$BUILD/tools/vantun/vantun
LOAD=$(bench_helper load-helper bench/load_helper.cc)
DNSLOAD=$(bench_helper dns-load bench/dns_load.cc)

bench_namespace_pair route "$SERVER" "$R2"
ip netns exec "$C" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 65000"
ip netns exec "$I" "$LOAD" serve $SERVER 9000 &
PIDS+=($!)
ip netns exec "$I" dnsmasq --no-daemon --conf-file=/dev/null --listen-address=$R2 \
  --bind-interfaces --no-resolv --no-hosts --pid-file= --local=/test/ --local-ttl=60 \
  --address=/bench.test/198.18.3.3 --cache-size=10000 --dns-forward-max=1000 &
PIDS+=($!)
sleep 0.5

# The test document of variant 0 (R2 198.18.0.54), the proxy's name substituted.
document() {  # $1: true/false for sniff, $2: extra sed expression
  sed -e 's/SERVER_ADDR_PLACEHOLDER/edge1.proxy.example.test/' \
    -e "s/\"sniff\": true/\"sniff\": $1/" ${2:+-e "$2"} tests/engine_reader/testdata/document0.json
}

ENGINE=
start_engine() {  # $1: document file
  ip netns exec "$C" "$VANTUN" run "$1" 2>"$WORK/engine.log" &
  ENGINE=$!
  for _ in $(seq 100); do
    ip -n "$C" rule show | grep -q "lookup" && break
    sleep 0.1
  done
  sleep 0.3
}
stop_engine() {
  kill "$ENGINE"
  wait "$ENGINE" || true
  sleep 1
}

echo
echo "== DNS lookups, $THREADS clients, $SECONDS_EACH s each"
echo -n "straight to R2, fresh names:     "
ip netns exec "$C" "$DNSLOAD" $R2 "$THREADS" "$SECONDS_EACH"
echo -n "straight to R2, one name:        "
ip netns exec "$C" "$DNSLOAD" $R2 "$THREADS" "$SECONDS_EACH" same
document true >"$WORK/on.json"
start_engine "$WORK/on.json"
echo -n "through vantun, fresh names:     "
ip netns exec "$C" "$DNSLOAD" 198.18.77.77 "$THREADS" "$SECONDS_EACH"
echo -n "through vantun, one name:        "
ip netns exec "$C" "$DNSLOAD" 198.18.77.77 "$THREADS" "$SECONDS_EACH" same
echo -n "1 client, fresh names (latency): "
ip netns exec "$C" "$DNSLOAD" 198.18.77.77 1 "$SECONDS_EACH"
stop_engine
echo -n "1 client straight to R2:         "
ip netns exec "$C" "$DNSLOAD" $R2 1 "$SECONDS_EACH"

echo
echo "== TCP connection set-up through vantun ($SERVER, final => direct)"
# Without process_name the owner is never looked up: the sniffing cost alone.
for sniff in false true; do
  document $sniff '/"process_name": \[/,/\]/d' >"$WORK/doc.json"
  # The rule loses its only key but one; keep the document valid by dropping the whole rule.
  python3 - "$WORK/doc.json" <<'PY'
import re, sys
p = sys.argv[1]
s = open(p).read()
s = re.sub(r'\{\s*"outbound": "proxy",\s*\},', '', s)
open(p, 'w').write(s)
PY
  start_engine "$WORK/doc.json"
  echo -n "sniff $sniff, 1 client thread:        "
  ip netns exec "$C" "$LOAD" churn $SERVER 9000 1 "$SECONDS_EACH"
  echo -n "sniff $sniff, $THREADS client threads:       "
  ip netns exec "$C" "$LOAD" churn $SERVER 9000 "$THREADS" "$SECONDS_EACH"
  stop_engine
done

echo
echo "== the owner lookup per connection (sniff on, the document's process_name rule reached)"
start_engine "$WORK/on.json"
echo -n "1 client thread:        "
ip netns exec "$C" "$LOAD" churn $SERVER 9000 1 "$SECONDS_EACH"
echo -n "$THREADS client threads:       "
ip netns exec "$C" "$LOAD" churn $SERVER 9000 "$THREADS" "$SECONDS_EACH"
stop_engine
