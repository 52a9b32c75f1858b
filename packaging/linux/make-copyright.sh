#!/usr/bin/env bash
# Writes the package's copyright file (Debian's machine-readable format): our own code, then each
# npm package whose code or icons end up in the compiled-in page, with its licence text as the
# package ships it. Usage: make-copyright.sh FRONTEND_DIR OUTPUT
set -euo pipefail
frontend=$1
out=$2

# What the page bundle contains: the runtime dependencies and the two icon sets whose SVG paths
# are inlined.
bundled=(react react-dom scheduler
         @fortawesome/free-solid-svg-icons @fortawesome/free-brands-svg-icons)

indent() { sed -e 's/[[:space:]]*$//' -e 's/^$/./' -e 's/^/ /'; }

{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: vantrelo"
  echo
  echo "Files: *"
  echo "Copyright: Vantrelo developers"
  echo "License: proprietary"
  echo " All rights reserved. The pieces below are bundled in the program's page and keep"
  echo " their own licences."
  for pkg in "${bundled[@]}"; do
    dir="$frontend/node_modules/$pkg"
    [ -d "$dir" ] || continue
    version=$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$dir/package.json" | head -1)
    licence=$(sed -n 's/^ *"license": *"\([^"]*\)".*/\1/p' "$dir/package.json" | head -1)
    file=$(find "$dir" -maxdepth 1 -iname 'LICENSE*' | head -1)
    [ -n "$file" ] || { echo "make-copyright: no licence file in $pkg" >&2; exit 1; }
    holder=$(grep -m1 -i 'copyright' "$file" | sed 's/^[[:space:]]*//' || true)
    echo
    echo "Files: usr/bin/vantrelo"
    echo "Comment: npm package $pkg $version, compiled into the page"
    echo "Copyright: ${holder:-see the licence text}"
    echo "License: ${licence:-other}-$(echo "$pkg" | tr '/@' '-_')"
    indent < "$file"
  done
} > "$out"
