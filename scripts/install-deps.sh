#!/usr/bin/env bash
# Installs every Debian package and npm package the project needs. Safe to run again: it only
# asks apt for packages that are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(grep -v '^\s*#' scripts/apt-packages.txt | sed 's/\s*$//' | grep -v '^$' | sort -u)
missing=()
for pkg in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# Node.js may come from elsewhere on a developer's machine; only ask apt when node is absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/#nodejs/}"); missing=("${missing[@]/#npm/}")
fi
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | grep -v '^$' || true)
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows build compiles OpenSSL from Debian's own source package (apt-get source), so apt
# needs a deb-src entry: the same archive and suite as the deb entry that serves bookworm.
src_list=/etc/apt/sources.list.d/vantrelo-deb-src.sources
if [ ! -f "$src_list" ] && ! apt-get indextargets 'Identifier: Sources' 2>/dev/null | grep -q .; then
  archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' |
            awk '$2 == "bookworm" { print $1; exit }')
  if [ -n "$archive" ]; then
    echo "install-deps: adding a deb-src entry for $archive bookworm"
    sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
      printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\n' "$archive"
      if [ -f "$keyring" ]; then printf 'Signed-By: %s\n' "$keyring"; fi
    } | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
    "${sudo_cmd[@]}" apt-get update -qq
  fi
fi

# v2ray is only a far-end server that tests start themselves; on a machine run by systemd its
# package would also start an open proxy with its sample config, so that service is kept off.
if command -v systemctl >/dev/null && systemctl is-enabled v2ray.service >/dev/null 2>&1; then
  echo "install-deps: stopping and disabling v2ray.service (the tests start their own v2ray)"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" systemctl disable --now v2ray.service >/dev/null 2>&1 || true
fi

if [ -f frontend/package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
