#!/usr/bin/env bash
# Throughput of POST /v1/services, side by side with nginx serving the same 304 bytes
# from a temporary config on another loopback port. In each CPU layout the two are
# measured in turns, a few rounds, and the script prints both throughputs, their p99
# latencies, the server CPU time per request, and the ratio's mean and range.
#
# Layouts (see side_by_side.sh): split (servers on the lower half of the CPUs, wrk on
# the upper half) and shared (everything on all CPUs).
#   bench/catalogue_vs_nginx.sh [rounds] [seconds] [connections]
# Settings by environment: LAYOUTS ("split shared"), BUILD_DIR (build-bench), JOBS (6,
# for building), GATEWAY (a server binary to measure instead of building one),
# SHARED_WRK_THREADS, OTHERS_MAX, RETRIES (side_by_side.sh). The gateway
# listens on 8080: run this inside a network namespace of its own, for example
#   unshare -n sh -c 'ip link set lo up; bench/catalogue_vs_nginx.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}; seconds=${2:-10}; connections=${3:-64}
. bench/side_by_side.sh
sbs_prepare

# Every catalogue reply is a 200 with the same bytes; wrk counts the others.
catalogue_ok() {
  [ "$(sbs_field status_over_399)" = 0 ] || sbs_fail "catalogue replies other than 200: $run_result"
}

for layout in ${LAYOUTS:-split shared}; do
  sbs_layout "$layout"
  sbs_start_gateway
  curl -s -X POST http://127.0.0.1:8080/v1/services >"$tmp/catalogue.json"
  [ "$(wc -c <"$tmp/catalogue.json")" -eq 304 ] || sbs_fail "unexpected catalogue"
  sbs_start_nginx "location = /v1/services { default_type application/json; return 200 $(sbs_nginx_text "$tmp/catalogue.json"); }"
  cmp -s "$tmp/catalogue.json" <(curl -s -X POST "http://127.0.0.1:$nginx_port/v1/services") ||
    sbs_fail "nginx does not serve the same bytes"

  echo "== $layout: servers on CPUs $server_cpus ($server_count I/O threads or workers each), wrk on CPUs" \
    "$client_cpus with $wrk_threads threads; $connections connections, ${seconds}s per run, $rounds rounds"
  sbs_rounds "$rounds" "$seconds" "$connections" http://127.0.0.1:8080/v1/services \
    "http://127.0.0.1:$nginx_port/v1/services" bench/catalogue.lua catalogue_ok
  sbs_stop_gateway
  sbs_stop_nginx
done
