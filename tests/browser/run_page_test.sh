#!/usr/bin/env bash
# Runs the page's browser test (or LG_BROWSER_TEST, another test of this folder that
# drives Chromium). Without Node.js 18 or newer, the browser driver or a Chromium it is
# skipped (exit 77), except under CI, where that is a failure.
#   run_page_test.sh GATEWAY_BINARY TOOLS_DIR [SCREENSHOT_DIR]
set -u
here=$(cd "$(dirname "$0")" && pwd)
tools=$2
missing=
if ! command -v node >/dev/null; then
  missing="Node.js is not installed"
elif [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 18 ]; then
  missing="the browser driver needs Node.js 18 or newer, this is $(node --version)"
elif [ ! -d "$tools/node_modules/playwright-core" ] || [ ! -d "$tools/node_modules/har-validator" ]; then
  missing="the browser driver is not installed in $tools"
elif [ -n "${LG_CHROMIUM:-}" ] && [ ! -x "$LG_CHROMIUM" ]; then
  missing="LG_CHROMIUM ($LG_CHROMIUM) is not an executable"
elif [ -z "${LG_CHROMIUM:-}" ] && ! command -v chromium >/dev/null && ! command -v chromium-browser >/dev/null; then
  missing="no chromium on PATH (or set LG_CHROMIUM)"
fi
if [ -n "$missing" ]; then
  if [ -n "${CI:-}" ]; then
    echo "FAILED: $missing; scripts/install-deps.sh browser installs what it needs"
    exit 1
  fi
  echo "SKIPPED: $missing; scripts/install-deps.sh browser installs what it needs"
  exit 77
fi
exec node "$here/${LG_BROWSER_TEST:-page_test.mjs}" "$@"
