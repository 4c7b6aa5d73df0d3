#!/usr/bin/env bash
# Instructions the server spends per POST /v1/services, counted by callgrind, for each
# server binary given: a figure that a busy machine does not move, for comparing two
# builds where throughput beside nginx is too noisy to tell a few percent apart. Each
# binary serves FEW and then MANY requests on one keep-alive connection (curl); the
# difference of the two totals, divided by MANY - FEW, leaves start-up and shut-down out.
#   bench/catalogue_instructions.sh BINARY...
# Settings by environment: FEW (5000), MANY (25000). The server listens on 8080: run
# this inside a network namespace of its own, for example
#   unshare -n sh -c 'ip link set lo up; bench/catalogue_instructions.sh build/tools/local_gateway/local_gateway'
set -euo pipefail
few=${FEW:-5000}; many=${MANY:-25000}
[ $# -ge 1 ] || { echo "usage: $0 BINARY..." >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: needs valgrind (apt-get install valgrind)" >&2; exit 2; }
tmp=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT

# The instructions callgrind counted in `bin` over `n` catalogue requests.
count() {
  local bin=$1 n=$2
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" "$bin" 2>"$tmp/log" &
  pid=$!
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/log" >&2; exit 1; }
    sleep 0.1
  done
  for _ in $(seq "$n"); do echo 'url = "http://127.0.0.1:8080/v1/services"'; done >"$tmp/urls"
  local got
  got=$(curl -s -X POST -K "$tmp/urls" | grep -o '"services"' | wc -l)
  [ "$got" -eq "$n" ] || { echo "$0: $got of $n catalogue replies from $bin" >&2; exit 1; }
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$tmp/log"
}

for bin in "$@"; do
  a=$(count "$bin" "$few")
  b=$(count "$bin" "$many")
  echo "$bin: $(( (b - a) / (many - few) )) instructions per catalogue request"
done
