#!/usr/bin/env bash
# Runs the README's recipes against the server. Without Node.js or a tool the recipes
# use it is skipped (exit 77), except under CI, where that is a failure.
#   run_recipes.sh GATEWAY_BINARY README
set -u
missing=
for tool in node curl jq base64 sha256sum; do
  command -v "$tool" >/dev/null || missing="$missing $tool"
done
if [ -n "$missing" ]; then
  if [ -n "${CI:-}" ]; then
    echo "FAILED: not installed:$missing"
    exit 1
  fi
  echo "SKIPPED: not installed:$missing"
  exit 77
fi
exec node "$(dirname "$0")/readme_recipes.mjs" "$@"
