#!/bin/sh
# Runs a test program with a resolver configuration that names only a loopback server, in a
# private mount namespace: a lookup that /etc/hosts does not answer fails here instead of
# reaching the machine's DNS server. Without root the program runs as it is, and the tests that
# need the isolation skip themselves.
set -eu
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
  exec "$@"
fi
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT INT TERM
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$conf"
status=0
VANTRELO_LOOPBACK_RESOLVER=1 unshare --mount --propagation private -- \
  sh -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$conf" "$@" || status=$?
exit "$status"
