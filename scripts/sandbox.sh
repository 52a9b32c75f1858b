#!/usr/bin/env bash
# The sandbox world: every outside party of the program, in network namespaces of its own, with
# addresses only from 198.18.0.0/15 and 203.0.113.0/24 and no route to this machine's network.
#
#   machine  (ns <id>-m)  where the program runs: 198.18.1.2/24 on a veth, default route via the
#                         "internet"; the development service on its own loopback (127.0.0.1:4961,
#                         the dev settings' service host); resolv.conf names R2.
#   internet (ns <id>-i)  198.18.1.1/24 towards the machine; R1 and R2 (198.18.0.53/.54, one
#                         dnsmasq answering the settings' names); the proxy servers S1-S4
#                         (198.18.10.1-4): xudp-server (tools/xudp-server) on the four VLESS
#                         variants' ports serves XUDP itself, whose answers name the peer they
#                         came from, and passes every other VLESS request on, bytes unchanged,
#                         to v2ray on this namespace's loopback (127.0.0.1:21000 + variant);
#                         v2ray serves the VMess variant itself; a game host in
#                         N2 (198.19.0.10: TCP and UDP 30120 and 137) and on 198.18.1.1 (30120,
#                         135, 137, 138, 139, 5353); a listener for the multicast groups
#                         224.0.0.251:5353 and 239.255.255.250:1900 on the link to the machine
#                         (log multicast.log: "heard GROUP from SOURCE");
#                         the platform hosts' HTTPS server on the N2 host too (a platform name
#                         at an address routed directly, log nginx-n2.access.log);
#                         203.0.113.1/24 towards the back network. It refuses
#                         to forward anything, so the machine cannot reach the back network.
#   back     (ns <id>-b)  reached only from the proxy servers: the platform hosts' HTTPS server
#                         (nginx, 203.0.113.10:443) and the game servers (203.0.113.20-22:30120,
#                         and 203.0.113.20:135, TCP and UDP).
#
# Names R2 answers: S1-S4 and H1-H3 with the proxy addresses; the platform hosts with
# 203.0.113.10; game.vantrelo.test with 203.0.113.20 and direct.vantrelo.test with 198.19.0.10.
# A CA made at set-up signs the platform hosts' certificate; only commands started through
# sandbox_exec see it, in a private mount namespace where /etc/ssl/certs/ca-certificates.crt is
# this machine's bundle plus that CA. The machine's own trust store, resolv.conf and hosts file
# are never written.
#
# Use, from a script (bash):
#   source scripts/sandbox.sh
#   trap sandbox_down EXIT             # always: it stops everything and deletes everything
#   SANDBOX_DOWN=0,1 sandbox_up        # options below; fails (status 1) with a reason on stderr
#   sandbox_exec CMD...                # CMD in the machine namespace, with the sandbox's CA
#   sandbox_exec_ns internet CMD...    # the same in the internet or back namespace
#   sandbox_move_link                  the machine moves to a second link (below)
#   sandbox_silence SECONDS            the machine's link carries nothing for SECONDS (1-600)
#   sandbox_restart_proxy [SECONDS]    xudp-server stops, and listens again SECONDS (default 1,
#                                      at most 60) later on the same ports
# or by hand:
#   bash scripts/sandbox.sh run [--down 0,1] [--probes-fail] [--reject-version]
#                               [--move-after S] [--silence-after S:N] [--restart-proxy-after S]
#                               [-- CMD...]
#     brings the world up, runs CMD in the machine namespace (default: a shell) and tears the
#     world down when CMD ends, or on Ctrl-C. The --*-after switches do the moves above S
#     seconds after CMD starts (--silence-after S:N: silent for N seconds).
#
# The network moving under the program: sandbox_move_link adds a second veth between machine and
# internet (machine 198.18.2.2/24, internet 198.18.2.1/24), makes the default route go through
# it, then deletes the first link (and with it 198.18.1.1 and what listens there). It works once.
#
# Options (variables, read by sandbox_up):
#   SANDBOX_BUILD           build directory (default build/dev): devservice, game-standin
#   SANDBOX_SETTINGS        settings file the program was built with (default settings/dev.json)
#   SANDBOX_DOWN            comma-separated variant indexes (0-4) that v2ray does not serve
#   SANDBOX_PROBES_FAIL     1: the platform hosts answer 503 instead of 200
#   SANDBOX_REJECT_VERSION  1: the development service rejects every version
#
# After sandbox_up: SANDBOX_DIR (logs: devservice.log, dnsmasq.log, v2ray.log, xudp-server.log
# (one line per proxy connection, with the client's address), nginx.access.log, game-*.log), SANDBOX_NS_MACHINE/INTERNET/BACK, SANDBOX_GAME (the game stand-in's client under
# the listed name FiveM_b2944_GTAProcess.exe) and SANDBOX_OTHER (the same program under a name
# no rule lists). User ids reach v2ray and xudp-server through pipes only; no file holds them.

SANDBOX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Addresses of the world. Everything lies in 198.18.0.0/15 or 203.0.113.0/24.
SANDBOX_MACHINE_ADDR=198.18.1.2
SANDBOX_GATEWAY_ADDR=198.18.1.1
SANDBOX_R1=198.18.0.53
SANDBOX_R2=198.18.0.54
SANDBOX_PROXY_ADDRS=(198.18.10.1 198.18.10.2 198.18.10.3 198.18.10.4)
SANDBOX_N2_HOST=198.19.0.10
SANDBOX_BACK_GATEWAY=203.0.113.1
SANDBOX_BACK_ADDR=203.0.113.2
SANDBOX_WEB_ADDR=203.0.113.10
SANDBOX_GAME_ADDRS=(203.0.113.20 203.0.113.21 203.0.113.22)
SANDBOX_GAME_PORT=30120
# The local-service ports whose UDP the program refuses from other processes, and two groups
# machines announce themselves on (mDNS, SSDP).
SANDBOX_LOCAL_SERVICE_PORTS=(135 137 138 139 5353)
SANDBOX_MULTICAST_GROUPS=(224.0.0.251:5353 239.255.255.250:1900)
# The five variants as the program carries them: proxy server index, port, protocol, transport
# host index (-1: plain TCP).
SANDBOX_VARIANTS=("0 1001 vless 0" "1 5219 vless 1" "0 1002 vless 0" "2 2082 vmess 2" "3 58077 vless -1")
# Where v2ray serves a VLESS variant behind xudp-server: 127.0.0.1 of the internet namespace.
SANDBOX_BACKEND_PORT=21000
# The machine's second link, for sandbox_move_link.
SANDBOX_MACHINE_ADDR2=198.18.2.2
SANDBOX_GATEWAY_ADDR2=198.18.2.1

SANDBOX_PIDS=()
SANDBOX_DIR=""

_sandbox_say() { echo "sandbox: $*" >&2; }
_sandbox_fail() {
  _sandbox_say "$*"
  return 1
}

# True when $1 (dotted quad) lies in 198.18.0.0/15 or 203.0.113.0/24.
_sandbox_in_ranges() {
  [[ $1 =~ ^198\.1[89]\.[0-9]+\.[0-9]+$ || $1 =~ ^203\.0\.113\.[0-9]+$ ]]
}

# Refuses when this machine's own network already uses the sandbox's ranges (an address or a
# route), or when the settings point where the world cannot serve them.
_sandbox_check() {
  [ "$(id -u)" = 0 ] || { _sandbox_fail "needs root (network namespaces)"; return 1; }
  local own
  own=$(ip -4 -o addr show | awk '{print $4}' | grep -E '^(198\.1[89]\.|203\.0\.113\.)') &&
    { _sandbox_fail "this machine's own network uses $own; refusing to build the sandbox"; return 1; }
  own=$(ip -4 route show table all | grep -E '^(198\.1[89]\.|198\.18\.0\.0/15|203\.0\.113\.)' | head -n 1)
  [ -z "$own" ] ||
    { _sandbox_fail "this machine's own routes cover the sandbox ranges ($own); refusing"; return 1; }
  local settings=$SANDBOX_SETTINGS
  [ -r "$settings" ] || { _sandbox_fail "cannot read the settings $settings"; return 1; }
  local host
  host=$(jq -r .service_api_host "$settings")
  [ "$host" = 127.0.0.1 ] ||
    { _sandbox_fail "the settings' service host $host is not 127.0.0.1, which the sandbox serves on the machine's loopback"; return 1; }
  local resolvers
  resolvers=$(jq -r '.resolvers | join(" ")' "$settings")
  [ "$resolvers" = "$SANDBOX_R1 $SANDBOX_R2" ] ||
    { _sandbox_fail "the settings' resolvers ($resolvers) are not $SANDBOX_R1 $SANDBOX_R2"; return 1; }
  [ "$(jq '.proxy_servers | length' "$settings")" = 4 ] &&
    [ "$(jq '.transport_hosts | length' "$settings")" = 3 ] &&
    [ "$(jq '.proxy_user_ids | length' "$settings")" = 5 ] ||
    { _sandbox_fail "the settings do not name 4 proxy servers, 3 transport hosts and 5 user ids"; return 1; }
  local name
  for name in $(jq -r '.proxy_servers[], .transport_hosts[], .platform_hosts[]' "$settings"); do
    [[ $name =~ ^[a-z0-9.-]+$ ]] || { _sandbox_fail "unexpected host name in the settings"; return 1; }
  done
}

# A sleep that a signal to this shell ends at once (with the trap below, its sleep too).
_sandbox_sleep() {
  sleep "$1" &
  wait $!
}

# Waits up to $2 seconds for the command $1 to succeed.
_sandbox_await() {
  local deadline=$((SECONDS + $2))
  until eval "$1" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

_sandbox_ns() {
  case $1 in
    machine) echo "$SANDBOX_NS_MACHINE" ;;
    internet) echo "$SANDBOX_NS_INTERNET" ;;
    back) echo "$SANDBOX_NS_BACK" ;;
    *) return 1 ;;
  esac
}

# Runs a command in one of the world's namespaces, with the sandbox's CA trusted and the
# machine's resolver and hosts file, in a mount namespace of the command's own.
sandbox_exec_ns() {
  local ns
  ns=$(_sandbox_ns "$1") || { _sandbox_fail "no namespace $1"; return 1; }
  shift
  ip netns exec "$ns" unshare -m --propagation private sh -c '
    mount --bind "$1/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt &&
    mount --bind "$1/resolv.conf" /etc/resolv.conf &&
    mount --bind "$1/hosts" /etc/hosts || exit 125
    shift
    exec "$@"' sandbox-exec "$SANDBOX_DIR" "$@"
}
sandbox_exec() { sandbox_exec_ns machine "$@"; }

# Starts a background process of the world (stdout and stderr to $SANDBOX_DIR/$2.log).
_sandbox_start() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" "$@" >"$SANDBOX_DIR/$name.log" 2>&1 &
  SANDBOX_PIDS+=($!)
}

_sandbox_link() {
  local a=$1 b=$2 name_a=$3 name_b=$4
  ip link add "$name_a" type veth peer name "$name_b" || return 1
  ip link set "$name_a" netns "$a" && ip link set "$name_b" netns "$b" || return 1
  # Neither end may stay in this machine's own namespace.
  ! ip link show "$name_a" >/dev/null 2>&1 && ! ip link show "$name_b" >/dev/null 2>&1
}

_sandbox_network() {
  local m=$SANDBOX_NS_MACHINE i=$SANDBOX_NS_INTERNET b=$SANDBOX_NS_BACK
  local t=$SANDBOX_TAG
  for ns in "$m" "$i" "$b"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
  _sandbox_link "$m" "$i" "${t}m0" "${t}i0" || { _sandbox_fail "veth machine-internet"; return 1; }
  _sandbox_link "$i" "$b" "${t}i1" "${t}b0" || { _sandbox_fail "veth internet-back"; return 1; }
  ip -n "$m" addr add "$SANDBOX_MACHINE_ADDR/24" dev "${t}m0"
  ip -n "$m" link set "${t}m0" up
  ip -n "$m" route add default via "$SANDBOX_GATEWAY_ADDR"
  ip -n "$i" addr add "$SANDBOX_GATEWAY_ADDR/24" dev "${t}i0"
  ip -n "$i" addr add "$SANDBOX_BACK_GATEWAY/24" dev "${t}i1"
  ip -n "$i" link set "${t}i0" up
  ip -n "$i" link set "${t}i1" up
  local address
  for address in "$SANDBOX_R1" "$SANDBOX_R2" "${SANDBOX_PROXY_ADDRS[@]}" "$SANDBOX_N2_HOST"; do
    ip -n "$i" addr add "$address/32" dev lo
  done
  # The internet answers the machine but never passes its packets on to the back network, nor
  # the back network's to the machine: it refuses them at once (ICMP), so a client that tries
  # fails fast instead of waiting out its timeout.
  ip netns exec "$i" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$i" rule add pref 100 iif "${t}i0" prohibit
  ip -n "$i" rule add pref 101 iif "${t}i1" prohibit
  ip -n "$b" addr add "$SANDBOX_BACK_ADDR/24" dev "${t}b0"
  ip -n "$b" link set "${t}b0" up
  ip -n "$b" route add default via "$SANDBOX_BACK_GATEWAY"
  for address in "$SANDBOX_WEB_ADDR" "${SANDBOX_GAME_ADDRS[@]}"; do
    ip -n "$b" addr add "$address/32" dev lo
  done
}

_sandbox_files() {
  local w=$SANDBOX_DIR settings=$SANDBOX_SETTINGS
  printf 'nameserver %s\n' "$SANDBOX_R2" >"$w/resolv.conf"
  printf '127.0.0.1 localhost\n' >"$w/hosts"
  # The CA and the platform hosts' certificate.
  local san
  san=$(jq -r '[.platform_hosts[] | "DNS:" + .] | join(",")' "$settings")
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$w/ca.key" \
    -out "$w/ca.pem" -days 2 -subj "/CN=Vantrelo sandbox CA $SANDBOX_TAG" 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$w/web.key" \
      -out "$w/web.csr" -subj "/CN=platform hosts" 2>/dev/null &&
    printf 'subjectAltName=%s\n' "$san" >"$w/web.ext" &&
    openssl x509 -req -in "$w/web.csr" -CA "$w/ca.pem" -CAkey "$w/ca.key" -CAcreateserial \
      -out "$w/web.pem" -days 2 -extfile "$w/web.ext" 2>/dev/null ||
    { _sandbox_fail "cannot make the CA"; return 1; }
  cat /etc/ssl/certs/ca-certificates.crt "$w/ca.pem" >"$w/ca-bundle.crt"
  # The game stand-in's client under a listed game name and under a name no rule lists.
  mkdir -p "$w/bin"
  cp "$SANDBOX_BUILD/tools/game-standin/game-standin" "$w/bin/FiveM_b2944_GTAProcess.exe"
  cp "$SANDBOX_BUILD/tools/game-standin/game-standin" "$w/bin/other-program"
  SANDBOX_GAME="$w/bin/FiveM_b2944_GTAProcess.exe"
  SANDBOX_OTHER="$w/bin/other-program"
}

_sandbox_dnsmasq() {
  local settings=$SANDBOX_SETTINGS records=() name n=0
  for name in $(jq -r '.proxy_servers[]' "$settings"); do
    records+=("--host-record=$name,${SANDBOX_PROXY_ADDRS[$n]}")
    n=$((n + 1))
  done
  n=0
  for name in $(jq -r '.transport_hosts[]' "$settings"); do
    records+=("--host-record=$name,${SANDBOX_PROXY_ADDRS[$n]}")
    n=$((n + 1))
  done
  for name in $(jq -r '.platform_hosts[]' "$settings"); do
    records+=("--host-record=$name,$SANDBOX_WEB_ADDR")
  done
  records+=("--host-record=game.vantrelo.test,${SANDBOX_GAME_ADDRS[0]}")
  records+=("--host-record=direct.vantrelo.test,$SANDBOX_N2_HOST")
  records+=("--srv-host=_game._udp.vantrelo.test,game.vantrelo.test,$SANDBOX_GAME_PORT")
  records+=("--host-record=printer.lan,$SANDBOX_N2_HOST")
  _sandbox_start "$SANDBOX_NS_INTERNET" dnsmasq dnsmasq --no-daemon --conf-file=/dev/null \
    --listen-address="$SANDBOX_R1" --listen-address="$SANDBOX_R2" --bind-interfaces \
    --no-resolv --no-hosts --no-negcache --pid-file= --user=root --group=root \
    --log-queries --log-facility=- "${records[@]}"
}

# The v2ray configuration, written to standard output (it carries the user ids: only ever piped).
# VLESS variants listen behind xudp-server, on the namespace's loopback.
_sandbox_v2ray_config() {
  local settings=$SANDBOX_SETTINGS inbounds="[]" index entry listen
  for index in 0 1 2 3 4; do
    [[ ,$SANDBOX_DOWN, == *,$index,* ]] && continue
    read -r server port protocol transport <<<"${SANDBOX_VARIANTS[$index]}"
    listen=${SANDBOX_PROXY_ADDRS[$server]}
    if [ "$protocol" = vless ]; then
      listen=127.0.0.1
      port=$((SANDBOX_BACKEND_PORT + index))
    fi
    entry=$(jq -c --argjson i "$index" --arg listen "$listen" \
      --argjson port "$port" --arg protocol "$protocol" --argjson t "$transport" '
      {listen: $listen, port: $port, protocol: $protocol, tag: ("variant-" + ($i | tostring)),
       settings: (if $protocol == "vless"
                  then {clients: [{id: .proxy_user_ids[$i]}], decryption: "none"}
                  else {clients: [{id: .proxy_user_ids[$i], alterId: 0}]} end),
       streamSettings: (if $t < 0 then {network: "tcp"}
                        else {network: "tcp", tcpSettings: {header: {type: "http",
                              request: {path: ["/"], headers: {Host: [.transport_hosts[$t]]}}}}}
                        end)}' "$settings") || return 1
    inbounds=$(jq -c --argjson e "$entry" '. + [$e]' <<<"$inbounds")
  done
  jq -c --argjson inbounds "$inbounds" -n \
    '{log: {loglevel: "warning"}, inbounds: $inbounds, outbounds: [{protocol: "freedom"}]}'
}

# The xudp-server configuration (tools/xudp-server/config.h), written to standard output (it
# carries the user ids: only ever piped): one listener per VLESS variant that is up.
_sandbox_xudp_config() {
  local listeners="[]" index entry
  for index in 0 1 2 3 4; do
    [[ ,$SANDBOX_DOWN, == *,$index,* ]] && continue
    read -r server port protocol transport <<<"${SANDBOX_VARIANTS[$index]}"
    [ "$protocol" = vless ] || continue
    entry=$(jq -c --argjson i "$index" --arg address "${SANDBOX_PROXY_ADDRS[$server]}" \
      --argjson port "$port" --argjson t "$transport" --argjson backend "$((SANDBOX_BACKEND_PORT + index))" '
      {address: $address, port: $port, user_id: .proxy_user_ids[$i],
       backend: {address: "127.0.0.1", port: $backend}}
      + (if $t < 0 then {} else {http_path: "/"} end)' "$SANDBOX_SETTINGS") || return 1
    listeners=$(jq -c --argjson e "$entry" '. + [$e]' <<<"$listeners")
  done
  jq -c --argjson listeners "$listeners" -n '{listeners: $listeners}'
}

# xudp-server in the internet namespace; its log goes on in xudp-server.log across restarts.
_sandbox_xudp_start() {
  ip netns exec "$SANDBOX_NS_INTERNET" "$SANDBOX_BUILD/tools/xudp-server/xudp-server" \
    < <(_sandbox_xudp_config) >>"$SANDBOX_DIR/xudp-server.log" 2>&1 &
  SANDBOX_XUDP_PID=$!
  SANDBOX_PIDS+=($!)
}

# nginx NAME NAMESPACE ADDRESS: the platform hosts over HTTPS on ADDRESS:443; its access log
# ($SANDBOX_DIR/NAME.access.log) names each client's address and the server name asked for.
_sandbox_nginx() {
  local name=$1 ns=$2 address=$3 w=$SANDBOX_DIR status=200
  [ "${SANDBOX_PROBES_FAIL:-0}" = 1 ] && status=503
  mkdir -p "$w/$name-tmp"
  cat >"$w/$name.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $w/$name.pid;
error_log $w/$name.error.log warn;
events { worker_connections 256; }
http {
  log_format sandbox '\$remote_addr \$ssl_server_name "\$request" \$status';
  access_log $w/$name.access.log sandbox;
  client_body_temp_path $w/$name-tmp/body;
  proxy_temp_path $w/$name-tmp/proxy;
  fastcgi_temp_path $w/$name-tmp/fastcgi;
  uwsgi_temp_path $w/$name-tmp/uwsgi;
  scgi_temp_path $w/$name-tmp/scgi;
  server {
    listen $address:443 ssl;
    server_name _;
    ssl_certificate $w/web.pem;
    ssl_certificate_key $w/web.key;
    location / { default_type text/plain; return $status "platform host \$ssl_server_name\n"; }
  }
}
EOF
  _sandbox_start "$ns" "$name" nginx -c "$w/$name.conf" -e "$w/$name.error.log"
}

# True when a TCP connection to $2:$3 from namespace $1 is accepted.
_sandbox_accepts() {
  ip netns exec "$1" timeout 2 bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null
}

sandbox_up() {
  local -
  set +e
  SANDBOX_BUILD=${SANDBOX_BUILD:-$SANDBOX_ROOT/build/dev}
  SANDBOX_SETTINGS=${SANDBOX_SETTINGS:-$SANDBOX_ROOT/settings/dev.json}
  SANDBOX_DOWN=${SANDBOX_DOWN:-}
  [[ -z $SANDBOX_DOWN || $SANDBOX_DOWN =~ ^[0-4](,[0-4])*$ ]] ||
    { _sandbox_fail "--down takes variant indexes 0-4 separated by commas"; return 1; }
  _sandbox_check || return 1
  local tool
  for tool in devservice/devservice game-standin/game-standin xudp-server/xudp-server; do
    [ -x "$SANDBOX_BUILD/tools/$tool" ] || { _sandbox_fail "missing $SANDBOX_BUILD/tools/$tool"; return 1; }
  done
  SANDBOX_TAG="vsb$(printf '%x' $$)"
  SANDBOX_NS_MACHINE="$SANDBOX_TAG-m"
  SANDBOX_NS_INTERNET="$SANDBOX_TAG-i"
  SANDBOX_NS_BACK="$SANDBOX_TAG-b"
  for ns in "$SANDBOX_NS_MACHINE" "$SANDBOX_NS_INTERNET" "$SANDBOX_NS_BACK"; do
    [ ! -e "/run/netns/$ns" ] || { _sandbox_fail "namespace $ns exists already"; return 1; }
  done
  SANDBOX_DIR=$(mktemp -d /tmp/vantrelo-sandbox-XXXXXX) || return 1
  _sandbox_network || { _sandbox_fail "cannot build the namespaces"; return 1; }
  _sandbox_files || return 1

  _sandbox_dnsmasq
  ip netns exec "$SANDBOX_NS_INTERNET" v2ray -config stdin: < <(_sandbox_v2ray_config) \
    >"$SANDBOX_DIR/v2ray.log" 2>&1 &
  SANDBOX_PIDS+=($!)
  SANDBOX_XUDP_PID=""
  if [ "$(_sandbox_xudp_config | jq '.listeners | length')" != 0 ]; then
    _sandbox_xudp_start
  fi
  _sandbox_nginx nginx "$SANDBOX_NS_BACK" "$SANDBOX_WEB_ADDR"
  _sandbox_nginx nginx-n2 "$SANDBOX_NS_INTERNET" "$SANDBOX_N2_HOST"
  local game_at=() address
  for address in "${SANDBOX_GAME_ADDRS[@]}"; do game_at+=("$address:$SANDBOX_GAME_PORT"); done
  local standin=$SANDBOX_BUILD/tools/game-standin/game-standin
  _sandbox_start "$SANDBOX_NS_BACK" game-servers "$standin" serve "${game_at[@]}" \
    "${SANDBOX_GAME_ADDRS[0]}:135"
  local gateway_at=() port
  for port in "$SANDBOX_GAME_PORT" "${SANDBOX_LOCAL_SERVICE_PORTS[@]}"; do
    gateway_at+=("$SANDBOX_GATEWAY_ADDR:$port")
  done
  _sandbox_start "$SANDBOX_NS_INTERNET" game-direct "$standin" serve \
    "$SANDBOX_N2_HOST:$SANDBOX_GAME_PORT" "$SANDBOX_N2_HOST:137" "${gateway_at[@]}"
  _sandbox_start "$SANDBOX_NS_INTERNET" multicast "$standin" listen "$SANDBOX_GATEWAY_ADDR" \
    "${SANDBOX_MULTICAST_GROUPS[@]}"
  local service=("$SANDBOX_BUILD/tools/devservice/devservice")
  [ "${SANDBOX_REJECT_VERSION:-0}" = 1 ] && service+=(--reject-version)
  _sandbox_start "$SANDBOX_NS_MACHINE" devservice "${service[@]}"

  local ns_i=$SANDBOX_NS_INTERNET ns_b=$SANDBOX_NS_BACK w=$SANDBOX_DIR
  _sandbox_await "grep -q listening '$w/devservice.log'" 20 || { _sandbox_fail "the development service did not start"; return 1; }
  _sandbox_await "ip netns exec $ns_i dig +time=1 +tries=1 @$SANDBOX_R2 game.vantrelo.test | grep -q 'status: NOERROR'" 20 ||
    { _sandbox_fail "dnsmasq did not start (see $w/dnsmasq.log)"; return 1; }
  _sandbox_await "_sandbox_accepts $ns_b $SANDBOX_WEB_ADDR 443 && _sandbox_accepts $ns_i $SANDBOX_N2_HOST 443" 20 ||
    { _sandbox_fail "nginx did not start (see $w/nginx*.error.log)"; return 1; }
  _sandbox_await "grep -q serving '$w/game-servers.log' && grep -q serving '$w/game-direct.log' && grep -q listening '$w/multicast.log'" 20 ||
    { _sandbox_fail "the game servers did not start"; return 1; }
  local index server port protocol
  for index in 0 1 2 3 4; do
    [[ ,$SANDBOX_DOWN, == *,$index,* ]] && continue
    read -r server port protocol _ <<<"${SANDBOX_VARIANTS[$index]}"
    _sandbox_await "_sandbox_accepts $ns_i ${SANDBOX_PROXY_ADDRS[$server]} $port" 20 ||
      { _sandbox_fail "variant $index is not served (see $w/v2ray.log, $w/xudp-server.log)"; return 1; }
    [ "$protocol" = vless ] || continue
    _sandbox_await "_sandbox_accepts $ns_i 127.0.0.1 $((SANDBOX_BACKEND_PORT + index))" 20 ||
      { _sandbox_fail "v2ray does not serve variant $index behind xudp-server (see $w/v2ray.log)"; return 1; }
  done
  _sandbox_say "up: namespaces $SANDBOX_NS_MACHINE (machine), $ns_i (internet), $ns_b (back); logs in $w"
}

# The link between machine and internet that carries the machine's default route now: the
# internet side's interface name.
_sandbox_current_link() {
  if ip -n "$SANDBOX_NS_INTERNET" link show "${SANDBOX_TAG}i2" >/dev/null 2>&1; then
    echo "${SANDBOX_TAG}i2"
  else
    echo "${SANDBOX_TAG}i0"
  fi
}

sandbox_move_link() {
  local m=$SANDBOX_NS_MACHINE i=$SANDBOX_NS_INTERNET t=$SANDBOX_TAG
  [ -e "/run/netns/$m" ] || { _sandbox_fail "the sandbox is not up"; return 1; }
  ip -n "$m" link show "${t}m0" >/dev/null 2>&1 || { _sandbox_fail "the machine has moved already"; return 1; }
  _sandbox_link "$m" "$i" "${t}m1" "${t}i2" || { _sandbox_fail "second veth machine-internet"; return 1; }
  ip -n "$i" addr add "$SANDBOX_GATEWAY_ADDR2/24" dev "${t}i2" &&
    ip -n "$i" link set "${t}i2" up &&
    ip -n "$i" rule add pref 102 iif "${t}i2" prohibit &&
    ip -n "$m" addr add "$SANDBOX_MACHINE_ADDR2/24" dev "${t}m1" &&
    ip -n "$m" link set "${t}m1" up &&
    ip -n "$m" route replace default via "$SANDBOX_GATEWAY_ADDR2" dev "${t}m1" &&
    ip -n "$m" link del "${t}m0" || { _sandbox_fail "cannot move the machine"; return 1; }
  _sandbox_say "moved: the machine is on ${t}m1 $SANDBOX_MACHINE_ADDR2, default via $SANDBOX_GATEWAY_ADDR2; ${t}m0 is gone"
}

sandbox_silence() {
  local seconds=${1:-} link rule
  [[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 600 ] ||
    { _sandbox_fail "sandbox_silence takes 1 to 600 seconds"; return 1; }
  [ -e "/run/netns/$SANDBOX_NS_INTERNET" ] || { _sandbox_fail "the sandbox is not up"; return 1; }
  link=$(_sandbox_current_link)
  # Dropped on the internet's side, both ways: the machine's link stays up and says nothing.
  local rules=("INPUT -i $link -j DROP" "OUTPUT -o $link -j DROP" "FORWARD -i $link -j DROP")
  for rule in "${rules[@]}"; do
    ip netns exec "$SANDBOX_NS_INTERNET" iptables -I $rule || { _sandbox_fail "iptables failed"; return 1; }
  done
  _sandbox_say "silent: $link drops everything for $seconds s"
  _sandbox_sleep "$seconds"
  for rule in "${rules[@]}"; do
    ip netns exec "$SANDBOX_NS_INTERNET" iptables -D $rule 2>/dev/null
  done
  _sandbox_say "silence over: $link carries again"
}

sandbox_restart_proxy() {
  local seconds=${1:-1} deadline
  [[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -le 60 ] ||
    { _sandbox_fail "sandbox_restart_proxy takes 0 to 60 seconds"; return 1; }
  [ -n "${SANDBOX_XUDP_PID:-}" ] || { _sandbox_fail "no xudp-server runs in this sandbox"; return 1; }
  kill "$SANDBOX_XUDP_PID" 2>/dev/null
  deadline=$((SECONDS + 10))
  while kill -0 "$SANDBOX_XUDP_PID" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
  _sandbox_say "proxy down: xudp-server stopped"
  _sandbox_sleep "$seconds"
  _sandbox_xudp_start
  local index server port protocol
  for index in 0 1 2 3 4; do
    [[ ,$SANDBOX_DOWN, == *,$index,* ]] && continue
    read -r server port protocol _ <<<"${SANDBOX_VARIANTS[$index]}"
    [ "$protocol" = vless ] || continue
    _sandbox_await "_sandbox_accepts $SANDBOX_NS_INTERNET ${SANDBOX_PROXY_ADDRS[$server]} $port" 20 ||
      { _sandbox_fail "xudp-server did not come back (see $SANDBOX_DIR/xudp-server.log)"; return 1; }
  done
  _sandbox_say "proxy up: xudp-server listens again"
}

sandbox_down() {
  local - pid ns
  set +e
  for ns in ${SANDBOX_NS_MACHINE:-} ${SANDBOX_NS_INTERNET:-} ${SANDBOX_NS_BACK:-}; do
    [ -e "/run/netns/$ns" ] || continue
    # Whatever still runs in the world's namespaces was started for it.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  for pid in "${SANDBOX_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${SANDBOX_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in ${SANDBOX_NS_MACHINE:-} ${SANDBOX_NS_INTERNET:-} ${SANDBOX_NS_BACK:-}; do
    [ -e "/run/netns/$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  SANDBOX_PIDS=()
  [ -n "$SANDBOX_DIR" ] && [ -z "${SANDBOX_KEEP_LOGS:-}" ] && rm -rf "$SANDBOX_DIR"
  SANDBOX_DIR=""
  return 0
}

# Run by hand: bash scripts/sandbox.sh run [options] [-- CMD...]
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  [ "${1:-}" = run ] || { sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
  shift
  moves=()
  while [ $# -gt 0 ]; do
    case $1 in
      --down) SANDBOX_DOWN=$2; shift 2 ;;
      --probes-fail) SANDBOX_PROBES_FAIL=1; shift ;;
      --reject-version) SANDBOX_REJECT_VERSION=1; shift ;;
      --move-after) moves+=("${2:?}" move); shift 2 ;;
      --silence-after) moves+=("${2%%:*}" "silence ${2#*:}"); shift 2 ;;
      --restart-proxy-after) moves+=("${2:?}" restart); shift 2 ;;
      --) shift; break ;;
      *) echo "sandbox: unknown option $1" >&2; exit 2 ;;
    esac
  done
  trap sandbox_down EXIT
  trap 'exit 130' INT TERM
  sandbox_up || exit 1
  if [ $# -eq 0 ]; then set -- bash; fi
  # The moves run in order beside CMD, each S seconds after CMD started.
  if [ ${#moves[@]} -gt 0 ]; then
    for ((n = 0; n < ${#moves[@]}; n += 2)); do
      [[ ${moves[n]} =~ ^[0-9]+$ ]] && [ "${moves[n]}" -le 3600 ] ||
        { echo "sandbox: a move's time is whole seconds up to 3600" >&2; exit 2; }
    done
    (
      trap 'kill $(jobs -p) 2>/dev/null; exit 0' TERM
      started=$SECONDS
      for ((n = 0; n < ${#moves[@]}; n += 2)); do
        wait_for=$((moves[n] - (SECONDS - started)))
        [ $wait_for -gt 0 ] && _sandbox_sleep $wait_for
        case ${moves[n + 1]} in
          move) sandbox_move_link ;;
          restart) sandbox_restart_proxy 1 ;;
          silence*) sandbox_silence "${moves[n + 1]#silence }" ;;
        esac
      done
    ) &
    SANDBOX_PIDS+=($!)
  fi
  sandbox_exec "$@"
fi
