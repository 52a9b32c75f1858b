# Sourced by the benchmarks (from the project's root, with $BUILD set).
#
#   bench_need COMMAND:PACKAGE...     installs each Debian package whose command is missing
#   bench_build_release [TARGET...]   builds release targets (vantun by default) in $BUILD
#   bench_vantun                       sets VANTUN, building the release vantun unless it is set
#   bench_helper NAME SOURCE           compiles a one-file helper into $BUILD/NAME when stale
#   bench_v2ray_server ADDRESS         v2ray in $I: VLESS on ADDRESS:10001, VMess on :10002, for
#                                      a fresh user id in $UUID
#   bench_namespace_pair NAME ADDRESS...
#   bench_run_engine DOCUMENT          runs $VANTUN with DOCUMENT in $C, sets ENGINE, and returns
#                                      once its routing rules are in place (else shows its log
#                                      and exits)
#
# bench_namespace_pair makes a client namespace $C and an "internet" namespace $I joined by a veth
# pair (cl0 198.18.0.2/30 in $C, in0 198.18.0.1/30 in $I, the client's default route through it),
# the given addresses on $I's loopback, a private work directory $WORK, and a cleanup on exit
# that stops the processes in PIDS and deletes both namespaces and $WORK.

bench_need() {
  local pair missing=()
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null || [ -x "${pair%%:*}" ] || missing+=("${pair#*:}")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing ${missing[*]}"
  # A fresh machine's package lists may be missing or old: update once, then try again.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null; } ||
    { echo "cannot install ${missing[*]}" >&2; exit 1; }
}

bench_build_release() {
  echo "building release binaries in $BUILD"
  [ -f "$BUILD/build.ninja" ] ||
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRELO_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target "${@:-vantun}" -j 2 >/dev/null
}

bench_vantun() {
  if [ -z "${VANTUN:-}" ]; then
    bench_build_release
    VANTUN=$BUILD/tools/vantun/vantun
  fi
}

bench_helper() {
  local out=$BUILD/$1 source=$2
  if [ ! -x "$out" ] || [ "$source" -nt "$out" ]; then
    mkdir -p "$BUILD"
    c++ -O2 -std=c++20 -o "$out" "$source" -lpthread
  fi
  echo "$out"
}

bench_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$C" 2>/dev/null || true
  ip netns del "$I" 2>/dev/null || true
  rm -rf "$WORK"
}

bench_namespace_pair() {
  local name=$1
  shift
  C=vt${name}$$c
  I=vt${name}$$i
  WORK=$(mktemp -d)
  chmod 700 "$WORK"
  PIDS=()
  trap bench_cleanup EXIT

  ip netns add "$C"
  ip netns add "$I"
  ip link add cl0 netns "$C" type veth peer name in0 netns "$I"
  ip -n "$C" link set lo up
  ip -n "$I" link set lo up
  ip -n "$C" addr add 198.18.0.2/30 dev cl0
  ip -n "$I" addr add 198.18.0.1/30 dev in0
  local address
  for address in "$@"; do ip -n "$I" addr add "$address/32" dev lo; done
  ip -n "$C" link set cl0 up
  ip -n "$I" link set in0 up
  ip -n "$C" route add default via 198.18.0.1 dev cl0
}

bench_run_engine() {
  ip netns exec "$C" "$VANTUN" run "$1" 2>>"$WORK/engine.log" &
  ENGINE=$!
  PIDS+=($ENGINE)
  for _ in $(seq 100); do
    ip -n "$C" rule show | grep -q "lookup 7276" && return
    sleep 0.1
  done
  cat "$WORK/engine.log" >&2
  exit 1
}

bench_v2ray_server() {
  local address=$1
  # A fresh user id for this run only: it lives in the run's private directory, never printed.
  UUID=$(cat /proc/sys/kernel/random/uuid)
  cat >"$WORK/server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [
  {"listen": "$address", "port": 10001, "protocol": "vless",
   "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"}},
  {"listen": "$address", "port": 10002, "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  ip netns exec "$I" "${V2RAY:-/usr/bin/v2ray}" -config "$WORK/server.json" >/dev/null 2>&1 &
  PIDS+=($!)
}
