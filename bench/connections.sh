#!/usr/bin/env bash
# Connection benchmark (not a test; root). In two network namespaces of its own, with nginx on
# the internet side serving a small page, prints side by side:
#   1. new connections at the raw link's pace: `ab` with a new connection per request (REQUESTS
#      requests, CONCURRENCY at a time), RUNS runs back to back over the raw link, then RUNS runs
#      through the engine with the product's document (the test document of variant 0, whose
#      process_name rule every connection reaches): requests/s, p99, failures; the engine's CPU
#      per connection, its descriptors and memory after each run;
#   2. another user (nobody) holding HELD connections through the engine to a server that
#      accepts and holds them, and beside it the game's (root's) new connects: how many
#      succeeded and the slowest; and another user's (daemon's) connects as well.
# Targets: (1) through the engine at least half the raw link's requests/s, p99 within 2x the raw
# link's, the last run within 10% of the first; (2) every connect succeeds, each under 50 ms.
#
#   sudo bench/connections.sh              builds a release vantun in build/bench if needed
#   REQUESTS=20000 CONCURRENCY=200 RUNS=4 HELD=15000 bench/connections.sh
set -euo pipefail
cd "$(dirname "$0")/.."

REQUESTS=${REQUESTS:-20000}
CONCURRENCY=${CONCURRENCY:-200}
RUNS=${RUNS:-4}
HELD=${HELD:-15000}
BUILD=${BUILD:-build/bench}
SERVER=198.18.1.10  # in no listed network: reaches the rules past process_name

[ "$(id -u)" = 0 ] || { echo "needs root (namespaces)" >&2; exit 1; }
source bench/lib/common.sh
bench_need ab:apache2-utils nginx:nginx-light
bench_vantun
HOLD=$(bench_helper hold-connections bench/hold_connections.cc)

bench_namespace_pair conn "$SERVER"
# The client side opens ports as fast as ab closes them, both with and without the engine.
ip netns exec "$C" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="10000 65000"

mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/zero | tr '\0' x >"$WORK/www/page.html"
cat >"$WORK/nginx/nginx.conf" <<CONF
# The page lives in the run's private directory, which only root may read.
user root;
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log crit;
events { worker_connections 16384; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server { listen $SERVER:80 backlog=4096; root $WORK/www; }
}
CONF
ip netns exec "$I" nginx -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
ip netns exec "$I" sysctl -qw net.core.somaxconn=4096
sleep 0.5

sed -e 's/SERVER_ADDR_PLACEHOLDER/edge1.proxy.example.test/' \
  tests/engine_reader/testdata/document0.json >"$WORK/document.json"

engine_ticks() { awk '{ print $14 + $15 }' /proc/"$ENGINE"/stat; }

# One ab run; prints "requests/s p99-ms failed".
ab_run() {
  ip netns exec "$C" ab -q -r -n "$REQUESTS" -c "$CONCURRENCY" "http://$SERVER/page.html" \
    >"$WORK/ab.txt" 2>&1 || true
  awk '/^Requests per second/ { rps = $4 } /^Failed requests/ { failed += $3 }
       /^Non-2xx responses/ { failed += $3 }
       /^ +99%/ { p99 = $2 } END { printf "%s %s %s\n", rps, p99, failed }' "$WORK/ab.txt"
}

printf "\n== new connections: %d requests, %d at a time, a new connection each\n" \
  "$REQUESTS" "$CONCURRENCY"
printf "%-22s %10s %8s %7s %14s %12s %9s\n" "" "requests/s" "p99 ms" "failed" \
  "CPU/conn (ms)" "descriptors" "RSS MB"
raw_rps=()
raw_p99=()
for run in $(seq "$RUNS"); do
  read -r rps p99 failed < <(ab_run)
  raw_rps+=("$rps")
  raw_p99+=("$p99")
  printf "%-22s %10s %8s %7s\n" "raw link, run $run" "$rps" "$p99" "$failed"
done

bench_run_engine "$WORK/document.json"
sleep 0.5
hz=$(getconf CLK_TCK)
engine_rps=()
engine_p99=()
for run in $(seq "$RUNS"); do
  before=$(engine_ticks)
  read -r rps p99 failed < <(ab_run)
  after=$(engine_ticks)
  engine_rps+=("$rps")
  engine_p99+=("$p99")
  fds=$(ls /proc/"$ENGINE"/fd | wc -l)
  rss=$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' /proc/"$ENGINE"/status)
  cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$REQUESTS" \
    'BEGIN { printf "%.3f", 1000 * t / hz / n }')
  printf "%-22s %10s %8s %7s %14s %12s %9s\n" "through vantun, run $run" "$rps" "$p99" "$failed" \
    "$cpu" "$fds" "$rss"
done
awk -v r="${raw_rps[0]}" -v e="${engine_rps[0]}" -v rp="${raw_p99[0]}" -v ep="${engine_p99[0]}" \
  -v first="${engine_rps[0]}" -v last="${engine_rps[$((RUNS - 1))]}" 'BEGIN {
  printf "first runs: %.2f of the raw rate (target >= 0.5), p99 %.1fx the raw link'"'"'s (target <= 2)\n",
    e / r, ep / (rp > 0 ? rp : 1)
  printf "last run through vantun: %.0f%% of its first (target >= 90%%)\n", 100 * last / first }'

printf "\n== another user holding %d connections, beside the game's connects\n" "$HELD"
# The far end runs as a user of its own: on a machine of its own it would not be among the
# processes whose descriptors an owner lookup reads.
ip netns exec "$I" setpriv --reuid=www-data --regid=www-data --clear-groups \
  "$HOLD" listen $SERVER 9000 >"$WORK/held.log" &
PIDS+=($!)
sleep 0.3
mkfifo "$WORK/hold-input"
ip netns exec "$C" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$HOLD" connect $SERVER 9000 "$HELD" <"$WORK/hold-input" >"$WORK/client.log" 2>&1 &
PIDS+=($!)
exec 9>"$WORK/hold-input"
for _ in $(seq 600); do
  grep -q "connected" "$WORK/client.log" && break
  sleep 0.1
done
# Held means carried to the far end: wait until the engine has dialled every one it took.
carried=$(awk '/^connected/ { print $2 }' "$WORK/client.log")
for _ in $(seq 1200); do
  grep -q "^accepted ${carried:-0}\$" "$WORK/held.log" && break
  sleep 0.1
done
sleep 1
echo "holder: $(tail -n 1 "$WORK/client.log"), far end: $(tail -n 1 "$WORK/held.log")"

# Connects of one user: prints "succeeded/attempted, slowest ms".
connects() {  # $1: user
  ip netns exec "$C" setpriv --reuid="$1" --regid="$1" --clear-groups /usr/bin/python3 - \
    "$SERVER" <<'PY'
import socket, sys, time
ok, slowest = 0, 0.0
for _ in range(5):
    s = socket.socket()
    s.settimeout(5)
    start = time.monotonic()
    try:
        s.connect((sys.argv[1], 80))
        s.sendall(b"GET /page.html HTTP/1.0\r\nHost: %s\r\n\r\n" % sys.argv[1].encode())
        if s.recv(64).startswith(b"HTTP/1.1 200"):
            ok += 1
    except OSError:
        pass
    slowest = max(slowest, 1000 * (time.monotonic() - start))
    s.close()
    time.sleep(0.2)
print("%d/5 succeeded, slowest %.1f ms (target 5/5, < 50 ms)" % (ok, slowest))
PY
}
echo "the game (root):  $(connects root)"
echo "another user:     $(connects daemon)"
echo "engine: $(ls /proc/"$ENGINE"/fd | wc -l) descriptors," \
  "$(awk '/VmRSS/ { printf "%.1f MB", $2 / 1024 }' /proc/"$ENGINE"/status);" \
  "refusals logged: $(grep -c 'connections run short' "$WORK/engine.log" || true)"
exec 9>&-
