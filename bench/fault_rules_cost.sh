#!/usr/bin/env bash
# What filed fault rules cost the main port when none of them matches: throughput of
# POST /v1/services on two gateways with the inspector on, one with RULES rules filed
# (none for that request: exact paths, patterns, a header scope, a body scope on other
# paths) and one with none, measured in turns, a few rounds, in each CPU layout (see
# side_by_side.sh). Prints both throughputs, their p99 latencies, the server CPU time
# per request, and the ratio (with rules / without) as the mean and range of the rounds.
#
#   bench/fault_rules_cost.sh [rounds] [seconds] [connections]
# Settings by environment as for inspector_cost.sh (LAYOUTS, BUILD_DIR, JOBS, GATEWAY,
# SHARED_WRK_THREADS), RULES (10), the rules filed, HIT (0): 1 files one more rule that
# every catalogue request meets (a delay of 0 ms, each hit told as an event), and
# SUBSCRIBERS (0), readers of each inspector's event stream. Listens on 127.0.0.1:8080 and
# 8090 (the gateways) and 8081, 8091 (their inspectors): run it in a network namespace
# of its own,
#   unshare -n sh -c 'ip link set lo up; bench/fault_rules_cost.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}; seconds=${2:-10}; connections=${3:-64}
rules=${RULES:-10}
. bench/side_by_side.sh
sbs_prepare
with_pid=""; without_pid=""
trap 'for p in $with_pid $without_pid; do kill "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT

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

# The i-th rule of those filed: in turn an exact path, a pattern of one segment, one of
# whole segments, a header the requests do not send, and a body scope on another path.
rule() {
  case $(($1 % 5)) in
    0) echo "{\"path\":\"/v1/nothing-$1\",\"action\":\"status\",\"status\":503}" ;;
    1) echo "{\"path\":\"/api/v$1/*\",\"action\":\"delay\",\"ms\":100}" ;;
    2) echo "{\"path\":\"/x$1/**\",\"action\":\"reset\"}" ;;
    3) echo "{\"path\":\"/v1/services\",\"header\":{\"name\":\"X-Device\",\"value\":\"emu-$1\"},\"action\":\"hang\"}" ;;
    4) echo "{\"path\":\"/v1/config\",\"installation\":\"emu-$1\",\"action\":\"empty\"}" ;;
  esac
}

ok() { [ "$(sbs_field status_over_399)" = 0 ] || sbs_fail "catalogue replies other than 200: $run_result"; }

for layout in ${LAYOUTS:-split shared}; do
  sbs_layout "$layout"
  start_server 8080 --listen 127.0.0.1:8080 --inspect 127.0.0.1:8081; without_pid=$started
  start_server 8090 --listen 127.0.0.1:8090 --inspect 127.0.0.1:8091; with_pid=$started
  for i in $(seq "$rules"); do
    curl -sf -o /dev/null http://127.0.0.1:8091/api/faults -d "$(rule "$i")" || sbs_fail "rule $i was refused: $(rule "$i")"
  done
  filed=$(curl -s http://127.0.0.1:8091/api/faults | grep -o '"id":' | wc -l)
  [ "$filed" = "$rules" ] || sbs_fail "$filed rules filed of $rules"
  if [ "${HIT:-0}" = 1 ]; then
    curl -sf -o /dev/null http://127.0.0.1:8091/api/faults -d '{"path":"/v1/services","action":"delay","ms":0}'
  fi
  readers=()
  for _ in $(seq "${SUBSCRIBERS:-0}"); do
    for port in 8081 8091; do
      taskset -c "$client_cpus" curl -sN http://127.0.0.1:$port/api/events >/dev/null &
      readers+=($!)
    done
  done
  echo "== $layout: servers on CPUs $server_cpus, wrk on CPUs $client_cpus with $wrk_threads threads;" \
    "$connections connections, ${seconds}s per run, $rounds rounds, $rules rules," \
    "${HIT:-0} met by every request, ${SUBSCRIBERS:-0} event readers each"
  : >"$tmp/rounds"
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      sbs_run without http://127.0.0.1:8080/v1/services bench/catalogue.lua "$connections" "$seconds" "$without_pid"; b=$run_result; ok
      sbs_run with http://127.0.0.1:8090/v1/services bench/catalogue.lua "$connections" "$seconds" "$with_pid"; a=$run_result; ok
    else
      sbs_run with http://127.0.0.1:8090/v1/services bench/catalogue.lua "$connections" "$seconds" "$with_pid"; a=$run_result; ok
      sbs_run without http://127.0.0.1:8080/v1/services bench/catalogue.lua "$connections" "$seconds" "$without_pid"; b=$run_result; ok
    fi
    awk -v a="$a" -v b="$b" -v r="$round" -v keep="$tmp/rounds" 'BEGIN {
      split(a, x, " "); for (i in x) { split(x[i], kv, "="); A[kv[1]] = kv[2] }
      split(b, y, " "); for (i in y) { split(y[i], kv, "="); B[kv[1]] = kv[2] }
      printf "round %d: with rules %8.0f req/s p99 %6.2f ms %5.1f us/req | without %8.0f req/s p99 %6.2f ms %5.1f us/req | ratio %.3f | others %.1f/%.1f, steal %.1f/%.1f CPUs\n",
        r, A["rps"], A["p99_us"] / 1000, A["cpu_us"], B["rps"], B["p99_us"] / 1000, B["cpu_us"], A["rps"] / B["rps"],
        A["others"], B["others"], A["steal"], B["steal"]
      print A["rps"], B["rps"], A["cpu_us"], B["cpu_us"] >>keep }'
  done
  awk '{ r = $1 / $2; s += r; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r; ac += $3; bc += $4 }
    END { printf "ratio (with rules / without): %.3f mean, %.3f to %.3f over %d rounds; CPU per request %.1f us with, %.1f us without\n",
      s / NR, lo, hi, NR, ac / NR, bc / NR }' "$tmp/rounds"
  # None of the rules applied but the one every request meets.
  hits=$(curl -s http://127.0.0.1:8091/api/faults | grep -o '"hits":[1-9]' | wc -l)
  [ "$hits" = "${HIT:-0}" ] || sbs_fail "$hits rules applied to the catalogue"
  for r in "${readers[@]}"; do kill "$r" 2>/dev/null || true; done
  for p in $with_pid $without_pid; do kill "$p"; wait "$p" 2>/dev/null || true; done
  with_pid=""; without_pid=""
done
