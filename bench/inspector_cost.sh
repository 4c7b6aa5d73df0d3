#!/usr/bin/env bash
# What the inspector costs the main port: throughput of POST /v1/services with the
# inspector on (every exchange journaled) beside the same binary with it off, measured
# in turns, a few rounds, in each CPU layout (see side_by_side.sh). Prints both
# throughputs, their p99 latencies, the server CPU time per request, and the ratio
# (on / off) as the mean and range of the rounds.
#
#   bench/inspector_cost.sh [rounds] [seconds] [connections]
# Settings by environment as for catalogue_vs_nginx.sh (LAYOUTS, BUILD_DIR, JOBS,
# GATEWAY, SHARED_WRK_THREADS, OTHERS_MAX), and SUBSCRIBERS (0): readers of the
# inspector's event stream (curl, reading as fast as it can), as an open page would be. Listens on 127.0.0.1:8080 (off) and
# 127.0.0.1:8090 with the inspector on 8091: run it in a network namespace of its own,
#   unshare -n sh -c 'ip link set lo up; bench/inspector_cost.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}; seconds=${2:-10}; connections=${3:-64}
. bench/side_by_side.sh
sbs_prepare
on_pid=""
trap 'sbs_cleanup; [ -n "$on_pid" ] && kill "$on_pid" 2>/dev/null; rm -rf "$tmp"' EXIT

# start_server PORT ARGS...: the gateway on the server CPUs; gives its pid in `started`.
start_server() {
  local port=$1; shift
  taskset -c "$server_cpus" "$gateway_bin" "$@" 2>>"$tmp/gateway.log" &
  started=$!
  local i
  for i in $(seq 100); do
    kill -0 "$started" 2>/dev/null || sbs_fail "the gateway exited at start-up: $(tail -n 1 "$tmp/gateway.log")"
    ss -Htlnp "sport = :$port" | grep -q "pid=$started," && return
    sleep 0.1
  done
  sbs_fail "the gateway did not listen on $port within 10 s"
}

ok() { [ "$(sbs_field status_over_399)" = 0 ] || sbs_fail "catalogue replies other than 200: $run_result"; }

for layout in ${LAYOUTS:-split shared}; do
  sbs_layout "$layout"
  start_server 8080 --listen 127.0.0.1:8080; gateway_pid=$started
  start_server 8090 --listen 127.0.0.1:8090 --inspect 127.0.0.1:8091; on_pid=$started
  readers=()
  for _ in $(seq "${SUBSCRIBERS:-0}"); do
    taskset -c "$client_cpus" curl -sN http://127.0.0.1:8091/api/events >/dev/null &
    readers+=($!)
  done
  echo "== $layout: servers on CPUs $server_cpus, wrk on CPUs $client_cpus with $wrk_threads threads;" \
    "$connections connections, ${seconds}s per run, $rounds rounds, ${SUBSCRIBERS:-0} event readers"
  : >"$tmp/rounds"
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      sbs_run off http://127.0.0.1:8080/v1/services bench/catalogue.lua "$connections" "$seconds" "$gateway_pid"; off=$run_result; ok
      sbs_run on http://127.0.0.1:8090/v1/services bench/catalogue.lua "$connections" "$seconds" "$on_pid"; on=$run_result; ok
    else
      sbs_run on http://127.0.0.1:8090/v1/services bench/catalogue.lua "$connections" "$seconds" "$on_pid"; on=$run_result; ok
      sbs_run off http://127.0.0.1:8080/v1/services bench/catalogue.lua "$connections" "$seconds" "$gateway_pid"; off=$run_result; ok
    fi
    awk -v a="$on" -v b="$off" -v r="$round" -v keep="$tmp/rounds" 'BEGIN {
      split(a, x, " "); for (i in x) { split(x[i], kv, "="); A[kv[1]] = kv[2] }
      split(b, y, " "); for (i in y) { split(y[i], kv, "="); B[kv[1]] = kv[2] }
      printf "round %d: inspector on %8.0f req/s p99 %6.2f ms %5.1f us/req | off %8.0f req/s p99 %6.2f ms %5.1f us/req | ratio %.3f | others %.1f/%.1f, steal %.1f/%.1f CPUs\n",
        r, A["rps"], A["p99_us"] / 1000, A["cpu_us"], B["rps"], B["p99_us"] / 1000, B["cpu_us"], A["rps"] / B["rps"],
        A["others"], B["others"], A["steal"], B["steal"]
      print A["rps"], B["rps"], A["cpu_us"], B["cpu_us"] >>keep }'
  done
  awk '{ r = $1 / $2; s += r; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r; ac += $3; bc += $4 }
    END { printf "ratio (on / off): %.3f mean, %.3f to %.3f over %d rounds; CPU per request %.1f us on, %.1f us off\n",
      s / NR, lo, hi, NR, ac / NR, bc / NR }' "$tmp/rounds"
  for r in "${readers[@]}"; do kill "$r" 2>/dev/null || true; done
  kill "$on_pid"; wait "$on_pid" 2>/dev/null || true; on_pid=""
  sbs_stop_gateway
done
