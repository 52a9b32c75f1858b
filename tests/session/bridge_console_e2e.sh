#!/bin/bash
# End to end: App.SConnect and App.SDisconnect through bridge-console, with the real engine, in a
# client network namespace made for this run. The four probe hosts of the build settings are
# named in the namespace's own hosts file and served by `openssl s_server` on a test host in an
# "internet" namespace, with a certificate from a CA made for this run that only the client
# namespace trusts. The service the start-up hook validates with is devservice, on the client
# namespace's own loopback. Nothing routes out of the two namespaces; both, and the files under
# /etc/netns, are removed at the end, also on failure.
#
# The probes reach their hosts through the tunnel and the engine's outbound for them; while the
# engine sends them directly, no proxy server is needed here.
#
# usage: bridge_console_e2e.sh BRIDGE_CONSOLE DEVSERVICE PRINT_PROBE_HOSTS
set -u
console=$(realpath "$1")
devservice=$(realpath "$2")
probe_hosts=$(realpath "$3")
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null && command -v openssl >/dev/null || skip "needs iproute2 and openssl"

tag=$$
client=vt-e2e-c$tag
internet=vt-e2e-i$tag
work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$client" 2>/dev/null
  ip netns del "$internet" 2>/dev/null
  rm -rf "/etc/netns/$client" "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- console output"; cat "$work/console.out" 2>/dev/null
  echo "--- console errors"; head -50 "$work/console.err" 2>/dev/null
  exit 1
}
# Waits up to $2 seconds for command $1 to succeed.
await() {
  local deadline=$((SECONDS + $2))
  until eval "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

ip netns add "$client" && ip netns add "$internet" || fail "cannot create namespaces"
ip link add "vc$tag" type veth peer name "vi$tag" || fail "cannot create the veth pair"
ip link set "vc$tag" netns "$client"
ip link set "vi$tag" netns "$internet"
ip -n "$client" link set lo up
ip -n "$internet" link set lo up
ip -n "$client" addr add 198.18.0.2/30 dev "vc$tag"
ip -n "$client" link set "vc$tag" up
ip -n "$client" route add default via 198.18.0.1
ip -n "$internet" addr add 198.18.0.1/30 dev "vi$tag"
ip -n "$internet" link set "vi$tag" up
ip -n "$internet" addr add 198.19.0.10/32 dev lo

# The probe hosts, from the build settings the program was built with.
hosts=$("$probe_hosts") || fail "cannot list the probe hosts"
san=$(for h in $hosts; do printf 'DNS:%s,' "$h"; done)
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 1 -subj "/CN=Vantrelo e2e CA" 2>/dev/null || fail "CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout host.key -out host.csr \
  -subj "/CN=probe host" 2>/dev/null || fail "host key"
printf 'subjectAltName=%s\n' "${san%,}" >ext
openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out host.pem -days 1 \
  -extfile ext 2>/dev/null || fail "host certificate"
# `ip netns exec` puts these over the files of the same name in /etc.
mkdir -p "/etc/netns/$client/ssl/certs"
cp ca.pem "/etc/netns/$client/ssl/certs/ca-certificates.crt"
printf '127.0.0.1 localhost\n198.19.0.10 %s\n' "$hosts" >"/etc/netns/$client/hosts"
printf 'nameserver 127.0.0.1\n' >"/etc/netns/$client/resolv.conf"

ip netns exec "$internet" openssl s_server -quiet -accept 443 -cert host.pem -key host.key -www \
  >server.log 2>&1 &
pids+=($!)
ip netns exec "$client" "$devservice" >devservice.log 2>&1 &
pids+=($!)
await "grep -q listening devservice.log" 20 || fail "devservice did not start"

mkfifo calls
ip netns exec "$client" "$console" <calls >console.out 2>console.err &
pids+=($!)
console_pid=$!
exec 3>calls
await "grep -q '\"startup\":\"done\"' console.out" 30 || fail "start-up did not finish"

echo '{"id":1,"method":"App.SConnect","args":[]}' >&3
await "grep -q '\"id\":1' console.out" 150 || fail "SConnect did not return"
grep -qx '{"id":1,"result":null}' console.out || fail "SConnect failed"
ip -n "$client" -br addr show Vantrelo | grep -q '172\.18\.0\.1/30' || fail "no tunnel address"
grep -qx 'tryCount 1' console.out || fail "no tryCount line"
grep -qx 'Checking interface: Vantrelo' console.out || fail "no interface line"
grep -q '^\[INFO\] Tunnel found: Vantrelo with IP \[172\.18\.0\.1/30' console.out ||
  fail "no tunnel line"
[ "$(grep -c '^\[INFO\] Got response 200 in ' console.out)" = 4 ] || fail "not four probes"
grep -q '^Setting server: ' console.err || fail "no server line"

echo '{"id":2,"method":"App.SDisconnect","args":[]}' >&3
await "grep -q '\"id\":2' console.out" 20 || fail "SDisconnect did not return"
grep -qx '{"id":2,"result":null}' console.out || fail "SDisconnect failed"
await "! ip -n $client link show Vantrelo >/dev/null 2>&1" 30 || fail "tunnel still up"

exec 3>&-
await "! kill -0 $console_pid 2>/dev/null" 30 || fail "bridge-console did not end"
echo "SConnect and SDisconnect end to end: passed"
