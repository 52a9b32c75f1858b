#!/usr/bin/env bash
# Runs the program against the local development environment, installing what it needs first.
# Until the window exists this starts the development service in the background and the bridge
# console in the foreground: type call messages, one a line, e.g.
#   {"id":1,"method":"App.GetServerList","args":[]}
# and end with Ctrl-D. The service stops with the console.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev -j "$(nproc)" --target devservice bridge-console

build/dev/tools/devservice/devservice &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT

# Wait until the service accepts connections; it ends at once when its port is taken.
for _ in $(seq 1 100); do
  if ! kill -0 "$service" 2>/dev/null; then
    echo "run: the development service did not start" >&2
    exit 1
  fi
  if (exec 3<>/dev/tcp/127.0.0.1/4961) 2>/dev/null; then break; fi
  sleep 0.1
done

build/dev/tools/bridge-console/bridge-console
