#!/usr/bin/env bash
# Peak resident memory of the real gateway while it serves one costly JSON body: for
# each shape of body (about BODY_BYTES bytes, 1 MiB by default), starts the gateway,
# resets its peak (/proc/PID/clear_refs, which needs root or the same user), posts the
# body to /v1/config over loopback, and prints the new peak above the resident size
# before, with the reply's status.
#
#   bench/json_body_rss.sh [gateway binary]    (default: build/tools/local_gateway/local_gateway)
#
# The gateway listens on 8080: run it inside a network namespace of its own, e.g.
#   unshare -n sh -c 'ip link set lo up; bench/json_body_rss.sh'
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
binary=${1:-$root/build/tools/local_gateway/local_gateway}
size=${BODY_BYTES:-1048576}

status_kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }

printf '%-28s %9s %7s %14s %9s\n' body bytes status "peak above" multiple
for shape in zeros empty-arrays deep-arrays deep-objects short-keys text; do
  "$binary" 2>/dev/null &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    ss -Htln 'sport = :8080' | grep -q . && break
    sleep 0.05
  done
  echo 5 >"/proc/$pid/clear_refs"
  before=$(status_kb "$pid" VmRSS)
  result=$(python3 - "$shape" "$size" <<'EOF'
import socket, sys
shape, size = sys.argv[1], int(sys.argv[2])
head = '{"service_type":"velmora-free","installation_uuid":"rss","pad":'
def fill(start, unit, end):
    n = (size - len(head) - len(start) - len(end) - 1) // len(unit)
    return head + start + unit * n + end + '}'
def chains(open_, leaf, close):
    depth = 9990
    chain = open_ * depth + leaf + close * depth
    n = max(1, (size - len(head) - 3) // (len(chain) + 1))
    return head + '[' + ','.join([chain] * n) + ']}'
def short_keys():
    parts, total, i = [], len(head) + 3, 0
    while True:
        member = '"%x":0' % i
        if total + len(member) + 1 > size:
            return head + '{' + ','.join(parts) + '}}'
        parts.append(member)
        total += len(member) + 1
        i += 1
body = {
    'zeros': lambda: fill('[0', ',0', ']'),
    'empty-arrays': lambda: fill('[[]', ',[]', ']'),
    'deep-arrays': lambda: chains('[', '0', ']'),
    'deep-objects': lambda: chains('{"":', '0', '}'),
    'short-keys': lambda: short_keys(),
    'text': lambda: fill('"', 'x', '"'),
}[shape]().encode()
s = socket.create_connection(('127.0.0.1', 8080))
s.sendall(b'POST /v1/config HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
reply = s.recv(64).split(b' ')[1].decode()
print(len(body), reply)
EOF
)
  peak=$(status_kb "$pid" VmHWM)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  read -r bytes status <<<"$result"
  awk -v s="$shape" -v b="$bytes" -v st="$status" -v kb=$((peak - before)) \
    'BEGIN { printf "%-28s %9d %7s %10.1f MiB %8.1fx\n", s, b, st, kb / 1024, kb * 1024 / b }'
done
