#!/usr/bin/env bash
# The Windows bridge console (under Wine) against the development service on loopback: the
# version accepted, the version rejected (the warning dialog, then quit), the service
# unreachable (the fatal line, status 1). The service is the Linux build's devservice.
# Usage: console_test.sh DEVSERVICE WEBSITE_URL EMULATOR... BRIDGE_CONSOLE_EXE
# Status 77 (skipped) when DEVSERVICE has not been built.
set -uo pipefail
devservice=$1
website=$2
shift 2
console=("$@")  # the emulator's words, then the program
if [[ ! -x $devservice ]]; then
  echo "SKIPPED: no devservice at $devservice (cmake --build --preset dev --target devservice)"
  exit 77
fi
work=$(mktemp -d)
service_pid=
hold_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [[ -n $hold_pid ]] && kill "$hold_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# start_service [OPTIONS...]: sets $url; the log goes to $work/service.log.
start_service() {
  "$devservice" --host 127.0.0.1 --port 0 "$@" >"$work/service.out" 2>"$work/service.log" &
  service_pid=$!
  for _ in $(seq 100); do
    url=$(grep -o 'http://[^ ]*' "$work/service.out" 2>/dev/null) && return 0
    sleep 0.1
  done
  echo "devservice did not start: $(cat "$work/service.log")"
  exit 1
}
stop_service() {
  kill "$service_pid" 2>/dev/null
  wait "$service_pid" 2>/dev/null
  service_pid=
}

# run_console URL INPUT_FILE|-: standard input from the file, or kept open (the console must end
# by itself); sets $status, output in $work/out and $work/err.
run_console() {
  local input=$2
  if [[ $input == - ]]; then
    rm -f "$work/input" && mkfifo "$work/input"
    sleep 300 >"$work/input" &
    hold_pid=$!
    input=$work/input
  fi
  status=0
  timeout 120 "${console[@]}" --service "$1" <"$input" >"$work/out" 2>"$work/err" || status=$?
  [[ -n $hold_pid ]] && kill "$hold_pid" 2>/dev/null
  hold_pid=
}

no_secrets() {
  if grep -Eq '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' "$@"; then
    fail "$1: a session or user id shows"
  fi
}

stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# Accepted: validation with this machine's hardware id, then the server list.
start_service
echo '{"id":1,"method":"App.GetServerList","args":[]}' >"$work/calls"
run_console "$url" "$work/calls"
stop_service
[[ $status == 0 ]] || fail "accepted: status $status ($(cat "$work/err"))"
[[ $(head -n 1 "$work/out") == '{"shell":"center"}' ]] || fail "accepted: first line $(head -n 1 "$work/out")"
grep -qx '{"startup":"done"}' "$work/out" || fail "accepted: no startup line"
grep -q '^{"id":1,"result":\[{"img":"http://127.0.0.1:' "$work/out" || fail "accepted: no server list"
grep -Eq 'validation hwid=([0-9a-f]{2}(:[0-9a-f]{2})+)? version=1\.1\.5 -> accepted' "$work/service.log" ||
  fail "accepted: service log $(cat "$work/service.log")"
no_secrets "$work/out" "$work/err" "$work/service.log"

# Rejected: the warning dialog, then quit, status 0; input stays open.
start_service --reject-version
run_console "$url" -
stop_service
expected='{"shell":"center"}
{"shell":"dialog","type":"warning","title":"Version Validation","message":"Please update your Vantrelo. You can visit: '"$website"' for more details.","buttons":["OK"]}
{"shell":"quit"}'
[[ $status == 0 ]] || fail "rejected: status $status ($(cat "$work/err"))"
[[ $(cat "$work/out") == "$expected" ]] || fail "rejected: output [$(cat "$work/out")]"
grep -q -- '-> rejected' "$work/service.log" || fail "rejected: service log $(cat "$work/service.log")"
no_secrets "$work/out" "$work/err" "$work/service.log"

# Unreachable: a port nobody listens on (the service's own, once it has stopped).
start_service
unreachable=$url
stop_service
run_console "$unreachable" -
[[ $status == 1 ]] || fail "unreachable: status $status"
grep -Eq "${stamp}failed to get response err: ." "$work/err" || fail "unreachable: stderr [$(cat "$work/err")]"
[[ $(cat "$work/out") == '{"shell":"center"}' ]] || fail "unreachable: output [$(cat "$work/out")]"

if ((failures)); then
  exit 1
fi
echo "bridge console under Wine: accepted, rejected and unreachable as on Linux"
