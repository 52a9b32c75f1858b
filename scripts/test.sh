#!/usr/bin/env bash
# Installs what is needed, then runs every test: the page's unit and browser tests, and the C++
# tests under the dev and asan presets.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

echo "== format check"
bash scripts/check-format.sh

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

echo "== package: build, lintian, installed-program check"
bash scripts/package.sh
