#!/usr/bin/env bash
# start_failure_test.sh <emulator...> <vantrelo.exe> <message_box_reader.exe> <stub loader.dll>
# vantrelo.exe that cannot start its window is started from a desktop with no console: besides
# the "Error: " line on standard error (kept for whoever redirects it) and status 0, the player
# sees the reason in a message box.
#  1. No WebView2Loader.dll beside it.
#  2. A loader, but no WebView2 runtime (Wine has none; the stand-in loader says so): the offer
#     to install it, declined; then the reason.
set -uo pipefail
args=("$@")
n=${#args[@]}
program=${args[n - 3]} reader=${args[n - 2]} stub_loader=${args[n - 1]}
emulator=("${args[@]:0:n-3}")
work=$(mktemp -d)
program_pid=
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# start FOLDER: vantrelo.exe of FOLDER in the background.
start() {
  timeout 120 "${emulator[@]}" "$1/vantrelo.exe" >"$1/out" 2>"$1/err" &
  program_pid=$!
}
# finish FOLDER: waits for the program; sets $status.
finish() {
  wait "$program_pid"
  status=$?
  program_pid=
  [[ $status == 0 ]] || fail "$1: status $status (124: a box was never dismissed)"
}
# box TITLE BUTTON: reads the box, presses BUTTON; sets $box.
box() {
  box=$("${emulator[@]}" "$reader" "$1" 90 "$2") || fail "no message box titled $1"
  echo "$box"
}

# 1. In a folder of its own, without WebView2Loader.dll (whatever lies beside the build's).
mkdir "$work/no-loader"
cp "$program" "$work/no-loader/vantrelo.exe"
start "$work/no-loader"
box Vantrelo ok
finish no-loader
grep -q '^text: Vantrelo could not start\.' <<<"$box" || fail "no-loader: box text"
grep -q 'WebView2Loader.dll is missing: put it (x64) beside the program, at .*no-loader.WebView2Loader.dll' <<<"$box" ||
  fail "no-loader: the box does not say what is missing"
grep -qx 'icon: yes' <<<"$box" || fail "no-loader: no icon"
grep -q '^Error: WebView2Loader.dll is missing: put it (x64) beside the program' \
  "$work/no-loader/err" || fail "no-loader: standard error [$(cat "$work/no-loader/err")]"

# 2. The loader, no runtime: the offer (Yes/No), declined, then why it ends.
mkdir "$work/no-runtime"
cp "$program" "$work/no-runtime/vantrelo.exe"
cp "$stub_loader" "$work/no-runtime/WebView2Loader.dll"
start "$work/no-runtime"
box Vantrelo no
grep -q 'WebView2 Runtime, version 94.0.992.31 or newer, which is not installed' <<<"$box" ||
  fail "no-runtime: the offer does not say what is missing"
grep -qx 'buttons: &Yes|&No' <<<"$box" || fail "no-runtime: the offer is not a yes/no question"
box Vantrelo ok
finish no-runtime
grep -q '^text: Vantrelo could not start\.' <<<"$box" || fail "no-runtime: box text"
grep -q 'the WebView2 runtime is not installed' <<<"$box" || fail "no-runtime: box reason"
grep -qx 'Error: the WebView2 runtime is not installed' "$work/no-runtime/err" ||
  fail "no-runtime: standard error [$(cat "$work/no-runtime/err")]"

((failures == 0)) || exit 1
echo "ok: start failures show in a box, on standard error, and end with status 0"
