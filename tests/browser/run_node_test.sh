#!/usr/bin/env bash
# Runs a Node.js test file of the page's own functions. Without Node.js it is skipped
# (exit 77), except under CI, where that is a failure.
#   run_node_test.sh TEST_FILE
set -u
if ! command -v node >/dev/null; then
  if [ -n "${CI:-}" ]; then
    echo "FAILED: Node.js is not installed; scripts/install-deps.sh browser installs it"
    exit 1
  fi
  echo "SKIPPED: Node.js is not installed; scripts/install-deps.sh browser installs it"
  exit 77
fi
exec node --test "$1"
