#!/usr/bin/env bash
# What --free-requests costs a config request: two gateways from the same binary side by
# side on loopback, one with no options and one with --free-requests 5, measured in
# turns with the same wrk load, a few rounds each; requests per second of each and
# their ratio. Both run on the same CPUs with the same I/O threads, wrk on others.
#
#   bench/free_requests_cost.sh [build-dir]        (default: <repo>/build)
#
# The load is plain config requests of one installation (bench/config_plain.lua): with
# --free-requests 5 its first five are free and every later one is recorded, found over
# the limit and answered 402 with a fresh challenge, as every one is without it; so the
# two answer alike and differ only by the ledger's threshold.
#
# Settings by environment: ROUNDS (5), SECONDS_EACH (5), THREADS (2, the gateways' I/O
# threads), CONNECTIONS (32), WRK_THREADS (2), SERVER_CPUS (0-1), CLIENT_CPUS (2-3).
# Everything talks to loopback only, and every run is bounded in time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
rounds=${ROUNDS:-5}
seconds=${SECONDS_EACH:-5}
threads=${THREADS:-2}
connections=${CONNECTIONS:-32}
wrk_threads=${WRK_THREADS:-2}
server_cpus=${SERVER_CPUS:-0-1}
client_cpus=${CLIENT_CPUS:-2-3}
bin=$build/tools/local_gateway/local_gateway

fail() {
  echo "free_requests_cost: $*" >&2
  exit 1
}

[ -x "$bin" ] || fail "no server binary at $bin; build it first"
command -v wrk >/dev/null || fail "wrk is not installed; run scripts/install-deps.sh bench"
command -v curl >/dev/null || fail "curl is not installed; run scripts/install-deps.sh"

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# start NAME ARGS…: starts a gateway whose port port_of NAME reads from its start-up line.
start() {
  local name=$1
  shift
  taskset -c "$server_cpus" "$bin" --listen 127.0.0.1:0 --threads "$threads" "$@" >/dev/null 2>"$tmp/$name.log" &
  pids+=("$!")
}
port_of() {
  for _ in $(seq 100); do
    local port
    port=$(sed -n 's/.*listening on tcp4 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/$1.log")
    if [ -n "$port" ]; then
      echo "$port"
      return
    fi
    sleep 0.05
  done
  fail "$1 did not start: $(cat "$tmp/$1.log")"
}

field() { sed -n "s/.*[ ]$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# run PORT → the script's "lg-result" line
run_wrk() {
  taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 5s \
    -s "$here/config_plain.lua" "http://127.0.0.1:$1" >"$tmp/wrk.out" 2>&1 || fail "wrk failed: $(cat "$tmp/wrk.out")"
  grep '^lg-result' "$tmp/wrk.out" || fail "no result from wrk: $(cat "$tmp/wrk.out")"
}

start plain
start free --free-requests 5
plain=$(port_of plain)
free=$(port_of free)

# The free requests first, by hand, so that the measured load is over the limit on both.
for i in 1 2 3 4 5; do
  reply=$(curl -s -X POST -d '{"service_type":"velmora-free","installation_uuid":"bench"}' "http://127.0.0.1:$free/v1/config")
  [ "$reply" = '{"message":"mock: under rate limit, no config payload"}' ] || fail "request $i not free: ${reply:0:120}"
done
for port in "$plain" "$free"; do
  reply=$(curl -s -w ' %{http_code}' -X POST -d '{"service_type":"velmora-free","installation_uuid":"bench"}' \
    "http://127.0.0.1:$port/v1/config")
  case "$reply" in
    *'"error":"rate_limit_exceeded"'*' 402') ;;
    *) fail "unexpected config reply on $port: ${reply:0:200}" ;;
  esac
done

echo "local_gateway $bin: $threads I/O threads on CPUs $server_cpus; wrk $wrk_threads threads, $connections" \
  "connections on CPUs $client_cpus, ${seconds}s per run, $rounds rounds; $(nproc) cores"
plain_total=0
free_total=0
for round in $(seq "$rounds"); do
  # The order alternates, so that neither always runs second.
  if ((round % 2)); then
    p=$(run_wrk "$plain")
    f=$(run_wrk "$free")
  else
    f=$(run_wrk "$free")
    p=$(run_wrk "$plain")
  fi
  for r in "$p" "$f"; do
    [ "$(field status_over_399 "$r")" = "$(field requests "$r")" ] || fail "replies other than 402: $r"
  done
  pr=$(field rps "$p")
  fr=$(field rps "$f")
  awk -v r="$round" -v p="$pr" -v f="$fr" -v pp="$(field p99_us "$p")" -v fp="$(field p99_us "$f")" 'BEGIN {
    printf "round %d: no options %8.0f req/s (p99 %5.1f ms)   --free-requests 5 %8.0f req/s (p99 %5.1f ms)   ratio %.3f\n",
      r, p, pp / 1000, f, fp / 1000, f / p }'
  plain_total=$(awk -v a="$plain_total" -v b="$pr" 'BEGIN { print a + b }')
  free_total=$(awk -v a="$free_total" -v b="$fr" 'BEGIN { print a + b }')
done
awk -v p="$plain_total" -v f="$free_total" -v k="$rounds" 'BEGIN {
  printf "mean:    no options %8.0f req/s                 --free-requests 5 %8.0f req/s                 ratio %.3f\n",
    p / k, f / k, f / p }'
