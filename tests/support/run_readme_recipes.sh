#!/usr/bin/env bash
# Runs one of the README's recipe runners (a readme_recipes.mjs) against the server.
# Without Node.js or a tool the recipes use it is skipped (exit 77), except under CI,
# where that is a failure.
#   run_readme_recipes.sh RUNNER GATEWAY_BINARY README
set -u
missing=
for tool in node curl jq base64 sha256sum; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ -n "${CI:-}" ]; then
    echo "FAILED: not installed:$missing; scripts/install-deps.sh openapi installs them"
    exit 1
  fi
  echo "SKIPPED: not installed:$missing; scripts/install-deps.sh openapi installs them"
  exit 77
fi
runner=$1; shift
exec node "$runner" "$@"
