#!/usr/bin/env bash
# Throttle rules measured through the gateway, on free loopback ports: curl's total time,
# RUNS (5) times each, beside the time the rate implies for every byte that goes at it:
#   1. the 3,580-byte 402 of /v1/config (and its head) at 50 kbit/s (6,250 B/s);
#   2. a 1 MiB config body read at 1 MB/s ("request": true), its 402 paced alike.
# (The gateway sends no reply of 1 MiB; bench/pace.sh paces one on the HTTP layer alone.)
#   bench/fault_pace.sh [build-dir]     (default: build; needs curl)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}
binary=$build/tools/local_gateway/local_gateway
[ -x "$binary" ] || { echo "$0: no $binary" >&2; exit 2; }
tmp=$(mktemp -d)
"$binary" --listen 127.0.0.1:0 --inspect 127.0.0.1:0 2>"$tmp/log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do
  main=$(sed -n 's/.*plaintext mock listening on tcp4 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$tmp/log")
  inspector=$(sed -n 's|.*inspector listening on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$tmp/log")
  [ -n "$main" ] && [ -n "$inspector" ] && break
  sleep 0.1
done
[ -n "$inspector" ] || { echo "$0: the gateway did not start: $(cat "$tmp/log")" >&2; exit 1; }

# rule JSON: files it, replacing every other.
rule() {
  curl -s -o /dev/null -X DELETE "http://127.0.0.1:$inspector/api/faults"
  curl -sf -o /dev/null "http://127.0.0.1:$inspector/api/faults" -d "$1"
}
# timings RATE UPLOAD LABEL CURL_ARGS...: curl's total time over `runs` requests, and the
# time the reply's bytes (head and body), with the request's body when UPLOAD is 1, take
# at RATE.
timings() {
  local rate=$1 upload=$2 label=$3; shift 3
  local out
  out=$(for _ in $(seq "$runs"); do
    curl -s -o /dev/null -w '%{time_total} %{size_upload} %{size_header} %{size_download}\n' "$@"
  done)
  awk -v rate="$rate" -v up="$upload" -v label="$label" '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1; bytes = up * $2 + $3 + $4 }
    END { want = bytes / rate
          printf "%s: %.3f s mean (%.3f to %.3f) over %d; %d bytes at %d B/s take %.3f s: %+.1f%%\n",
                 label, s / NR, lo, hi, NR, bytes, rate, want, (s / NR - want) / want * 100 }' <<<"$out"
}

config='{"service_type":"velmora-free","installation_uuid":"pace"}'
rule '{"path":"/v1/config","action":"throttle","rate":6250}'
timings 6250 0 "the 402 of /v1/config at 50 kbit/s" "http://127.0.0.1:$main/v1/config" -d "$config"

# A JSON object of exactly 1 MiB: the config's members, padded by one more.
pad=$((1048576 - ${#config} - 7))
head -c "$pad" /dev/zero | tr '\0' a | { printf '%s' "${config%\}},\"p\":\""; cat; printf '"}'; } >"$tmp/body"
[ "$(stat -c %s "$tmp/body")" = 1048576 ] || { echo "$0: the body is not 1 MiB" >&2; exit 1; }
rule '{"path":"/v1/config","action":"throttle","rate":1000000,"request":true}'
timings 1000000 1 "a 1 MiB body read at 1 MB/s, its 402 sent alike" "http://127.0.0.1:$main/v1/config" \
  -H 'Expect:' --data-binary "@$tmp/body"
