#!/usr/bin/env bash
# The server under windows of failing malloc on its accepting (main) thread: FAIL_MS (50)
# every PERIOD_MS (500), from START_MS (500) after start, whatever the memory reserve
# hands back (bench/failing_malloc.c, preloaded), while wrk runs 64 connections for 3 s.
# Counts the runs in which the server died, and those after which it did not answer.
#   bench/malloc_windows.sh [gateway binary] [runs]   (default: build's, 25)
# Loopback only, port 8080: run it inside a network namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up; bench/malloc_windows.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/tools/local_gateway/local_gateway}
runs=${2:-25}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -shared -fPIC -o "$tmp/failing_malloc.so" bench/failing_malloc.c
died=0; terminated=0; deaf=0
for i in $(seq "$runs"); do
  FAIL_MS=${FAIL_MS:-50} PERIOD_MS=${PERIOD_MS:-500} START_MS=${START_MS:-500} \
    LD_PRELOAD="$tmp/failing_malloc.so" "$bin" --threads 4 2>"$tmp/log" &
  pid=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break; sleep 0.05; done
  wrk -t2 -c64 -d3s --timeout 2s -s bench/catalogue.lua http://127.0.0.1:8080/v1/services >/dev/null 2>&1 || true
  if kill -0 "$pid" 2>/dev/null; then
    curl -s -m 2 -X POST http://127.0.0.1:8080/v1/services | grep -q services || deaf=$((deaf + 1))
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  else
    wait "$pid" 2>/dev/null || true
    died=$((died + 1))
    grep -q "terminate called" "$tmp/log" && terminated=$((terminated + 1))
  fi
done
echo "$bin: $died of $runs runs died ($terminated with terminate); $deaf of the others did not answer after"
