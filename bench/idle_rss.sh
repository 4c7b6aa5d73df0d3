#!/usr/bin/env bash
# Resident memory of idle keep-alive connections, with the inspector on and off: each of
# CONNECTIONS (3,000) connections sends one catalogue request with a HEADER_BYTES (60 KB)
# header field and a BODY_BYTES (66 KB) body, reads the reply and stays open. Prints the
# server's VmRSS before the connections, once all of them are idle, and its growth per
# connection, for each binary given (the inspector on, then off). JOURNAL=N has the
# inspector's journal keep N exchanges (by default the program's 1,000, whose copies of
# the heads and bodies then count too).
#
#   bench/idle_rss.sh [gateway binary...]    (default: build/tools/local_gateway/local_gateway)
#
# Loopback only, ports 8080 and 8081: run it inside a network namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up; bench/idle_rss.sh'
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 1 ] || set -- "$root/build/tools/local_gateway/local_gateway"
connections=${CONNECTIONS:-3000}
header=${HEADER_BYTES:-60000}
body=${BODY_BYTES:-66000}
ulimit -n $((connections + 256))

for binary in "$@"; do
  for inspect in on off; do
    args=(--listen 127.0.0.1:8080)
    [ "$inspect" = on ] && args+=(--inspect 127.0.0.1:8081 ${JOURNAL:+--journal "$JOURNAL"})
    "$binary" "${args[@]}" 2>/dev/null &
    pid=$!
    for ((i = 0; i < 100; i++)); do
      ss -Htln 'sport = :8080' | grep -q . && break
      sleep 0.05
    done
    echo "$binary, inspector $inspect:"
    python3 - "$pid" "$connections" "$header" "$body" <<'EOF'
import socket, sys, time
pid, count, header, size = (int(a) for a in sys.argv[1:])
def rss():
    for line in open(f'/proc/{pid}/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1]) / 1024
request = (b'POST /v1/services HTTP/1.1\r\nHost: b\r\nX-Pad: ' + b'p' * header +
           b'\r\nContent-Length: %d\r\n\r\n' % size + b'x' * size)
before = rss()
kept = []
for _ in range(count):
    s = socket.create_connection(('127.0.0.1', 8080))
    s.sendall(request)
    pending = b''
    while True:
        end = pending.find(b'\r\n\r\n')
        if end >= 0:
            head = pending[:end].decode()
            length = int(head.lower().split('content-length: ')[1].split('\r\n')[0])
            if len(pending) >= end + 4 + length:
                assert head.startswith('HTTP/1.1 200'), head[:80]
                break
        chunk = s.recv(65536)
        assert chunk, 'closed by the server'
        pending += chunk
    kept.append(s)
time.sleep(1)
idle = rss()
print(f'  VmRSS {before:.1f} MiB before, {idle:.1f} MiB with {count} idle connections: '
      f'{(idle - before) * 1024 / count:.1f} KiB each')
EOF
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
done
