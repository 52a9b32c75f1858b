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
# and Gecko, in a dialog that waits for an answer when a display is there.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
# Standard error goes through a file: Wine's own helper processes, which outlive the program,
# inherit it, so a pipe there would stay open after the program has ended.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
wine "$@" 2>"$errors" | tr -d '\r'
status=${PIPESTATUS[0]}
tr -d '\r' <"$errors" >&2
exit "$status"
