# Sourced by the benchmarks that carry traffic through the engine and through v2ray's own client
# (after bench/lib/common.sh, bench_namespace_pair and bench_v2ray_server; $SERVER is the host):
#
#   start_engine direct|vless|vmess    runs vantun in $C with auto_route and that outbound as the
#                                      final one; sets ENGINE
#   start_v2ray_client vless|vmess     v2ray's client in $C: UDP door 127.0.0.1:21111 to
#                                      $SERVER:11111, TCP door 127.0.0.1:15201 to $SERVER:5201;
#                                      sets CLIENT
#   stop_engine, stop_v2ray_client

outbound() {  # $1 direct|vless|vmess
  case $1 in
    vless) echo "{\"tag\": \"proxy\", \"type\": \"vless\", \"server\": \"$SERVER\", \"server_port\": 10001, \"uuid\": \"$UUID\"}," ;;
    vmess) echo "{\"tag\": \"proxy\", \"type\": \"vmess\", \"server\": \"$SERVER\", \"server_port\": 10002, \"uuid\": \"$UUID\", \"security\": \"aes-128-gcm\", \"alter_id\": 0}," ;;
    *) echo "" ;;
  esac
}

start_engine() {  # $1 direct|vless|vmess; sets ENGINE
  local final=proxy
  [ "$1" = direct ] && final=direct
  cat >"$WORK/document.json" <<DOC
{
  "log": {"level": "warn", "timestamp": true},
  "inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Vantrelo",
                "address": ["172.18.0.1/30"], "mtu": 9000, "auto_route": true,
                "strict_route": true, "stack": "vantun-nat"}],
  "outbounds": [$(outbound "$1") {"tag": "direct", "type": "direct"}],
  "route": {"auto_detect_interface": true, "final": "$final"}
}
DOC
  bench_run_engine "$WORK/document.json"
}
stop_engine() {
  kill "$ENGINE"
  wait "$ENGINE" 2>/dev/null || true
}

start_v2ray_client() {  # $1 vless|vmess; UDP door 127.0.0.1:21111, TCP door 127.0.0.1:15201
  local settings
  if [ "$1" = vless ]; then
    settings="{\"vnext\": [{\"address\": \"$SERVER\", \"port\": 10001, \"users\": [{\"id\": \"$UUID\", \"encryption\": \"none\"}]}]}"
  else
    settings="{\"vnext\": [{\"address\": \"$SERVER\", \"port\": 10002, \"users\": [{\"id\": \"$UUID\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}]}]}"
  fi
  cat >"$WORK/client.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": 21111, "protocol": "dokodemo-door",
   "settings": {"address": "$SERVER", "port": 11111, "network": "udp"}},
  {"listen": "127.0.0.1", "port": 15201, "protocol": "dokodemo-door",
   "settings": {"address": "$SERVER", "port": 5201, "network": "tcp"}}],
 "outbounds": [{"protocol": "$1", "settings": $settings}]}
JSON
  ip netns exec "$C" "$V2RAY" -config "$WORK/client.json" >/dev/null 2>&1 &
  CLIENT=$!
  PIDS+=($CLIENT)
  sleep 1
}
stop_v2ray_client() {
  kill "$CLIENT"
  wait "$CLIENT" 2>/dev/null || true
}
