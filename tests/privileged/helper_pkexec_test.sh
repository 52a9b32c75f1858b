#!/usr/bin/env bash
# The tunnel helper started the way the program starts it: through the real pkexec, by a user
# who is not root, with the program's client on the pipes. No desktop session runs here, so the
# test brings its own polkit authority up inside namespaces of its own (mount, network, process):
# a system bus, polkitd, an action for the helper's path and a rule that lets user "nobody" run
# it. Everything it starts ends with its process namespace; nothing outside changes.
#   $1  the helper   $2  the client test program (tunnel_helper_client_netns_test)
set -euo pipefail
helper="$1"
client="$2"
for needed in /usr/bin/pkexec /usr/lib/polkit-1/polkitd /usr/bin/dbus-daemon /usr/bin/unshare; do
  if [ ! -x "$needed" ]; then
    echo "skipped: $needed is not installed"
    exit 77
  fi
done
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root for namespaces"
  exit 77
fi

exec unshare --mount --net --pid --fork --mount-proc /bin/bash -s "$helper" "$client" <<'INSIDE'
set -euo pipefail
helper="$1"
client="$2"
mount --make-rprivate /
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /etc/polkit-1/rules.d
mount -t tmpfs tmpfs /usr/share/polkit-1/actions
cat > /usr/share/polkit-1/actions/org.vantrelo.tunnel-helper.test.policy <<POLICY
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE policyconfig PUBLIC "-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd">
<policyconfig>
  <action id="org.vantrelo.tunnel-helper.test">
    <description>Tunnel helper (test)</description>
    <message>Tunnel helper (test)</message>
    <defaults>
      <allow_any>no</allow_any>
      <allow_inactive>no</allow_inactive>
      <allow_active>no</allow_active>
    </defaults>
    <annotate key="org.freedesktop.policykit.exec.path">$helper</annotate>
  </action>
</policyconfig>
POLICY
cat > /etc/polkit-1/rules.d/50-tunnel-helper-test.rules <<'RULES'
polkit.addRule(function(action, subject) {
  if (action.id == "org.vantrelo.tunnel-helper.test" && subject.user == "nobody") {
    return polkit.Result.YES;
  }
});
RULES
dbus-daemon --system --fork
/usr/lib/polkit-1/polkitd --no-debug >/dev/null 2>&1 &
for _ in $(seq 100); do
  [ -S /run/dbus/system_bus_socket ] && busctl --system status org.freedesktop.PolicyKit1 \
    >/dev/null 2>&1 && break
  sleep 0.05
done

# The client's test as `user`; it must have run and passed (not skipped).
run_as() {
  local user="$1" outcome="$2" output status=0
  # pkexec refuses a caller whose SHELL is not in /etc/shells (nobody's own is nologin).
  output=$(setpriv --reuid="$user" --regid=nogroup --clear-groups \
    env -i PATH=/usr/sbin:/usr/bin:/bin SHELL=/bin/sh VANTRELO_TEST_PKEXEC="$outcome" "$client" \
    --gtest_filter='TunnelHelperThroughPkexec.AsTheProgramStartsIt' 2>&1) || status=$?
  sed "s/^/[$user] /" <<<"$output"
  [ "$status" = 0 ] && grep -q '^\[       OK \] TunnelHelperThroughPkexec' <<<"$output"
}
run_as nobody allowed
# Any other user gets no rule: the action's defaults refuse it.
run_as daemon refused
INSIDE
