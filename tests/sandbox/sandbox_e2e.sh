#!/bin/bash
# End to end in the sandbox world (scripts/sandbox.sh), which each case builds and deletes for
# itself. The program is bridge-console: the real App, service client, connection procedure and
# engine, driven through the bridge.
#
# usage: sandbox_e2e.sh CASE BUILD_DIR
#   world          the world itself: names through R2, every variant's port, HTTPS with the
#                  sandbox's CA (and only inside it), the back network out of the machine's
#                  reach, a refusal where the machine's own network uses the sandbox's ranges,
#                  nothing left after tear-down
#   all-down       no variant served: five attempts, "Next config" 2 to 5, the probe failure text
#   first-two-down variants 0 and 1 down: the walk reaches variant 2, which connects
#   probes-fail    the platform hosts answer 503: every variant fails its probes
#   outdated       the service rejects the version: the warning, then the program quits
#   routing        connected through variant 0: DNS through R2 (types 32/33 and .lan empty), a
#                  platform name through the proxy even at an N2 address, the game's TCP through
#                  the proxy and its UDP to four peers from one socket through XUDP (each answer
#                  from the peer's own address, every peer seeing the proxy's one address and
#                  port), N2 directly even for the game, another process's UDP to 135, 137,
#                  138, 139 and 5353 refused outside N1/N2 and its multicast (mDNS, SSDP) not
#                  forwarded, the rest directly; then Disconnect: the interface gone, routes and
#                  rules as before
#   roaming        connected through variant 0, the game stand-in streams UDP to a game server
#                  (a datagram every 20 ms) while the machine moves to another link: answers
#                  come back within 10 s of the move and the game server sees one proxy address
#                  and port throughout; then Disconnect: the interface gone, rules as before
#   platform-in-n1 a platform host at an N1 address. The program's N1 (127.0.0.0/16 in the dev
#                  settings) stays on the machine's loopback, so this runs the engine itself
#                  (vantun run) on test document 0, whose N1 198.19.0.0/16 holds the sandbox's
#                  N2 host, with its proxy pointed at the sandbox's S1: a platform name there goes
#                  through the proxy, another name at the same address directly
set -u
case_name=$1
build=$(realpath "$2")
root=$(realpath "$(dirname "$0")/../..")
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
for tool in ip jq dig dnsmasq v2ray nginx openssl curl unshare; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

source "$root/scripts/sandbox.sh"
SANDBOX_BUILD=$build
console_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null
  sandbox_down
  rm -rf "$work"
}
work=$(mktemp -d)
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  if [ -f "$work/console.out" ]; then
    echo "--- console output"; cat "$work/console.out"
    echo "--- console errors"; head -50 "$work/console.err"
  fi
  exit 1
}
await() {
  local deadline=$((SECONDS + $2))
  until eval "$1" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

# bridge-console in the machine namespace; calls go to fd 3.
start_console() {
  mkfifo "$work/calls"
  # The engine runs in the tunnel helper, as it does under the program (root here: no pkexec).
  sandbox_exec "$build/tools/bridge-console/bridge-console" \
    --tunnel-helper "$build/libexec/vantrelo/vantrelo-tunnel-helper" <"$work/calls" \
    >"$work/console.out" 2>"$work/console.err" &
  console_pid=$!
  exec 3>"$work/calls"
  await "grep -q '\"startup\":\"done\"' '$work/console.out'" 30 || fail "start-up did not finish"
}
# call ID METHOD TIMEOUT: sends the call and waits for its reply line, which it prints.
call() {
  echo "{\"id\":$1,\"method\":\"App.$2\",\"args\":[]}" >&3
  await "grep -q '^{\"id\":$1,' '$work/console.out'" "$3" || fail "$2 did not return"
  grep "^{\"id\":$1," "$work/console.out"
}
# The connection procedure's own lines, in order.
walk() { grep -E '^(tryCount|Trying again|Next config) ' "$work/console.out"; }
expected_walk() {
  local variant
  for variant in "$@"; do
    [ "$variant" = "$1" ] || echo "Next config $variant of 5"
    echo "tryCount 1"
  done
}

case $case_name in
  world)
    sandbox_up || fail "the sandbox did not come up"
    m=$SANDBOX_NS_MACHINE
    # Names through R2, from the machine, as the settings list them.
    n=0
    for name in $(jq -r '.proxy_servers[]' "$root/settings/dev.json"); do
      [ "$(sandbox_exec dig +short "$name")" = "${SANDBOX_PROXY_ADDRS[$n]}" ] || fail "$name"
      n=$((n + 1))
    done
    for name in $(jq -r '.platform_hosts[], .transport_hosts[]' "$root/settings/dev.json"); do
      [ -n "$(sandbox_exec dig +short "$name")" ] || fail "$name does not resolve"
    done
    [ "$(sandbox_exec getent hosts runtime.fivem.net | awk '{print $1}')" = "$SANDBOX_WEB_ADDR" ] ||
      fail "the system resolver does not use R2"
    grep -q 'query\[A\] runtime.fivem.net from 198.18.1.2' "$SANDBOX_DIR/dnsmasq.log" ||
      fail "R2 did not log the machine's query"
    # Every variant's port accepts, from the machine.
    for index in 0 1 2 3 4; do
      read -r server port _ _ <<<"${SANDBOX_VARIANTS[$index]}"
      _sandbox_accepts "$m" "${SANDBOX_PROXY_ADDRS[$server]}" "$port" || fail "variant $index port"
    done
    # HTTPS from where the proxy servers are: trusted with the sandbox's CA, not without it.
    [ "$(sandbox_exec_ns internet curl -sS -m 5 -o /dev/null -w '%{http_code}' https://runtime.fivem.net)" = 200 ] ||
      fail "nginx over HTTPS with the sandbox CA"
    ip netns exec "$SANDBOX_NS_INTERNET" curl -sS -m 5 -o /dev/null https://runtime.fivem.net 2>/dev/null &&
      fail "the sandbox CA is trusted outside the sandbox's mount namespace"
    grep -q "Vantrelo sandbox CA" /etc/ssl/certs/ca-certificates.crt && fail "the machine's trust store holds the CA"
    # Without the tunnel the platform server on the N2 host is reached directly.
    sandbox_exec curl -sS -m 5 -o /dev/null --resolve "runtime.fivem.net:443:$SANDBOX_N2_HOST" \
      https://runtime.fivem.net || fail "the platform server on the N2 host"
    grep -q "^$SANDBOX_MACHINE_ADDR runtime.fivem.net " "$SANDBOX_DIR/nginx-n2.access.log" ||
      fail "the N2 host's HTTPS log"
    # The back network answers the proxies' side and refuses the machine.
    sandbox_exec_ns internet "$SANDBOX_GAME" play --tcp "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" \
      --udp "${SANDBOX_GAME_ADDRS[1]}:$SANDBOX_GAME_PORT" >/dev/null || fail "game servers"
    sandbox_exec timeout 5 curl -sS -m 3 https://runtime.fivem.net >/dev/null 2>&1 &&
      fail "the machine reaches the platform hosts directly"
    sandbox_exec "$SANDBOX_GAME" play --tcp "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" >/dev/null &&
      fail "the machine reaches the game server directly"
    sandbox_exec "$SANDBOX_GAME" play --tcp "$SANDBOX_N2_HOST:$SANDBOX_GAME_PORT" \
      --udp "$SANDBOX_N2_HOST:$SANDBOX_GAME_PORT" | grep -q "seen-from $SANDBOX_MACHINE_ADDR:" ||
      fail "the N2 host"
    sandbox_exec "$SANDBOX_OTHER" play --udp "$SANDBOX_GATEWAY_ADDR:137" >/dev/null ||
      fail "nothing answers UDP 137 outside N2"
    names=("$SANDBOX_NS_MACHINE" "$SANDBOX_NS_INTERNET" "$SANDBOX_NS_BACK")
    directory=$SANDBOX_DIR
    sandbox_down
    for ns in "${names[@]}"; do [ ! -e "/run/netns/$ns" ] || fail "$ns left behind"; done
    [ ! -e "$directory" ] || fail "$directory left behind"
    # Refusal: a namespace standing in for a machine whose own network uses 198.18.0.0/15.
    scratch="vsb-scratch-$$"
    ip netns add "$scratch" || fail "scratch namespace"
    ip -n "$scratch" addr add 198.18.5.5/32 dev lo
    refusal=$(ip netns exec "$scratch" bash -c "source '$root/scripts/sandbox.sh'; SANDBOX_BUILD='$build' sandbox_up" 2>&1)
    status=$?
    ip netns del "$scratch"
    [ $status != 0 ] && [[ $refusal == *"refusing"* ]] || fail "no refusal: $refusal"
    echo "the sandbox world: passed"
    ;;
  all-down)
    SANDBOX_DOWN=0,1,2,3,4 sandbox_up || fail "the sandbox did not come up"
    start_console
    reply=$(call 1 SConnect 300)
    [ "$reply" = '{"id":1,"error":"something went wrong, error: couldn'"'"'t ping FiveM"}' ] ||
      fail "SConnect: $reply"
    [ "$(walk)" = "$(expected_walk 1 2 3 4 5)" ] || fail "the walk: $(walk)"
    [ "$(grep -c '^Setting server: ' "$work/console.err")" = 5 ] || fail "not five server lines"
    call 2 SDisconnect 20 | grep -qx '{"id":2,"result":null}' || fail "SDisconnect"
    ip -n "$SANDBOX_NS_MACHINE" link show Vantrelo >/dev/null 2>&1 && fail "the interface is left"
    echo "all variants down: passed"
    ;;
  first-two-down)
    SANDBOX_DOWN=0,1 sandbox_up || fail "the sandbox did not come up"
    start_console
    reply=$(call 1 SConnect 300)
    [ "$reply" = '{"id":1,"result":null}' ] || fail "SConnect: $reply"
    [ "$(walk)" = "$(expected_walk 1 2 3)" ] || fail "the walk: $(walk)"
    [ "$(grep -c '^\[INFO\] Got response 200 in ' "$work/console.out")" = 4 ] || fail "not four probes"
    grep '^Setting server: ' "$work/console.err" | tail -n 1 |
      grep -qx "Setting server: $(jq -r '.proxy_servers[0]' "$root/settings/dev.json")" ||
      fail "variant 2 is not on S1"
    call 2 SDisconnect 20 >/dev/null
    await "! ip -n $SANDBOX_NS_MACHINE link show Vantrelo" 30 || fail "tunnel still up"
    echo "variants 0 and 1 down, variant 2 connects: passed"
    ;;
  probes-fail)
    SANDBOX_PROBES_FAIL=1 sandbox_up || fail "the sandbox did not come up"
    start_console
    reply=$(call 1 SConnect 300)
    [ "$reply" = '{"id":1,"error":"something went wrong, error: couldn'"'"'t ping FiveM"}' ] ||
      fail "SConnect: $reply"
    [ "$(walk)" = "$(expected_walk 1 2 3 4 5)" ] || fail "the walk: $(walk)"
    # Each variant probed the first target once, through its proxy, and stopped there.
    [ "$(grep -c '^\[INFO\] Got response 503 in ' "$work/console.out")" = 5 ] || fail "not five 503s"
    [ "$(grep -c '^Pinging ' "$work/console.out")" = 5 ] || fail "probing went past a failure"
    [ "$(grep -c '^203\.0\.113\.1 .* 503$' "$SANDBOX_DIR/nginx.access.log")" = 5 ] ||
      fail "the probes did not arrive from the proxy's side"
    ip -n "$SANDBOX_NS_MACHINE" link show Vantrelo >/dev/null 2>&1 && fail "the interface is left"
    echo "probes failing: passed"
    ;;
  outdated)
    # A rejected version ends the program after its warning, before any connect can be asked for.
    SANDBOX_REJECT_VERSION=1 sandbox_up || fail "the sandbox did not come up"
    mkfifo "$work/calls"
    sandbox_exec "$build/tools/bridge-console/bridge-console" <"$work/calls" >"$work/console.out" \
      2>"$work/console.err" &
    console_pid=$!
    exec 3>"$work/calls"
    await "grep -q '^{\"shell\":\"quit\"}' '$work/console.out'" 30 || fail "the program did not quit"
    grep -q '"title":"Version Validation","message":"Please update your Vantrelo' "$work/console.out" ||
      fail "no version warning"
    walk >/dev/null && fail "a connection attempt was made"
    ip -n "$SANDBOX_NS_MACHINE" link show Vantrelo >/dev/null 2>&1 && fail "an interface was made"
    echo "version rejected: passed"
    ;;
  routing)
    sandbox_up || fail "the sandbox did not come up"
    m=$SANDBOX_NS_MACHINE
    routes_before=$(ip -n "$m" -4 route show table all; ip -n "$m" -4 rule)
    # Without the tunnel another process's multicast reaches the listener on the link, so its
    # silence later means the engine did not pass it on.
    groups=()
    for group in "${SANDBOX_MULTICAST_GROUPS[@]}"; do groups+=(--udp "$group"); done
    sandbox_exec "$SANDBOX_OTHER" play "${groups[@]}" --timeout-ms 300 >/dev/null
    for group in "${SANDBOX_MULTICAST_GROUPS[@]}"; do
      await "grep -q '^heard $group from $SANDBOX_MACHINE_ADDR:' '$SANDBOX_DIR/multicast.log'" 10 ||
        fail "the multicast listener did not hear $group without the tunnel"
    done
    heard_before=$(grep -c '^heard ' "$SANDBOX_DIR/multicast.log")
    start_console
    reply=$(call 1 SConnect 120)
    [ "$reply" = '{"id":1,"result":null}' ] || fail "SConnect: $reply"
    [ "$(walk)" = "tryCount 1" ] || fail "the walk: $(walk)"
    grep -qx 'Checking interface: Vantrelo' "$work/console.out" || fail "no interface line"
    grep -q '^\[INFO\] Tunnel found: Vantrelo with IP \[172\.18\.0\.1/30' "$work/console.out" ||
      fail "no tunnel line"
    ip -n "$m" -br addr show Vantrelo | grep -q '172\.18\.0\.1/30' || fail "no tunnel address"
    grep -qx "Setting server: $(jq -r '.proxy_servers[0]' "$root/settings/dev.json")" "$work/console.err" ||
      fail "no server line for S1"
    # The probes went through the proxy: the HTTPS server saw the proxy's side.
    [ "$(grep -c "^$SANDBOX_BACK_GATEWAY .* 200\$" "$SANDBOX_DIR/nginx.access.log")" = 4 ] ||
      fail "the probes did not come through the proxy: $(cat "$SANDBOX_DIR/nginx.access.log")"
    # DNS from any process, to any server, is answered through R2, directly; types 32/33 and .lan
    # get an empty success.
    answer=$(sandbox_exec dig +short +time=3 @"$SANDBOX_GATEWAY_ADDR" runtime.fivem.net)
    [ "$answer" = "$SANDBOX_WEB_ADDR" ] || fail "DNS to another server: $answer"
    grep -q "query\[A\] runtime.fivem.net from $SANDBOX_MACHINE_ADDR" "$SANDBOX_DIR/dnsmasq.log" ||
      fail "R2 did not see the engine's query from the machine's own address"
    for query in "SRV _game._udp.vantrelo.test" "A printer.lan"; do
      reply=$(sandbox_exec dig +time=3 @"$SANDBOX_R2" $query)
      [[ $reply == *"status: NOERROR"* && $reply == *"ANSWER: 0"* ]] || fail "$query not blocked"
    done
    # A platform host name goes through the proxy even at an address routed directly: the HTTPS
    # server on the N2 host sees the proxy's side, not the machine.
    [ "$(sandbox_exec curl -sS -m 10 -o /dev/null -w '%{http_code}' \
      --resolve "runtime.fivem.net:443:$SANDBOX_N2_HOST" https://runtime.fivem.net)" = 200 ] ||
      fail "the platform host at the N2 address"
    grep -q " runtime.fivem.net " "$SANDBOX_DIR/nginx-n2.access.log" || fail "nothing at the N2 host"
    grep -q "^$SANDBOX_MACHINE_ADDR " "$SANDBOX_DIR/nginx-n2.access.log" &&
      fail "the platform host at the N2 address was reached directly"
    # The game: TCP to its server through the proxy; N2 directly, even for the game.
    game=$(sandbox_exec "$SANDBOX_GAME" play --tcp "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" \
      --tcp "$SANDBOX_N2_HOST:$SANDBOX_GAME_PORT" --udp "$SANDBOX_N2_HOST:$SANDBOX_GAME_PORT")
    [[ $game == *"tcp ${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT ok seen-from $SANDBOX_BACK_GATEWAY:"* ]] ||
      fail "the game's TCP: $game"
    # The game's UDP from one socket to three game servers and to port 135 of one of them,
    # through the proxy (XUDP): each answer comes from the peer it was sent to, and every peer
    # saw the proxy's address with one and the same port.
    peers=()
    for address in "${SANDBOX_GAME_ADDRS[@]}"; do peers+=("$address:$SANDBOX_GAME_PORT"); done
    peers+=("${SANDBOX_GAME_ADDRS[0]}:135")
    play=()
    for peer in "${peers[@]}"; do play+=(--udp "$peer"); done
    udp=$(sandbox_exec "$SANDBOX_GAME" play "${play[@]}")
    for peer in "${peers[@]}"; do
      [[ $udp == *"udp $peer ok from $peer seen-from $SANDBOX_BACK_GATEWAY:"* ]] ||
        fail "the game's UDP to $peer: $udp"
    done
    [ "$(grep -o 'seen-from [0-9.:]*' <<<"$udp" | sort -u | wc -l)" = 1 ] ||
      fail "the peers saw different proxy ports: $udp"
    grep -q "^from $SANDBOX_MACHINE_ADDR:[0-9]* on ${SANDBOX_PROXY_ADDRS[0]}:1001: xudp\$" \
      "$SANDBOX_DIR/xudp-server.log" || fail "no XUDP session at S1:1001: $(cat "$SANDBOX_DIR/xudp-server.log")"
    [[ $game == *"tcp $SANDBOX_N2_HOST:$SANDBOX_GAME_PORT ok seen-from $SANDBOX_MACHINE_ADDR:"* &&
       $game == *"udp $SANDBOX_N2_HOST:$SANDBOX_GAME_PORT ok from $SANDBOX_N2_HOST:$SANDBOX_GAME_PORT seen-from $SANDBOX_MACHINE_ADDR:"* ]] ||
      fail "N2 for the game: $game"
    # Other processes: UDP to the local-service ports refused outside N1 and N2 (inside, the
    # direct rule comes first), multicast not passed on, the rest directly (so the back network
    # stays out of reach).
    g=$SANDBOX_GATEWAY_ADDR
    local_services=()
    for port in "${SANDBOX_LOCAL_SERVICE_PORTS[@]}"; do local_services+=(--udp "$g:$port"); done
    other=$(sandbox_exec "$SANDBOX_OTHER" play "${local_services[@]}" --udp "$g:$SANDBOX_GAME_PORT" \
      --udp "$SANDBOX_N2_HOST:137" --timeout-ms 1500)
    for port in "${SANDBOX_LOCAL_SERVICE_PORTS[@]}"; do
      [[ $other == *"udp $g:$port failed: no answer"* ]] || fail "UDP $port: $other"
    done
    [[ $other == *"udp $g:$SANDBOX_GAME_PORT ok from $g:$SANDBOX_GAME_PORT seen-from $SANDBOX_MACHINE_ADDR:"* ]] ||
      fail "other UDP: $other"
    [[ $other == *"udp $SANDBOX_N2_HOST:137 ok from $SANDBOX_N2_HOST:137 seen-from $SANDBOX_MACHINE_ADDR:"* ]] ||
      fail "UDP 137 to N2: $other"
    sandbox_exec "$SANDBOX_OTHER" play --tcp "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" >/dev/null &&
      fail "another process reached the game server"
    sandbox_exec "$SANDBOX_OTHER" play "${groups[@]}" --timeout-ms 1000 >/dev/null &&
      fail "multicast was answered"
    sleep 1
    [ "$(grep -c '^heard ' "$SANDBOX_DIR/multicast.log")" = "$heard_before" ] ||
      fail "multicast was passed on: $(tail -n 2 "$SANDBOX_DIR/multicast.log")"
    # The engine's own connections leave through the machine's interface, not the tunnel: the
    # proxy server sees the machine's address, and so does R2.
    grep -q "^from $SANDBOX_MACHINE_ADDR:[0-9]* on ${SANDBOX_PROXY_ADDRS[0]}:1001: passed on" \
      "$SANDBOX_DIR/xudp-server.log" || fail "the proxy did not see the machine's address"
    grep -q '172\.18\.0\.' "$SANDBOX_DIR/xudp-server.log" "$SANDBOX_DIR/v2ray.log" \
      "$SANDBOX_DIR/dnsmasq.log" && fail "the engine's own traffic came from the tunnel's address"
    # Disconnect: the interface goes, the routes and rules are as before.
    call 2 SDisconnect 20 | grep -qx '{"id":2,"result":null}' || fail "SDisconnect"
    await "! ip -n $m link show Vantrelo" 30 || fail "tunnel still up"
    [ "$(ip -n "$m" -4 route show table all; ip -n "$m" -4 rule)" = "$routes_before" ] ||
      fail "routes or rules differ after Disconnect"
    # The servers got the user ids through pipes: no file of the world or of the test holds one
    # (the ids reach grep through a pipe too).
    grep -rqF -f <(jq -r '.proxy_user_ids[]' "$root/settings/dev.json") "$SANDBOX_DIR" "$work" &&
      fail "a file holds a user id"
    echo "routing through the tunnel: passed"
    ;;
  roaming)
    sandbox_up || fail "the sandbox did not come up"
    m=$SANDBOX_NS_MACHINE
    rules_before=$(ip -n "$m" -4 rule)
    start_console
    reply=$(call 1 SConnect 120)
    [ "$reply" = '{"id":1,"result":null}' ] || fail "SConnect: $reply"
    sandbox_exec "$SANDBOX_GAME" stream "${SANDBOX_GAME_ADDRS[0]}:$SANDBOX_GAME_PORT" \
      --seconds 120 >"$work/stream.log" 2>&1 &
    # The stand-in itself, a few processes below sandbox_exec: it takes the move's mark.
    stream=""
    for _ in $(seq 1 50); do
      for pid in $(ip netns pids "$m"); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$SANDBOX_GAME" ] && stream=$pid
      done
      [ -n "$stream" ] && break
      sleep 0.1
    done
    [ -n "$stream" ] || fail "the game stand-in did not start"
    await "grep -q '^seen-from ' '$work/stream.log'" 10 || fail "no answer before the move"
    sleep 2
    sandbox_move_link || fail "the machine did not move"
    kill -USR1 "$stream"
    await "grep -q '^mark: first answer' '$work/stream.log'" 10
    sleep 2 # a late second address would show here
    kill "$stream"
    await "grep -q '^stream sent' '$work/stream.log'" 10 || fail "the stand-in did not end"
    echo "--- the game stand-in"
    cat "$work/stream.log"
    grep -q '^mark: first answer' "$work/stream.log" || fail "no answer within 10 s of the move"
    [ "$(grep -c '^seen-from ' "$work/stream.log")" = 1 ] ||
      fail "the game server saw more than one proxy address: $(grep '^seen-from ' "$work/stream.log")"
    grep -q "^seen-from $SANDBOX_BACK_GATEWAY:" "$work/stream.log" ||
      fail "the game was not carried by the proxy"
    call 2 SDisconnect 20 | grep -qx '{"id":2,"result":null}' || fail "SDisconnect"
    await "! ip -n $m link show Vantrelo" 30 || fail "tunnel still up"
    [ "$(ip -n "$m" -4 rule)" = "$rules_before" ] || fail "rules differ after Disconnect"
    echo "roaming with the game playing: passed"
    ;;
  platform-in-n1)
    sandbox_up || fail "the sandbox did not come up"
    m=$SANDBOX_NS_MACHINE
    settings=$root/settings/dev.json
    # Test document 0 as the program would hand it over, aimed at the sandbox's variant 0. The
    # user id goes from jq into a variable and through a pipe, never onto a command line.
    document=$(cat "$root/tests/engine_reader/testdata/document0.json")
    s1=$(jq -r '.proxy_servers[0]' "$settings")
    h1=$(jq -r '.transport_hosts[0]' "$settings")
    u1=$(jq -r '.proxy_user_ids[0]' "$settings")
    [[ $document == *'"ip_cidr": ["198.19.0.0/16", "198.20.0.0/16"]'* ]] ||
      fail "test document 0 no longer has N1 198.19.0.0/16"
    document=${document/edge1.proxy.example.test/$s1}
    document=${document/SERVER_ADDR_PLACEHOLDER/$s1}
    document=${document/cdn1.front.example.test/$h1}
    document=${document/00000000-0000-4000-8000-000000000001/$u1}
    printf '%s' "$document" | ip netns exec "$m" "$build/tools/vantun/vantun" run \
      --log-level info - >"$work/vantun.log" 2>&1 &
    console_pid=$!
    unset document
    await "ip -n $m -br addr show Vantrelo | grep -q 172.18.0.1/30" 30 ||
      fail "vantun did not come up: $(cat "$work/vantun.log")"
    # The certificate is not under test here (the sandbox's names only): the server name is.
    https() {
      sandbox_exec curl -k -sS -m 10 -o /dev/null -w '%{http_code}' \
        --resolve "$1:443:$SANDBOX_N2_HOST" "https://$1"
    }
    [ "$(https h1.game.example)" = 200 ] || fail "the platform host at the N1 address"
    [ "$(https direct.vantrelo.test)" = 200 ] || fail "another name at the N1 address"
    n2_log=$SANDBOX_DIR/nginx-n2.access.log
    grep -q "^$SANDBOX_MACHINE_ADDR direct.vantrelo.test " "$n2_log" ||
      fail "another name at the N1 address did not go directly: $(cat "$n2_log")"
    grep -q " h1.game.example " "$n2_log" || fail "nothing for the platform name: $(cat "$n2_log")"
    grep -q "^$SANDBOX_MACHINE_ADDR h1.game.example " "$n2_log" &&
      fail "the platform name at the N1 address was reached directly"
    grep -Eq "tcp 172\.18\.0\.[0-9]+:[0-9]+ -> $SANDBOX_N2_HOST:443 \[tls h1\.game\.example\] rule 2 => proxy" \
      "$work/vantun.log" || fail "no rule 2 line: $(cat "$work/vantun.log")"
    grep -Eq "tcp 172\.18\.0\.[0-9]+:[0-9]+ -> $SANDBOX_N2_HOST:443 \[tls direct\.vantrelo\.test\] rule 3 => direct" \
      "$work/vantun.log" || fail "no rule 3 line: $(cat "$work/vantun.log")"
    grep -q "^from $SANDBOX_MACHINE_ADDR:[0-9]* on ${SANDBOX_PROXY_ADDRS[0]}:1001: passed on" \
      "$SANDBOX_DIR/xudp-server.log" || fail "nothing reached the proxy"
    kill "$console_pid"
    wait "$console_pid"
    console_pid=""
    engine_log=$(cat "$work/vantun.log")
    [[ $engine_log == *"$u1"* ]] && fail "the engine's log holds the user id"
    unset u1
    await "! ip -n $m link show Vantrelo" 30 || fail "vantun left its interface"
    echo "a platform host at an N1 address: passed"
    ;;
  *)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
