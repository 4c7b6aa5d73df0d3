#!/usr/bin/env bash
# Paced replies, measured against a server of the HTTP layer alone (pace_server, whose
# observer paces each exchange as its target asks), on a free loopback port:
#   1. a 1 MiB reply at 1 MB/s, and a 3,580-byte reply (head and body) at 50 kbit/s:
#      curl's total time, RUNS (5) times each, beside the time the rate implies;
#   2. SLOW (1,000) connections at once, each reading a 100 KiB reply at 10 KB/s, while
#      wrk fetches unpaced 304-byte replies for SECONDS (10): the server's threads and
#      wrk's throughput, beside wrk alone on the same server.
#   bench/pace.sh [build-dir]     (default: build; needs curl, wrk, python3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${RUNS:-5}; slow=${SLOW:-1000}; seconds=${SECONDS_PER_RUN:-10}
server=$build/bench/pace_server
[ -x "$server" ] || { echo "$0: no $server (cmake --build $build --target pace_server)" >&2; exit 2; }
ulimit -n $((slow + 1024))

coproc PACE { exec "$server" 4; }
trap 'exec {PACE[1]}>&-; wait' EXIT
read -r port <&"${PACE[0]}"
pid=$PACE_PID
url=http://127.0.0.1:$port/bytes

# timings URL EXPECTED_SECONDS LABEL: curl's total time over `runs` fetches.
timings() {
  local times
  times=$(for _ in $(seq "$runs"); do curl -s -o /dev/null -w '%{time_total}\n' "$1"; done)
  awk -v want="$2" -v label="$3" '{ s += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { printf "%s: %.3f s mean (%.3f to %.3f) over %d, the rate implies %.3f s: %+.1f%%\n",
          label, s / NR, lo, hi, NR, want, (s / NR - want) / want * 100 }' <<<"$times"
}

echo "== paced replies (curl, $runs runs each)"
head=$(curl -s -o /dev/null -w '%{size_header}' "$url?n=1048576")
timings "$url?n=1048576&rate=1000000" "$(awk -v h="$head" 'BEGIN { print (1048576 + h) / 1000000 }')" \
  "1 MiB (and a $head-byte head) at 1 MB/s"
head=$(curl -s -o /dev/null -w '%{size_header}' "$url?n=3500")
body=$((3580 - head))
timings "$url?n=$body&rate=6250" "$(awk 'BEGIN { print 3580 / 6250 }')" "3,580 bytes at 50 kbit/s"

threads() { awk '/^Threads:/ { print $2 }' "/proc/$pid/status"; }
rps() { wrk -t2 -c64 -d"${seconds}s" --latency "$url?n=304" | awk '/Requests\/sec/ { print $2 }'; }

echo "== $slow paced connections beside unpaced ones"
before=$(threads)
alone=$(rps)
python3 - "$port" "$slow" "$((seconds + 4))" <<'EOF' &
import selectors, socket, sys, time
port, count, limit = (int(a) for a in sys.argv[1:])
sel = selectors.DefaultSelector()
for _ in range(count):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'GET /bytes?n=102400&rate=10000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n')
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ)
got, end = 0, time.time() + limit
while sel.get_map() and time.time() < end:
    for key, _ in sel.select(0.5):
        data = key.fileobj.recv(65536)
        if data:
            got += len(data)
        else:
            sel.unregister(key.fileobj)
            key.fileobj.close()
print(f'  the paced readers took {got / 1e6:.1f} MB in all, {len(sel.get_map())} of {count} still reading at the end')
EOF
reader=$!
sleep 2
during_threads=$(threads)
beside=$(rps)
wait "$reader"
echo "  server threads: $before before, $during_threads with the paced connections open"
awk -v a="$alone" -v b="$beside" 'BEGIN { printf "  unpaced 304-byte replies: %.0f req/s alone, %.0f req/s beside them: %.3f of it\n", a, b, b / a }'
