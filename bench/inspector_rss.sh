#!/usr/bin/env bash
# Resident memory of the gateway with the inspector on while it serves a flood of large
# bodies: REQUESTS (100,000) catalogue requests, each with a BODY_BYTES (64 KiB) body,
# over CONNECTIONS (4) keep-alive connections; the journal keeps the first 64 KiB of
# each. Prints VmRSS STEPS (10) times along the way and the peak (VmHWM), then the journal's
# size as the inspector reports it. Memory should level off once the journal is full
# (its count or its 64 MiB of bodies) and stay flat.
#
#   bench/inspector_rss.sh [gateway binary]    (default: build/tools/local_gateway/local_gateway)
#
# Loopback only, ports 8080 and 8081: run it inside a network namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up; bench/inspector_rss.sh'
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=${1:-$root/build/tools/local_gateway/local_gateway}
requests=${REQUESTS:-100000}
size=${BODY_BYTES:-65536}
connections=${CONNECTIONS:-4}

"$binary" --listen 127.0.0.1:8080 --inspect 127.0.0.1:8081 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for ((i = 0; i < 100; i++)); do
  ss -Htln 'sport = :8081' | grep -q . && break
  sleep 0.05
done

STEPS=${STEPS:-10} python3 - "$pid" "$requests" "$size" "$connections" <<'EOF'
import socket, sys, threading
pid, total, size, conns = (int(a) for a in sys.argv[1:])
def status(field):
    for line in open(f'/proc/{pid}/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1]) / 1024
body = b'x' * size
request = b'POST /v1/services HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n' % size + body
lock = threading.Lock()
done = 0
steps = int(__import__('os').environ.get('STEPS', '10'))
marks = [total * k // steps for k in range(1, steps + 1)]
print(f'{"requests":>9} {"VmRSS MiB":>10}')
print(f'{0:>9} {status("VmRSS"):>10.1f}')
def client(n):
    global done
    s = socket.create_connection(('127.0.0.1', 8080))
    pending = b''
    for _ in range(n):
        s.sendall(request)
        while True:
            head_end = pending.find(b'\r\n\r\n')
            if head_end >= 0:
                head = pending[:head_end].decode()
                length = int(head.lower().split('content-length: ')[1].split('\r\n')[0])
                if len(pending) >= head_end + 4 + length:
                    assert head.startswith('HTTP/1.1 200'), head
                    pending = pending[head_end + 4 + length:]
                    break
            pending += s.recv(65536)
        with lock:
            done += 1
            if marks and done >= marks[0]:
                marks.pop(0)
                print(f'{done:>9} {status("VmRSS"):>10.1f}', flush=True)
threads = [threading.Thread(target=client, args=(total // conns,)) for _ in range(conns)]
for t in threads: t.start()
for t in threads: t.join()
__import__('time').sleep(1)
print(f'one second later: VmRSS {status("VmRSS"):.1f} MiB; peak (VmHWM) {status("VmHWM"):.1f} MiB')
EOF
curl -s 'http://127.0.0.1:8081/api/exchanges?limit=1000' |
  python3 -c 'import json, sys; xs = json.load(sys.stdin); print("journal: %d exchanges kept, seq %d to %d" % (len(xs), xs[0]["seq"], xs[-1]["seq"]))'
