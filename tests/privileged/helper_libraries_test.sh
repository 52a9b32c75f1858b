#!/usr/bin/env bash
# The tunnel helper runs as root: none of the libraries it needs may be a toolkit, a display
# client or anything that reads the user's desktop settings. Lists what readelf names as NEEDED
# and refuses any of those.
set -euo pipefail
helper="$1"
needed=$(readelf -d "$helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if [ -z "$needed" ]; then
  echo "no NEEDED entries read from $helper" >&2
  exit 1
fi
refused='^lib(gtk|gdk|glib|gobject|gio|gmodule|webkit|javascriptcoregtk|soup|fontconfig|freetype|X11|xcb|wayland|curl)'
bad=$(grep -E -i "$refused" <<<"$needed" || true)
if [ -n "$bad" ]; then
  echo "the tunnel helper needs libraries it must not load as root:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "tunnel helper needs only:" $needed
