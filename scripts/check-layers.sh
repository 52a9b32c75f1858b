#!/usr/bin/env bash
# The engine's folders read as layers: a folder includes only folders below it in this list,
# never one above (which would make the two one tangle). The top of the list is what assembles
# the engine (`engine/instance.cc`, at the engine's root, may include any folder).
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(
  fuzz      # fuzz targets of the parsers
  session   # dispatcher, relays, UDP flows
  stack     # the packet layer: NAT, device queues
  router    # route rules
  sniff     # protocol and name from first bytes
  dns       # the engine's name resolution (servers reach their addresses through outbounds)
  outbound  # direct, proxies, block; host-name lookups through an interface of their own
  proxy     # wire formats of the proxy protocols, pure
  config    # the document reader
  route     # system routes and the default interface
  tun       # the device
  flow      # what is known of one connection or flow (metadata)
  process   # who owns a socket
  io        # sockets, streams, socket options
  netlink   # Linux kernel interfaces: rtnetlink, bpf(2)
  log
  packet    # headers and addresses, pure
  net       # IP addresses and prefixes, pure
  win       # Windows text helpers
)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

failed=0
for dir in engine/*/; do
  folder=$(basename "$dir")
  [ -n "${rank[$folder]+x}" ] || { echo "engine/$folder: not in the layer list" >&2; failed=1; continue; }
  while IFS=: read -r file used; do
    [ "$used" = "$folder" ] && continue
    if [ -z "${rank[$used]+x}" ] || [ "${rank[$used]}" -le "${rank[$folder]}" ]; then
      echo "$file includes engine/$used/, which is not below engine/$folder/" >&2
      failed=1
    fi
  done < <(grep -rHoE '#include "engine/[a-z_]+/' "$dir" | sed -E 's#^([^:]+):.*engine/([a-z_]+)/#\1:\2#')
done
exit "$failed"
