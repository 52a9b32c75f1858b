#!/usr/bin/env bash
# The scripts' virtual display (scripts/lib/virtual-display.sh): its clients connect with the
# cookie it exports; another local user (nobody), with or without the cookie file's path,
# cannot. Needs root (to become nobody).
set -uo pipefail
[ "$(id -u)" = 0 ] || { echo "virtual display: skipped, needs root"; exit 0; }
source "$(dirname "$0")/../../scripts/lib/virtual-display.sh"
dir=$(mktemp -d)
trap 'kill "${VIRTUAL_DISPLAY_PID:-}" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT
virtual_display_start "$dir" "$dir/xvfb.log" || { echo "Xvfb did not start" >&2; exit 1; }

passed=0 failed=0
check() { # DESCRIPTION EXPECTED-STATUS(0|nonzero) COMMAND...
  local what=$1 want=$2 status
  shift 2
  "$@" >/dev/null 2>&1
  status=$?
  if { [ "$want" = 0 ] && [ $status = 0 ]; } || { [ "$want" != 0 ] && [ $status != 0 ]; }; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what (status $status)" >&2
  fi
}
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
check "root with the cookie connects" 0 xdpyinfo -display "$DISPLAY"
check "the cookie file is root's alone" 0 test "$(stat -c %a:%U "$XAUTHORITY")" = 600:root
check "nobody with the cookie file's path cannot connect" nonzero \
  "${nobody[@]}" xdpyinfo -display "$DISPLAY"
check "nobody without a cookie cannot connect" nonzero \
  env -u XAUTHORITY "${nobody[@]}" xdpyinfo -display "$DISPLAY"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
