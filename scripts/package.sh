#!/usr/bin/env bash
# Builds the Debian package from the release preset, checks it with lintian, installs it into a
# throwaway root and starts the installed program there; prints the package's size and the
# installed program's start-up time to a drawn page.
#
#   bash scripts/package.sh [--settings FILE]
#
# Without --settings the package carries the development settings and says so in its
# description. Installs what it needs first; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

settings=settings/dev.json
while (($#)); do
  case "$1" in
    --settings) settings=${2:?--settings needs a file}; shift 2 ;;
    *) echo "usage: bash scripts/package.sh [--settings FILE]" >&2; exit 2 ;;
  esac
done
settings=$(realpath "$settings")

bash scripts/install-deps.sh

echo "== release: configure and build (settings: $settings)"
cmake --preset release -DVANTRELO_SETTINGS="$settings" -DCMAKE_INSTALL_PREFIX=/usr
cmake --build --preset release -j "$(nproc)"

echo "== package"
rm -f build/release/vantrelo_*.deb
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls build/release/vantrelo_*.deb)

echo "== lintian"
# Errors fail the build; warnings are shown.
lintian --fail-on error --tag-display-limit 0 "$deb"

echo "== installed-program check"
# The check drives the installed program with the dev preset's desktop harness.
if [ ! -x build/dev/tests/shell/program_test ] || [ ! -x build/dev/tools/devservice/devservice ]; then
  cmake --preset dev >/dev/null
  cmake --build --preset dev -j "$(nproc)" --target program_test devservice
fi
bash tests/packaging/check-package.sh "$deb" build/dev | tee build/release/package-check.log

size=$(stat -c %s "$deb")
drawn=$(sed -n 's/^page drawn after \([0-9]*\) ms$/\1/p' build/release/package-check.log | tail -1)
echo "== $deb"
echo "package size: $((size / 1024)) KiB; installed program's start-up to a drawn page: ${drawn:-?} ms"
