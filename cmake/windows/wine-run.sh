#!/usr/bin/env bash
# Runs a program of the Windows build under Wine: wine-run.sh <prefix dir> <program.exe> [args...]
# Each build tree has its own Wine prefix; the first start creates it (several seconds), under a
# lock so that programs started side by side do not create it twice. Windows programs end their
# lines with CR LF; the CRs are taken out of standard output, so tools and tests that read it
# line by line see the same text as from the Linux build.
set -euo pipefail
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
wine "$@" | tr -d '\r'
