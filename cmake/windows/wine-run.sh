#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: wine-run.sh <prefix dir> <program.exe> [args...]
# Each build tree has its own Wine prefix; the first start creates it (several seconds), under a
# lock so that programs started side by side do not create it twice. Windows programs end their
# lines with CR LF; the CRs are taken out of standard output and standard error (which comes out
# when the program has ended), so tools and tests that read them line by line see the same text
# as from the Linux build.
set -uo pipefail
prefix=$1
shift
# No .NET or HTML engine: without these overrides the first start offers to install Wine's Mono
# and Gecko, in a dialog that waits for an answer when a display is there. A test may give its own
# (VANTRELO_WINE_DLL_OVERRIDES, those two included).
export WINEPREFIX=$prefix WINEDEBUG=-all
export WINEDLLOVERRIDES=${VANTRELO_WINE_DLL_OVERRIDES:-mscoree,mshtml=}
mkdir -p "$(dirname "$prefix")"
if [ ! -f "$prefix/system.reg" ]; then
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      wineboot --init >/dev/null 2>&1 || true
      wineserver --wait || true
    fi
  ) 9>"$prefix.lock"
fi
# One wineserver for the whole test run, kept 30 s after its last program: with Wine's default
# of 3 s, a program started just as the server leaves loses its connection ("wine client error").
# A second start while one runs does nothing.
wineserver -p30 >/dev/null 2>&1 || true
# Both streams go through files: Wine's own helper processes, which outlive the program, inherit
# them, so a pipe would stay open after the program has ended.
output=$(mktemp)
errors=$(mktemp)
trap 'rm -f "$output" "$errors"' EXIT
run() {
  wine "$@" >"$output" 2>"$errors"
  status=$?
}
run "$@"
# Now and then Wine ends at once, with a failure and not a word, before the program has started
# (our programs always say why they fail): that start alone is made again.
if [ "$status" != 0 ] && [ ! -s "$output" ] && [ ! -s "$errors" ]; then
  echo "wine-run: Wine ended at once without output (status $status); starting it again" >&2
  sleep 1
  run "$@"
fi
tr -d '\r' <"$output"
tr -d '\r' <"$errors" >&2
exit "$status"
