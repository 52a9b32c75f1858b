#!/usr/bin/env bash
# Runs a command as an unprivileged desktop user whose administrator has said yes: the command
# runs as USER, and pkexec, started by it, runs its program as root. The system bus and polkit
# daemon that answer pkexec are private: they run in a mount namespace of this script's own (a
# tmpfs over /run/dbus and over /etc/polkit-1/rules.d, with one rule for USER), so nothing of this
# machine's own bus or policy is used or changed, and both end with the command (or within a
# second of this script, however it ends). The process table stays the machine's: the engine
# finds the owners of sockets among all processes, as it does on a desktop.
#
#   bash scripts/lib/as-desktop-user.sh [--decline] USER HOME -- COMMAND [ARGUMENT...]
#     USER       the user the command runs as (nobody, for example)
#     HOME       a directory of USER's: HOME, and XDG_RUNTIME_DIR under it
#     --decline  polkit says no, as when the user dismisses the prompt
#
# The environment is passed on (the display, XAUTHORITY naming a cookie USER may read). Its exit
# status is the command's. Needs root. SIGTERM and SIGINT are passed on to the command.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  answer=YES
  if [ "${1:-}" = --decline ]; then answer=NO; shift; fi
  [ $# -ge 4 ] && [ "$3" = -- ] || {
    echo "usage: as-desktop-user.sh [--decline] USER HOME -- COMMAND [ARGUMENT...]" >&2
    exit 2
  }
  exec unshare --mount --propagation private bash "$0" --inside "$answer" "$@"
fi

answer=$2 user=$3 home=$4
shift 5

mount -t tmpfs -o mode=0755 tmpfs /run/dbus
mkdir -p /etc/polkit-1/rules.d
mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d
# The generic pkexec action and the helper's own (installed with the package).
cat >/etc/polkit-1/rules.d/10-desktop-user.rules <<EOF
polkit.addRule(function(action, subject) {
  if ((action.id == "org.freedesktop.policykit.exec" ||
       action.id == "org.vantrelo.tunnel-helper") && subject.user == "$user") {
    return polkit.Result.$answer;
  }
});
EOF

dbus-daemon --system --nofork --nopidfile >/dev/null 2>&1 &
daemons=($!)
for _ in $(seq 1 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
daemons+=($!)
# The daemons end with this script, even when it is killed outright: this watcher is its child
# until it ends (a killed script that nobody has reaped yet still counts as ended).
script=$$
(
  trap '' TERM INT
  watcher=$BASHPID
  while [ "$(cut -d' ' -f4 "/proc/$watcher/stat")" = "$script" ] &&
    [ "$(cut -d' ' -f3 "/proc/$script/stat" 2>/dev/null)" != Z ]; do
    sleep 0.5
  done
  kill "${daemons[@]}" 2>/dev/null
) </dev/null >/dev/null 2>&1 &
# polkitd owns its bus name once it is ready to answer.
for _ in $(seq 1 100); do
  dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.PolicyKit1 2>/dev/null |
    grep -q 'boolean true' && break
  sleep 0.05
done

install -d -o "$user" -m 0700 "$home" "$home/runtime"
group=$(id -gn "$user")
setpriv --reuid="$user" --regid="$group" --init-groups \
  env HOME="$home" XDG_RUNTIME_DIR="$home/runtime" USER="$user" LOGNAME="$user" "$@" &
command=$!
trap 'kill -TERM "$command" 2>/dev/null' TERM INT
status=0
while :; do
  wait "$command" && status=0 || status=$?
  # A trapped signal ends wait early; the command itself is waited for again.
  kill -0 "$command" 2>/dev/null || break
done
kill "${daemons[@]}" 2>/dev/null
exit "$status"
