#!/usr/bin/env bash
# The interface listing of the Windows build under Wine against this machine's own links: Wine
# reports the host's interfaces, so the hardware addresses must come in the kernel's order, the
# hardware identifier must be the first of them, and the loopback interface must carry
# 127.0.0.1/8. Usage: interfaces_test.sh EMULATOR... INTERFACE_LIST_EXE
set -uo pipefail

# "<address> <name>" of each link with a non-zero hardware address, in the kernel's order.
host_links() {
  ip -o link show | awk '{
    name = $2; sub(/:$/, "", name); sub(/@.*/, "", name)
    for (i = 3; i < NF; i++) if ($i ~ /^link\//) { address = $(i + 1); break }
    if (address ~ /^([0-9a-f][0-9a-f]:)+[0-9a-f][0-9a-f]$/ && address !~ /^(00:)+00$/) print address, name
  }'
}

before=$(host_links)
listing=$("$@") || { echo "FAIL: the listing failed: $listing"; exit 1; }
after=$(host_links)
echo "$listing"

failures=0
wine_links=$(awk -F'\t' '$1 != "-" && $1 !~ /^hwid / { print $1, $2 }' <<<"$listing")
if [[ $wine_links != "$before" && $wine_links != "$after" ]]; then
  echo "FAIL: hardware addresses in order differ from the host's:"
  echo "$before"
  failures=$((failures + 1))
fi
first=$(head -n 1 <<<"$wine_links" | cut -d' ' -f1)
if [[ $(grep '^hwid ' <<<"$listing") != "hwid $first" ]]; then
  echo "FAIL: the hardware id is not the first hardware address ($first)"
  failures=$((failures + 1))
fi
if ! grep -Eq $'^-\t[^\t]+\t(.*,)?127\\.0\\.0\\.1/8(,|$)' <<<"$listing"; then
  echo "FAIL: no loopback interface with 127.0.0.1/8"
  failures=$((failures + 1))
fi
((failures == 0))
