#!/usr/bin/env bash
# Every repository path that a page in docs/ names in backquotes exists: the map stays true.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=0
for page in docs/*.md; do
  # Backquoted words that look like paths of this repository (a folder of ours, a slash).
  while IFS= read -r path; do
    # A module may be named without its extension (`shell/page_bundle` for .h and .cc).
    [ -e "$path" ] || compgen -G "$path.*" >/dev/null || { echo "$page: names $path, which does not exist" >&2; missing=1; }
  done < <(grep -o '`[A-Za-z0-9_./-]*/[A-Za-z0-9_./-]*`' "$page" | tr -d '`' |
    grep -E '^(app|base|bench|cmake|configs|docs|engine|frontend|main|packaging|platform|scripts|settings|shell|tests|tools)/' |
    sort -u)
done
exit "$missing"
