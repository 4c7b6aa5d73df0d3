#!/usr/bin/env bash
# Throughput of plain POST /v1/config requests (each one recorded, found over the limit
# and answered 402 with a fresh challenge), side by side with nginx answering a fixed
# 402 body of the same length: one of the gateway's own replies, served from a
# temporary config on another loopback port. In each CPU layout the two are measured
# in turns, a few rounds, and the script prints both throughputs, their p99 latencies,
# the server CPU time per request, and the ratio's mean and range.
#
# Every reply of the gateway is checked: a 402 whose body starts as a challenge does,
# with a challenge id other than the one before it on the same wrk thread; and the
# gateway's log holds one "captcha ISSUED" line per reply, under ids that all differ.
# One sample reply is decoded in full: its id, its error, and its picture, a 240 x 80
# PNG.
#
# Layouts (see side_by_side.sh): split (servers on the lower half of the CPUs, wrk on
# the upper half) and shared (everything on all CPUs).
#   bench/config_vs_nginx.sh [rounds] [seconds] [connections]
# Settings by environment: LAYOUTS ("split shared"), BUILD_DIR (build-bench), JOBS (6,
# for building), GATEWAY (a server binary to measure instead of building one),
# SHARED_WRK_THREADS, OTHERS_MAX, RETRIES (side_by_side.sh). The gateway
# listens on 8080: run this inside a network namespace of its own, for example
#   unshare -n sh -c 'ip link set lo up; bench/config_vs_nginx.sh'
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}; seconds=${2:-10}; connections=${3:-128}
. bench/side_by_side.sh
sbs_prepare
request='{"service_type":"velmora-free","installation_uuid":"bench"}'

# One reply taken apart: status 402, the keys in their order, a 20-character id, the
# over-the-limit error and hint, and a picture that decodes to a 240 x 80 PNG.
check_sample() {
  local body=$1 status=$2 id image header
  [ "$status" = 402 ] || sbs_fail "the sample reply has status $status"
  id=$(sed -n 's/^{"captcha_id":"\([A-Za-z0-9]\{20\}\)","captcha_image":"[A-Za-z0-9+\/=]*","error":"rate_limit_exceeded","hint":"Enter the digits from the image to continue"}$/\1/p' "$body")
  [ -n "$id" ] || sbs_fail "the sample reply is not an over-the-limit challenge: $(head -c 200 "$body")"
  image=$(sed 's/.*"captcha_image":"\([^"]*\)".*/\1/' "$body")
  base64 -d <<<"$image" >"$tmp/sample.png" || sbs_fail "the sample picture is not base64"
  # The PNG signature, then the IHDR chunk: length 13, "IHDR", width 240, height 80.
  header=$(head -c 24 "$tmp/sample.png" | od -An -tx1 | tr -d ' \n')
  [ "$header" = 89504e470d0a1a0a0000000d49484452000000f000000050 ] ||
    sbs_fail "the sample picture is not a 240 x 80 PNG (header $header)"
  echo "sample reply: $(wc -c <"$body") bytes, id $id, picture $(wc -c <"$tmp/sample.png") bytes of PNG 240 x 80"
}

# How the log stands: challenges issued (with the lines the log dropped, if it had to)
# and ids issued more than once. The log's thread writes a little after the reply.
log_counts() {
  sleep 0.3
  local issued dropped dup
  issued=$(grep -c 'captcha ISSUED' "$tmp/gateway.log" || true)
  dropped=$(sed -n 's/.*log: \([0-9]*\) lines dropped.*/\1/p' "$tmp/gateway.log" | awk '{ t += $1 } END { print t + 0 }')
  dup=$(sed -n 's/.*captcha ISSUED id=\([^ ]*\) .*/\1/p' "$tmp/gateway.log" | sort | uniq -d | wc -l)
  echo "$((issued + dropped)) $dup"
}

# Every reply of the gateway's run a fresh challenge; the log one line per reply.
replies_counted=0
config_ok() {
  local requests counts
  requests=$(sbs_field requests)
  [ "$(sbs_field status_over_399)" = "$requests" ] || sbs_fail "config replies other than 402: $run_result"
  [ "$(sbs_field bad)" = 0 ] || sbs_fail "config replies that are not a challenge: $run_result"
  [ "$(sbs_field repeats)" = 0 ] || sbs_fail "config replies that repeat the challenge before them: $run_result"
  [ "$(sbs_field socket_errors)" = 0 ] || echo "  (socket errors: $run_result)"
  replies_counted=$((replies_counted + requests))
  read -r counts dup <<<"$(log_counts)"
  # Replies in flight when wrk stopped were issued but not counted: at most one per
  # connection and run.
  [ "$counts" -ge "$replies_counted" ] && [ "$counts" -le $((replies_counted + runs_so_far * connections + 1)) ] ||
    sbs_fail "$counts challenges logged for $replies_counted replies"
  [ "$dup" = 0 ] || sbs_fail "$dup challenge ids were issued twice"
}

for layout in ${LAYOUTS:-split shared}; do
  sbs_layout "$layout"
  sbs_start_gateway
  replies_counted=0
  code=$(curl -s -o "$tmp/sample.json" -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    -d "$request" http://127.0.0.1:8080/v1/config)
  check_sample "$tmp/sample.json" "$code"
  replies_counted=1
  sbs_start_nginx "location = /v1/config { default_type application/json; return 402 $(sbs_nginx_text "$tmp/sample.json"); }"
  cmp -s "$tmp/sample.json" <(curl -s -X POST -d "$request" "http://127.0.0.1:$nginx_port/v1/config") ||
    sbs_fail "nginx does not serve the sample's bytes"

  echo "== $layout: servers on CPUs $server_cpus ($server_count I/O threads or workers each), wrk on CPUs" \
    "$client_cpus with $wrk_threads threads; $connections connections, ${seconds}s per run, $rounds rounds"
  runs_so_far=0
  count_run() { runs_so_far=$((runs_so_far + 1)); config_ok; }
  sbs_rounds "$rounds" "$seconds" "$connections" http://127.0.0.1:8080/v1/config \
    "http://127.0.0.1:$nginx_port/v1/config" bench/config_checked.lua count_run
  echo "checked: $replies_counted replies, each a fresh challenge; resident memory $(awk '/^VmRSS:/ { print $2 }' \
    "/proc/$gateway_pid/status") kB"
  sbs_stop_gateway
  sbs_stop_nginx
done
