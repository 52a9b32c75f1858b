#!/usr/bin/env bash
# The package's removal script (packaging/debian/prerm.in), made for programs installed in a
# folder of the test's: it stops root's processes running the installed tunnel helper and vantun,
# and leaves alone the window (its user's), another user's process called vantun, that user
# running the installed engine, and a root process of another program called vantun. Each "program" is a copy of sleep.
# Runs in a network namespace of its own (the script flushes the engine's policy rules). Root.
#
#   bash tests/packaging/prerm_test.sh
set -uo pipefail
[ "$(id -u)" = 0 ] || { echo "prerm: skipped, needs root"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
chmod 755 "$dir"
pids=()
trap 'kill -KILL "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$dir"' EXIT

mkdir -p "$dir/bin" "$dir/libexec/vantrelo" "$dir/user" "$dir/other"
for program in bin/vantrelo bin/vantun libexec/vantrelo/vantrelo-tunnel-helper user/vantun \
  other/vantun; do
  cp /bin/sleep "$dir/$program"
done
chmod -R a+rx "$dir"
sed -e "s#@VANTRELO_PACKAGE_BINDIR@#$dir/bin#" -e "s#@VANTRELO_PACKAGE_LIBEXECDIR@#$dir/libexec#" \
  "$here/../../packaging/debian/prerm.in" >"$dir/prerm"

nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
start() { # NAME COMMAND...: starts it in the background, records its pid under NAME
  local name=$1
  shift
  "$@" 300 &
  pids+=($!)
  declare -g "pid_$name=$!"
}
start helper "$dir/libexec/vantrelo/vantrelo-tunnel-helper"
start engine "$dir/bin/vantun"
start window "${nobody[@]}" "$dir/bin/vantrelo"
start users_own "${nobody[@]}" "$dir/user/vantun"
start user_running_ours "${nobody[@]}" "$dir/bin/vantun"
start roots_other "$dir/other/vantun"
sleep 0.5

unshare --net sh "$dir/prerm" remove
status=$?

passed=0 failed=0
expect() { # DESCRIPTION running|stopped PID
  local state=stopped
  kill -0 "$3" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$3/stat" 2>/dev/null)" != Z ] && state=running
  if [ "$state" = "$2" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $1 is $state" >&2
  fi
}
[ $status = 0 ] && passed=$((passed + 1)) || { failed=$((failed + 1)); echo "FAILED: prerm status $status" >&2; }
expect "root's installed tunnel helper" stopped "$pid_helper"
expect "root's installed engine" stopped "$pid_engine"
expect "the window, its user's" running "$pid_window"
expect "nobody's own program called vantun" running "$pid_users_own"
expect "nobody running the installed engine" running "$pid_user_running_ours"
expect "root's other program called vantun" running "$pid_roots_other"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
