#!/usr/bin/env bash
# The main port's network condition, measured on the real server on free loopback ports:
#   1. with each of PRESETS in force, the catalogue (POST /v1/services) fetched RUNS (5)
#      times by curl: its first byte and its last beside what the preset's latency and
#      rate imply (a preset with jitter: its middle), and a config request with a
#      20,000-byte body beside what its up rate implies;
#   2. SLOW (1,000) connections at once on a second gateway, each fetching the catalogue
#      again and again through a condition of 100 B/s down and 1 s of latency, while wrk
#      fetches the catalogue from a first gateway with no condition and no inspector for
#      SECONDS (10): the second's threads and memory, and wrk's throughput beside the slow
#      connections against alone, in ROUNDS (3) alternating pairs.
#   bench/network.sh [build-dir]     (default: build; needs curl, jq, wrk, python3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}; slow=${SLOW:-1000}; seconds=${SECONDS_PER_RUN:-10}; rounds=${ROUNDS:-3}
presets=${PRESETS:-slow-3g fast-3g 3g edge lte very-bad-network emulator-gsm emulator-umts}
gateway=$build/tools/local_gateway/local_gateway
[ -x "$gateway" ] || { echo "$0: no $gateway (cmake --build $build --target local_gateway)" >&2; exit 2; }
ulimit -n $((slow + 1024))
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null; rm -rf "$tmp"' EXIT

# start NAME ARGS...: a gateway on free loopback ports; sets NAME_main, NAME_inspector, NAME_pid.
start() {
  local name=$1; shift
  "$gateway" --listen 127.0.0.1:0 "$@" 2>"$tmp/$name.log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q 'plaintext mock listening' "$tmp/$name.log" &&
      { [[ " $* " != *" --inspect "* ]] || grep -q 'inspector listening' "$tmp/$name.log"; } && break
    sleep 0.05
  done
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_main" %s "$(grep -o 'tcp4 127.0.0.1:[0-9]*' "$tmp/$name.log" | cut -d' ' -f2)"
  printf -v "${name}_inspector" %s "$(grep -o 'http://127.0.0.1:[0-9]*' "$tmp/$name.log" | head -1)"
}

echo "== the catalogue through each preset (curl, $runs runs each; the preset's figures imply the times in brackets)"
start one --inspect 0 --threads 4
for preset in $presets; do
  condition=$(curl -s -X PUT "$one_inspector/api/network" -d "{\"preset\":\"$preset\"}")
  read -r down up latency jitter share <<<"$(jq -r '[.down, .up, .latency_ms, .jitter_ms, .reset_share] | @tsv' <<<"$condition")"
  times=$(for _ in $(seq "$runs"); do
    curl -s -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_header} %{size_download}\n' \
      -X POST "http://$one_main/v1/services" >"$tmp/curl.out" && cat "$tmp/curl.out" || echo "reset"
  done)
  awk -v preset="$preset" -v down="$down" -v latency="$latency" -v jitter="$jitter" -v share="$share" '
    $1 == "reset" { resets++; next }
    { n++; first += $1; last += $2; bytes = $3 + $4; if (n == 1 || $2 < lo) lo = $2; if ($2 > hi) hi = $2 }
    END {
      piece = down / 10; if (piece < 1) piece = 1; if (piece > 65536) piece = 65536; if (piece > bytes) piece = bytes
      printf "%-17s first byte %.3f s (%.3f), last %.3f s (%.3f; %.3f to %.3f) of %d bytes", preset,
        first / n, latency / 1000 + piece / down, last / n, latency / 1000 + bytes / down, lo, hi, bytes
      if (jitter > 0) printf ", latency %d ± %d ms", latency, jitter
      if (share > 0) printf ", %d of %d reset (share %s)", resets, n + resets, share
      printf "\n" }' <<<"$times"
done
body=$(python3 -c 'print("{\"service_type\":\"velmora-free\",\"installation_uuid\":\"bench\",\"pad\":\"" + "p" * 19932 + "\"}", end="")')
printf %s "$body" >"$tmp/body.json"
for preset in 3g edge; do
  condition=$(curl -s -X PUT "$one_inspector/api/network" -d "{\"preset\":\"$preset\"}")
  read -r down up latency <<<"$(jq -r '[.down, .up, .latency_ms] | @tsv' <<<"$condition")"
  read -r total reply <<<"$(curl -s -o /dev/null -w '%{time_total} %{size_header} %{size_download}' \
    --data-binary @"$tmp/body.json" "http://$one_main/v1/config" | awk '{ print $1, $2 + $3 }')"
  # The latency; then the body but for the 512 bytes read with the head and the first
  # paced read's tenth of a second; then the 402's reply at the down rate.
  awk -v p="$preset" -v t="$total" -v up="$up" -v down="$down" -v l="$latency" -v n="${#body}" -v r="$reply" 'BEGIN {
    printf "%-17s a %d-byte config body, a %d-byte reply: %.3f s (%.3f)\n", p, n, r, t,
      l / 1000 + (n - 512 - up / 10) / up + r / down }'
done
curl -s -o /dev/null -X DELETE "$one_inspector/api/network"

echo "== $slow slow connections on a second gateway beside unthrottled ones on a first"
start plain --threads 4
start slowed --inspect 0 --threads 4
curl -s -o /dev/null -X PUT "$slowed_inspector/api/network" -d '{"down":100,"latency_ms":1000}'
status() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
rps() {
  wrk -t2 -c64 -d"${seconds}s" -s bench/catalogue.lua "http://$plain_main/v1/services" | awk '/^lg-result/ {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "rps") print kv[2] } }'
}
threads_before=$(status "$slowed_pid" Threads); rss_before=$(status "$slowed_pid" VmRSS)
alone=(); beside=()
for round in $(seq "$rounds"); do
  alone+=("$(rps)")
  python3 - "${slowed_main#*:}" "$slow" "$((seconds + 6))" >"$tmp/slow.out" <<'EOF' &
import selectors, socket, sys, time
port, count, limit = (int(a) for a in sys.argv[1:])
request = b'POST /v1/services HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n'
sel = selectors.DefaultSelector()
pending = {}
for _ in range(count):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(request)
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
    pending[s] = b''
replies, got, end = 0, 0, time.time() + limit
while time.time() < end:
    for key, _ in sel.select(0.5):
        s = key.fileobj
        data = s.recv(65536)
        if not data:
            sel.unregister(s)
            continue
        got += len(data)
        pending[s] += data
        head, sep, rest = pending[s].partition(b'\r\n\r\n')
        if sep:
            length = int([l for l in head.split(b'\r\n') if l.lower().startswith(b'content-length:')][0].split(b':')[1])
            if len(rest) >= length:
                replies += 1
                pending[s] = rest[length:]
                s.sendall(request)
print(f'{replies} {got} {len(sel.get_map())}')
EOF
  reader=$!
  sleep 3
  threads_during=$(status "$slowed_pid" Threads); rss_during=$(status "$slowed_pid" VmRSS)
  cpu_before=$(awk '{ print $14 + $15 }' "/proc/$slowed_pid/stat")
  beside+=("$(rps)")
  cpu_after=$(awk '{ print $14 + $15 }' "/proc/$slowed_pid/stat")
  wait "$reader"
  read -r replies got open <"$tmp/slow.out"
  echo "  round $round: unthrottled ${alone[-1]} req/s alone, ${beside[-1]} beside the slow ones;" \
    "the slow ones: $replies replies, $((got / 1000)) kB in all, $open of $slow connections open at the end;" \
    "the second gateway: $threads_during threads (before: $threads_before), VmRSS $rss_during kB (before: $rss_before kB)," \
    "$(awk -v a="$cpu_before" -v b="$cpu_after" -v s="$seconds" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f%%", (b - a) / hz / s * 100 }') of a CPU"
done
printf '%s\n' "${alone[@]}" >"$tmp/alone"; printf '%s\n' "${beside[@]}" >"$tmp/beside"
paste "$tmp/alone" "$tmp/beside" | awk '{ r = $2 / $1; s += r; if (NR == 1 || r < lo) lo = r; if (r > hi) hi = r }
  END { printf "  unthrottled beside the slow connections: %.3f of alone (mean of %d rounds; %.3f to %.3f)\n", s / NR, NR, lo, hi }'
