#!/usr/bin/env bash
# Packs the six PNG sizes into vantrelo.ico, the Windows program's icon resource. Each entry holds
# its PNG as it is (an icon format Windows reads since Vista). Run it again after make-icon.sh.
set -euo pipefail
cd "$(dirname "$0")"

sizes=(256 128 64 48 32 16)
le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $((($1 >> 16) & 65535)); }

{
  le16 0; le16 1; le16 ${#sizes[@]}
  offset=$((6 + 16 * ${#sizes[@]}))
  for size in "${sizes[@]}"; do
    bytes=$(stat -c %s "$size.png")
    side=$((size == 256 ? 0 : size))  # 0 stands for 256
    printf "\\x$(printf %02x $side)\\x$(printf %02x $side)\\x00\\x00"
    le16 1; le16 32; le32 "$bytes"; le32 "$offset"
    offset=$((offset + bytes))
  done
  for size in "${sizes[@]}"; do cat "$size.png"; done
} >vantrelo.ico
