#!/usr/bin/env bash
# with_display.sh PREFIX COMMAND...: runs COMMAND with a display of its own (Xvfb), for Windows
# programs under Wine that make windows or message boxes: Wine makes no top-level window without
# one. Wine binds a prefix's desktop to the display of its first program, so these tests use a
# prefix of their own (PREFIX), whose Wine server is ended before and after.
set -uo pipefail
prefix=$1
shift
command -v Xvfb >/dev/null || { echo "SKIPPED: no Xvfb"; exit 77; }
end_wine() { [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k 2>/dev/null; }
end_wine
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
xvfb=$!
trap 'end_wine; kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 100); do
  [ -s "$ready" ] && break
  sleep 0.1
done
[ -s "$ready" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 "$ready")"
"$@"
