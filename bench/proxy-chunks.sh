#!/usr/bin/env bash
# Speed of the proxy code alone (no sockets): VMess chunk sealing and opening per cipher, and
# request headers per second. Builds bench/proxy_chunk_speed.cc with -O2 against the proxy
# sources and runs it once (about half a minute on one core).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=build/bench
mkdir -p "$OUT"
mapfile -t sources < <(sed -n '/^set(VANTRELO_ENGINE_PROXY_SOURCES/,/^)/p' engine/proxy/CMakeLists.txt |
                       grep '\.cc$' | sed 's|^ *|engine/proxy/|')
c++ -O2 -DNDEBUG -std=c++20 -I. -o "$OUT/proxy_chunk_speed" bench/proxy_chunk_speed.cc \
    "${sources[@]}" engine/net/ip_address.cc engine/config/value_formats.cc -lcrypto
"$OUT/proxy_chunk_speed"
