#!/usr/bin/env bash
# Installs what is needed, then runs every test: the page's unit and browser tests, the C++
# tests under the dev and asan presets, and the Windows build's tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== format check"
bash scripts/check-format.sh
echo "== docs check"
bash scripts/check-docs.sh
echo "== engine layers check"
bash scripts/check-layers.sh

if [ -f frontend/package.json ]; then
  echo "== page tests"
  (cd frontend && npm test && npm run e2e)
fi

for preset in dev asan; do
  echo "== $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  echo "== $preset: tests"
  ctest --preset "$preset" -j 2 --timeout 600
done

# The Windows programs: cross-built, their tests under Wine (the console test uses the dev
# build's devservice). The first configure of a build tree also compiles OpenSSL.
echo "== windows: configure, build and tests under Wine"
windows_start=$SECONDS
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
# Wine itself fails a start now and then under load (a window or a lock of the emulated system
# not ready): what failed runs once more, alone, and must pass then.
ctest --preset windows -j 2 --timeout 600 ||
  ctest --preset windows --rerun-failed --output-on-failure --timeout 600
cmake --build --preset windows --target windows_package
WINEPREFIX="$PWD/build/windows/wineprefix" wineserver -k || true
echo "== windows: done in $((SECONDS - windows_start)) s"

echo "== package: build, lintian, installed-program check"
bash scripts/package.sh
