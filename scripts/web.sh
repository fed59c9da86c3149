#!/usr/bin/env bash
# Builds the browser page (preset web: build/web/rivlet.html) and tests it
# in headless Chromium and headless Firefox ESR against the command line
# (the dev build), with the page's npm packages as web/package-lock.json
# pins them.
set -euo pipefail
cd "$(dirname "$0")/.."
export NODE_PATH=/usr/share/nodejs  # Emscripten's JavaScript optimizer
echo "=== web: npm ci"
(cd web && npm ci --no-audit --no-fund --loglevel=error)
echo "=== web: page"
cmake --preset web >/dev/null
cmake --build --preset web -j "$(nproc)"
echo "=== web: command line to compare with"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target rivlet
for browser in chromium firefox; do
  echo "=== web: tests in headless $browser"
  RIVLET_BROWSER=$browser RIVLET_CLI=build/dev/rivlet RIVLET_PAGE=build/web/rivlet.html \
    node --test --test-reporter=spec web/test/
done
echo "screenshots: build/web/rivlet-page-*.png"
