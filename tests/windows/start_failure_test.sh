#!/usr/bin/env bash
# start_failure_test.sh <emulator...> <vantrelo.exe> <message_box_reader.exe>
# vantrelo.exe without WebView2Lo.dll beside it cannot start its window. It is started from a
# desktop with no console, so besides the "Error: " line on standard error (kept for whoever
# redirects it) and status 0, the player sees the reason in a message box.
set -uo pipefail
args=("$@")
reader=${args[-1]}
program=${args[-2]}
unset 'args[-1]' 'args[-2]'
emulator=("${args[@]}")
work=$(mktemp -d)
program_pid=
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A folder of its own, without WebView2Loader.dll (whatever lies beside the build's program).
cp "$program" "$work/vantrelo.exe"

timeout 120 "${emulator[@]}" "$work/vantrelo.exe" >"$work/out" 2>"$work/err" &
program_pid=$!
box=$("${emulator[@]}" "$reader" Vantrelo 90)
reader_status=$?
wait "$program_pid"
status=$?
program_pid=
echo "$box"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
[[ $reader_status == 0 ]] || fail "no message box"
grep -q '^text: Vantrelo could not start\.' <<<"$box" || fail "box text"
grep -q 'WebView2Loader.dll is missing: put it (x64) beside the program, at .*vantrelo' <<<"$box" ||
  fail "the box does not say what is missing"
grep -qx 'icon: yes' <<<"$box" || fail "no icon"
[[ $status == 0 ]] || fail "status $status (timeout 124: the box was never dismissed)"
grep -q '^Error: WebView2Loader.dll is missing: put it (x64) beside the program' "$work/err" ||
  fail "standard error [$(cat "$work/err")]"
((failures == 0)) || exit 1
echo "ok: the start failure shows in a box, on standard error and ends with status 0"
