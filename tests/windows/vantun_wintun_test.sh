#!/usr/bin/env bash
# vantun_wintun_test.sh <emulator...> <vantun.exe> <document>
# Without wintun.dll beside it, `vantun run` ends with status 1 and says what to put where.
# Wine has no Wintun, so this is what a run under Wine can show. The engine starts only in a
# network namespace of the test's own (unshare --net, gone when the run ends), with a document
# whose auto_route is off.
set -euo pipefail
args=("$@")
document=${args[-1]}
unset 'args[-1]'
if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
  echo "needs root for a network namespace of its own"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/"auto_route": *true/"auto_route": false/; s/"strict_route": *true/"strict_route": false/' \
  "$document" >"$work/document.json"
grep -q '"auto_route": false' "$work/document.json"
# Wine's helper processes outlive the program: in the test's namespace they are of a prefix of
# their own, ended with it (vantun_adapter_held_test.sh says why). The emulator's words are
# "bash wine-run.sh PREFIX", then the program.
prefix="${args[2]}-netns"
args[2]=$prefix
status=0
output=$(unshare --net bash -c '"$@"; status=$?; WINEPREFIX='"'$prefix'"' wineserver -k; exit $status' \
  sh timeout 120 "${args[@]}" run "$work/document.json" 2>&1) || status=$?
echo "$output"
[ "$status" = 1 ] || { echo "expected status 1, got $status"; exit 1; }
grep -q "wintun.dll is missing: put wintun.dll (the amd64 build, from https://www.wintun.net) beside the program, at .*wintun.dll" <<<"$output" ||
  { echo "no clear message about wintun.dll"; exit 1; }
echo "ok"
