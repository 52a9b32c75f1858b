#!/usr/bin/env bash
# Draws the program's icon in its six sizes with ImageMagick: a violet rounded square with a
# white "V" whose arms meet a gap, like a road entering a tunnel. Run it again after a change;
# the output is the same on every run (no time stamps or other variable chunks are written).
set -euo pipefail
cd "$(dirname "$0")"

master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT

convert -size 1024x1024 xc:none \
  -fill '#5b21b6' -draw 'roundrectangle 32,32 991,991 200,200' \
  -fill '#7c3aed' -draw 'roundrectangle 32,32 991,720 200,200' \
  -fill '#7c3aed' -draw 'rectangle 32,520 991,720' \
  -fill none -stroke white -strokewidth 120 -draw 'stroke-linecap round stroke-linejoin round polyline 250,260 512,780 774,260' \
  -fill '#5b21b6' -stroke none -draw 'circle 512,470 512,560' \
  -strip "PNG32:$master"

for size in 256 128 64 48 32 16; do
  convert "$master" -filter Lanczos -resize "${size}x${size}" -strip \
    -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt "PNG32:${size}.png"
done
