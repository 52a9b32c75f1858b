#!/usr/bin/env bash
# page-resources.sh <built page dir> <output xml>: lists every file of the built page in a GLib
# resource list under /vantrelo/page, in a stable order.
set -euo pipefail
dist=$1
out=$2
[ -f "$dist/index.html" ] || { echo "page-resources: $dist/index.html is missing" >&2; exit 1; }
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<gresources>'
  echo '  <gresource prefix="/vantrelo/page">'
  (cd "$dist" && find . -type f -printf '%P\n' | LC_ALL=C sort) | while IFS= read -r file; do
    case "$file" in *'&'* | *'<'* | *'>'*) echo "page-resources: unexpected name: $file" >&2; exit 1 ;; esac
    echo "    <file>$file</file>"
  done
  echo '  </gresource>'
  echo '</gresources>'
} >"$out.tmp"
mv "$out.tmp" "$out"
