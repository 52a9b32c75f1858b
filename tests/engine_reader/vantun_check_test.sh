#!/usr/bin/env bash
# `vantun check` as an operator runs it: silent with status 0 for a good document (from a file or
# from standard input), the reader's error on standard error with status 1 for a bad one.
# Usage: vantun_check_test.sh VANTUN TESTDATA_DIR
set -uo pipefail
vantun=$1
testdata=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS EXPECTED_STDERR -- ARGS... (standard input from $work/stdin when present)
expect() {
  local status=$1 want=$2
  shift 3
  local got_status=0
  if [[ -f $work/stdin ]]; then
    "$vantun" "$@" <"$work/stdin" >"$work/out" 2>"$work/err" || got_status=$?
  else
    "$vantun" "$@" >"$work/out" 2>"$work/err" </dev/null || got_status=$?
  fi
  local got_err
  got_err=$(cat "$work/err")
  if [[ $got_status != "$status" || -s $work/out || $got_err != "$want" ]]; then
    echo "FAIL: vantun $*: status $got_status (want $status), stdout $(wc -c <"$work/out") bytes," \
      "stderr [$got_err] (want [$want])"
    failures=$((failures + 1))
  fi
}

for i in 0 1 2 3 4; do
  expect 0 "" -- check "$testdata/document$i.json"
done

cp "$testdata/document3.json" "$work/stdin"
expect 0 "" -- check -

sed 's/"mtu": 9000,/"mtu": 9000, "gso": true,/' "$testdata/document0.json" >"$work/stdin"
expect 1 "inbounds[0].gso: unknown key" -- check -

sed 's/"outbound": "proxy",/"outbound": "prxy",/' "$testdata/document0.json" >"$work/stdin"
expect 1 'route.rules[1].outbound: no outbound has the tag "prxy"' -- check -

sed 's/-000000000001"/-00000000000x"/' "$testdata/document0.json" >"$work/stdin"
expect 1 "outbounds[0].uuid: invalid uuid" -- check -
rm -f "$work/stdin"

expect 1 "cannot open $work/missing.json" -- check "$work/missing.json"

if ((failures)); then
  echo "$failures case(s) failed"
  exit 1
fi
echo "vantun check: all cases passed"
