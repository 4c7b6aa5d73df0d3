#!/usr/bin/env bash
# Resident memory of the gateway with the inspector on after a flood of large request
# heads that the JSON writer escapes six-fold: REQUESTS (1000) × `GET /<TARGET_BYTES
# (65,000) '<'>`, or with DOUBLE_SLASH=1 `GET //<…>` (a 301 whose Location repeats the
# path), each on a connection of its own. Prints VmRSS after the requests, then the size
# of GET /api/exchanges?limit=1000 and what it lists, and of all the pages that reading on
# with after= takes, with VmRSS after them and the peak (VmHWM) of the whole run. The
# journal's bound is on everything it keeps, so VmRSS after the requests should stay near
# the bound whatever the heads are made of; a listing's own bound keeps the peak near it
# too.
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
import json
def body_of(reply):
    head, _, body = reply.partition(b'\r\n\r\n')
    if b'transfer-encoding: chunked' not in head.lower():
        return body
    out = bytearray()
    while True:
        line, _, body = body.partition(b'\r\n')
        n = int(line, 16)
        if n == 0:
            return bytes(out)
        out += body[:n]
        body = body[n + 2:]
def listing(after):
    reply = exchange(inspect, b'GET /api/exchanges?limit=1000&after=%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n' % (after, inspect))
    try:
        return len(reply), json.loads(body_of(reply))
    except ValueError:
        return len(reply), None
size, first = listing(0)
print(f'listing: {size / 1e6:.1f} MB, {len(first) if first is not None else "?"} exchanges; VmRSS {status("VmRSS"):.1f} MiB')
pages, total, listed = 1, size, len(first or [])
while first:
    size, first = listing(first[-1]['seq'])
    pages, total, listed = pages + 1, total + size, listed + len(first or [])
print(f'all of it, paging with after=: {pages} listings, {total / 1e6:.1f} MB, {listed} exchanges; VmRSS {status("VmRSS"):.1f} MiB; peak (VmHWM) {status("VmHWM"):.1f} MiB')
PY
