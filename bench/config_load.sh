#!/usr/bin/env bash
# Load figures of the config gate, against the real server binary on 127.0.0.1:8080:
#  1. plain POST /v1/config requests (each recorded, over the limit and answered 402
#     with a fresh challenge) and POST /v1/services, measured in turns, a few rounds
#     each; requests per second of each, their ratio, and the server's resident memory
#     before and after;
#  2. on a freshly started server, the memory growth per live challenge: the resident
#     memory before and after LIVE refresh requests, each of which files a challenge
#     that stays live (the purge removes only challenges older than 10 minutes).
#
#   bench/config_load.sh [build-dir]        (default: <repo>/build)
#
# Settings by environment: ROUNDS (3), SECONDS_EACH (10), THREADS (4), CONNECTIONS (64),
# LIVE (20000), WARMUP (2000). Everything talks to loopback only, and every run is
# bounded: the wrk runs in time, the live-challenge runs in count and time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
rounds=${ROUNDS:-3}
seconds=${SECONDS_EACH:-10}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
live=${LIVE:-20000}
warmup=${WARMUP:-2000}
port=8080
url=http://127.0.0.1:$port
bin=$build/tools/local_gateway/local_gateway

fail() {
  echo "config_load: $*" >&2
  exit 1
}

[ -x "$bin" ] || fail "no server binary at $bin; build it first:
  cmake -S $root -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build --target local_gateway"
command -v wrk >/dev/null || fail "wrk is not installed; run scripts/install-deps.sh bench"
command -v curl >/dev/null || fail "curl is not installed; run scripts/install-deps.sh"

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
if port_busy; then
  echo "config_load: port $port is in use by another process; nothing was started or measured" >&2
  exit 2
fi

tmp=$(mktemp -d)
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; rm -rf "$tmp"' EXIT

# Starts the server and waits until it is our process that answers on the port: the
# server logs its start-up line before it binds, and exits with status 1 when it
# cannot bind (for example when someone else took the port in the meantime).
start_server() {
  "$bin" 2>"$tmp/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" || true
      server_pid=""
      fail "the server exited at start-up: $(tail -n 1 "$tmp/server.log")"
    fi
    if grep -q 'listening' "$tmp/server.log" && port_busy; then
      sleep 0.2
      kill -0 "$server_pid" 2>/dev/null || fail "the server exited at start-up: $(tail -n 1 "$tmp/server.log")"
      return
    fi
    sleep 0.05
  done
  fail "the server did not start listening within 5 s"
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
# The log lines of one event kind, e.g. "captcha REFRESH".
log_count() { grep -c -- "$1" "$tmp/server.log" || true; }

# field NAME LINE: the value of NAME=... in a "lg-result" line.
field() { sed -n "s/.*[ ]$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# run_wrk SCRIPT → the script's "lg-result" line
run_wrk() {
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --timeout 5s -s "$here/$1" "$url" >"$tmp/wrk.out" 2>&1 ||
    fail "wrk failed: $(cat "$tmp/wrk.out")"
  grep '^lg-result' "$tmp/wrk.out" || fail "no result from wrk: $(cat "$tmp/wrk.out")"
}

# --- 1. config beside catalogue --------------------------------------------------------
start_server

# One of each by hand first, so that a wrong answer is not measured as a fast one.
config_reply=$(curl -s -w ' %{http_code}' -X POST -H 'Content-Type: application/json' \
  -d '{"service_type":"velmora-free","installation_uuid":"bench"}' "$url/v1/config")
case "$config_reply" in
  *'"error":"rate_limit_exceeded"'*' 402') ;;
  *) fail "unexpected config reply: ${config_reply:0:200}" ;;
esac
catalogue_status=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$url/v1/services")
[ "$catalogue_status" = 200 ] || fail "unexpected catalogue status $catalogue_status"

echo "local_gateway $bin"
echo "wrk: $threads threads, $connections connections, ${seconds}s per run, $rounds rounds; $(nproc) cores"
rss_start=$(rss_kb)
issued_start=$(log_count 'captcha ISSUED')
config_total=0
catalogue_total=0
for round in $(seq "$rounds"); do
  c=$(run_wrk config_plain.lua)
  s=$(run_wrk catalogue.lua)
  [ "$(field status_over_399 "$c")" = "$(field requests "$c")" ] || fail "config replies other than 402: $c"
  [ "$(field status_over_399 "$s")" = 0 ] || fail "catalogue replies other than 200: $s"
  [ "$(field socket_errors "$c")$(field socket_errors "$s")" = 00 ] || echo "  (socket errors: config $c / catalogue $s)"
  cr=$(field rps "$c")
  sr=$(field rps "$s")
  awk -v r="$round" -v c="$cr" -v s="$sr" -v cp="$(field p99_us "$c")" -v sp="$(field p99_us "$s")" 'BEGIN {
    printf "round %d: config %9.0f req/s (p99 %5.1f ms)   catalogue %9.0f req/s (p99 %5.1f ms)   ratio %.3f\n",
      r, c, cp / 1000, s, sp / 1000, c / s }'
  config_total=$(awk -v a="$config_total" -v b="$cr" 'BEGIN { print a + b }')
  catalogue_total=$(awk -v a="$catalogue_total" -v b="$sr" 'BEGIN { print a + b }')
done
rss_end=$(rss_kb)
issued=$(($(log_count 'captcha ISSUED') - issued_start))
awk -v c="$config_total" -v s="$catalogue_total" -v k="$rounds" 'BEGIN {
  printf "mean:    config %9.0f req/s                 catalogue %9.0f req/s                 ratio %.3f\n",
    c / k, s / k, c / s }'
echo "resident memory: $rss_start kB before, $rss_end kB after ($issued challenges issued and left live)"
stop_server

# --- 2. memory per live challenge ------------------------------------------------------
# Counted requests, so curl rather than wrk (whose runs last their whole duration): one
# connection kept alive, the same refresh request LIVE times (curl's URL range gives
# the count; no handler reads the query string).
start_server
refresh() {  # count → number of 200 replies
  timeout 300 curl -s -X POST -H 'Content-Type: application/json' \
    -d '{"service_type":"velmora-free","installation_uuid":"bench-live","refresh_captcha":true}' \
    "$url/v1/config?n=[1-$1]" -w '%{stderr}%{http_code}\n' 2>"$tmp/codes" >/dev/null ||
    fail "curl failed after $(wc -l <"$tmp/codes") requests"
  grep -c '^200$' "$tmp/codes" || true
}
# A warm-up first, so that the thread caches and first heap pages of the I/O threads
# are in place before the reading that the growth is measured from.
[ "$(refresh "$warmup")" = "$warmup" ] || fail "refresh replies other than 200 in the warm-up"
before=$(rss_kb)
filed_before=$(log_count 'captcha REFRESH')
ok=$(refresh "$live")
after=$(rss_kb)
filed=$(($(log_count 'captcha REFRESH') - filed_before))
[ "$ok" = "$live" ] && [ "$filed" = "$live" ] || fail "$ok of $live refreshes answered 200, $filed logged"
awk -v b="$before" -v a="$after" -v n="$filed" 'BEGIN {
  printf "live challenges: %d more filed; resident memory %d kB before, %d kB after: %.0f bytes per live challenge\n",
    n, b, a, (a - b) * 1024 / n }'
