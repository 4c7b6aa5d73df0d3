#!/usr/bin/env bash
# Runs a Node.js check of the OpenAPI description. Without Node.js or the tools it is
# skipped (exit 77), except under CI, where that is a failure.
#   run_node.sh TOOLS_DIR SCRIPT [ARGS...]
set -u
tools=$1; shift
missing=
if ! command -v node >/dev/null; then
  missing="Node.js is not installed"
elif [ ! -d "$tools/node_modules" ]; then
  missing="the OpenAPI tools are not installed in $tools"
fi
if [ -n "$missing" ]; then
  if [ -n "${CI:-}" ]; then
    echo "FAILED: $missing; scripts/install-deps.sh openapi installs them"
    exit 1
  fi
  echo "SKIPPED: $missing; scripts/install-deps.sh openapi installs them"
  exit 77
fi
exec node "$@"
