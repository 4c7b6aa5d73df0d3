#!/usr/bin/env bash
# Resident memory of the gateway with the inspector on after a flood of large request
# heads that the JSON writer escapes six-fold: REQUESTS (1000) × `GET /<TARGET_BYTES
# (65,000) '<'>`, or with DOUBLE_SLASH=1 `GET //<…>` (a 301 whose Location repeats the
# path), each on a connection of its own. Prints VmRSS after the requests, then the size
# of GET /api/exchanges?limit=1000, VmRSS after it and the peak (VmHWM), and the journal's
# count. The journal's bound is on everything it keeps, so VmRSS after the requests
# should stay near the bound whatever the heads are made of.
#
#   bench/journal_heads_rss.sh [gateway binary]   (default: build/tools/local_gateway/local_gateway)
# Loopback only, on ports the kernel picks.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=${1:-$root/build/tools/local_gateway/local_gateway}
log=$(mktemp)
"$binary" --listen 127.0.0.1:0 --inspect 127.0.0.1:0 2>"$log" &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -f "$log"' EXIT
for ((i = 0; i < 100; i++)); do
  grep -q 'inspector listening' "$log" && break
  sleep 0.05
done
main=$(sed -n 's/.*listening on tcp4 127.0.0.1:\([0-9]*\).*/\1/p' "$log" | head -1)
inspect=$(sed -n 's|.*inspector listening on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$log" | head -1)

python3 - "$pid" "$main" "$inspect" <<'PY'
import os, socket, sys, time
pid, main, inspect = (int(a) for a in sys.argv[1:])
total = int(os.environ.get('REQUESTS', '1000'))
size = int(os.environ.get('TARGET_BYTES', '65000'))
prefix = '//' if os.environ.get('DOUBLE_SLASH') == '1' else '/'
def status(field):
    for line in open(f'/proc/{pid}/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1]) / 1024
def exchange(port, request):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(request)
    got = bytearray()
    while True:
        piece = s.recv(1 << 20)
        if not piece: break
        got += piece
    s.close()
    return bytes(got)
request = ('GET ' + prefix + '<' * size + ' HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n').encode()
print(f'before: VmRSS {status("VmRSS"):.1f} MiB')
statuses = {}
for _ in range(total):
    reply = exchange(main, request)
    code = reply[9:12].decode()
    statuses[code] = statuses.get(code, 0) + 1
time.sleep(0.5)
print(f'after {total} requests ({statuses}): VmRSS {status("VmRSS"):.1f} MiB')
reply = exchange(inspect, b'GET /api/exchanges?limit=1000 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n' % inspect)
body = reply[reply.find(b'\r\n\r\n') + 4:]
import json
try:
    count = len(json.loads(body))
except ValueError:
    count = '?'
print(f'listing: {len(reply) / 1e6:.1f} MB, {count} exchanges; VmRSS {status("VmRSS"):.1f} MiB; peak (VmHWM) {status("VmHWM"):.1f} MiB')
PY
