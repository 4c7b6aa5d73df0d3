#!/usr/bin/env bash
# Installs the pinned OpenAPI tools of package-lock.json (the linter, the validating
# proxy, a YAML reader) into build/openapi-tools with `npm ci`, unless that very lock
# is installed there already.
set -euo pipefail
# Ctrl-C stops it once npm has finished its own handling; the next run installs again.
trap 'exit 130' INT
trap 'exit 143' TERM
here=$(cd "$(dirname "$0")" && pwd)
dest=$(cd "$here/../.." && pwd)/build/openapi-tools
if [ -d "$dest/node_modules" ] && cmp -s "$here/package-lock.json" "$dest/installed-lock.json"; then
  exit 0
fi
echo "install-deps: installing the OpenAPI tools into $dest" >&2
mkdir -p "$dest"
rm -f "$dest/installed-lock.json"
cp "$here/package.json" "$here/package-lock.json" "$dest/"
npm ci --prefix "$dest" --ignore-scripts --no-audit --no-fund --loglevel=error
cp "$here/package-lock.json" "$dest/installed-lock.json"
