#!/usr/bin/env bash
# Installs the pinned browser driver of package-lock.json into build/browser-tools with
# `npm ci`, unless that very lock is installed there already. It downloads no browser:
# the test drives the system's Chromium.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dest=$(cd "$here/../.." && pwd)/build/browser-tools
if [ -d "$dest/node_modules" ] && cmp -s "$here/package-lock.json" "$dest/installed-lock.json"; then
  exit 0
fi
echo "install-deps: installing the browser driver into $dest" >&2
mkdir -p "$dest"
rm -f "$dest/installed-lock.json"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dest" --ignore-scripts --no-audit --no-fund --loglevel=error
cp "$here/package-lock.json" "$dest/installed-lock.json"
