#!/usr/bin/env bash
# with_display.sh COMMAND...: runs COMMAND with a display of its own (Xvfb), for Windows programs
# under Wine that make windows or message boxes: Wine makes no top-level window without one.
set -uo pipefail
command -v Xvfb >/dev/null || { echo "SKIPPED: no Xvfb"; exit 77; }
ready=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$ready"' EXIT
for _ in $(seq 100); do
  [ -s "$ready" ] && break
  sleep 0.1
done
[ -s "$ready" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n 1 "$ready")"
"$@"
