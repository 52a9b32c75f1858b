#!/usr/bin/env bash
# vantun_adapter_held_test.sh <emulator...> <vantun.exe> <stub wintun.dll> <document>
# With an adapter of the device's name held by another live engine (the stub wintun.dll plays
# one), `vantun run` ends with status 1 and says so; it neither claims to have removed that
# adapter nor fails with the bare system error of the taken name. The engine starts only in a
# network namespace of the test's own, with auto_route off.
set -euo pipefail
args=("$@")
n=${#args[@]}
program=${args[n - 3]} stub=${args[n - 2]} document=${args[n - 1]}
args=("${args[@]:0:n-3}")
if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
  echo "needs root for a network namespace of its own"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/vantun.exe"
cp "$stub" "$work/wintun.dll"
sed 's/"auto_route": *true/"auto_route": false/; s/"strict_route": *true/"strict_route": false/' \
  "$document" >"$work/document.json"
# Wine runs its own helper processes (the Wine server, the device host that answers the IP
# Helper calls) beside the program, and they outlive it: in the test's namespace they must be
# of a prefix of their own, ended with the namespace, or later programs of the shared prefix
# would reach the network through a namespace without it. The emulator's words are
# "bash wine-run.sh PREFIX".
prefix="${args[2]}-netns"
emulator=("${args[0]}" "${args[1]}" "$prefix")
status=0
output=$(unshare --net bash -c '"$@"; status=$?; WINEPREFIX='"'$prefix'"' wineserver -k; exit $status' \
  sh timeout 120 "${emulator[@]}" "$work/vantun.exe" run "$work/document.json" 2>&1) ||
  status=$?
echo "$output"
[ "$status" = 1 ] || { echo "expected status 1, got $status"; exit 1; }
grep -q 'the network adapter "Vantrelo" is held by another running engine' <<<"$output" ||
  { echo "no clear message about the held adapter"; exit 1; }
if grep -qi 'removed the adapter' <<<"$output"; then
  echo "claims to have removed another engine's adapter"
  exit 1
fi
echo "ok"
