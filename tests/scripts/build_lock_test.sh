#!/usr/bin/env bash
# Two runs that take the build lock of scripts/build-lock.sh take turns: the second says
# which run it waits for, and goes on only when the first has let the lock go.
#   build_lock_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

bash -c ". '$source_dir/scripts/build-lock.sh'; lock_builds first; echo held >state; sleep 1; echo released >state" &
first=$!
for _ in $(seq 100); do [ -s state ] && break; sleep 0.02; done
message=$(bash -c ". '$source_dir/scripts/build-lock.sh'; lock_builds second; cat state" 2>&1)
wait "$first"

expected="second: waiting for first (pid $first) to finish with build/ in this clone
released"
if [ "$message" != "$expected" ]; then
  printf 'FAILED: the second run printed\n%s\nnot\n%s\n' "$message" "$expected"
  exit 1
fi
echo "ok: the second run waited for the first and said so"
