#!/usr/bin/env bash
# Throughput of POST /v1/services, side by side with nginx serving the same 304 bytes
# from a temporary config on another loopback port. The two are measured in turns, a
# few rounds each, and the script prints both and their ratio.
#
# Server and load generator get disjoint halves of the machine's CPUs (taskset), so
# that they do not compete for cores: both servers run one thread or worker per CPU of
# the lower half, wrk runs one thread per CPU of the upper half.
#   bench/catalogue_vs_nginx.sh [rounds] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}; seconds=${2:-10}; connections=${3:-64}
build=${BUILD_DIR:-build-bench}
nginx_port=18080
cpus=$(nproc)
[ "$cpus" -ge 2 ] || { echo "needs at least two CPUs" >&2; exit 1; }
server_cpus="0-$((cpus / 2 - 1))"; server_count=$((cpus / 2))
client_cpus="$((cpus / 2))-$((cpus - 1))"; threads=$((cpus - cpus / 2))

scripts/install-deps.sh bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLG_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target local_gateway >/dev/null

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if port_busy 8080; then echo "port 8080 is in use; stop what listens there first" >&2; exit 1; fi
if port_busy "$nginx_port"; then echo "port $nginx_port is in use" >&2; exit 1; fi

tmp=$(mktemp -d)
gateway_pid=""; nginx_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

taskset -c "$server_cpus" "$build/tools/local_gateway/local_gateway" 2>"$tmp/gateway.log" &
gateway_pid=$!
for _ in $(seq 50); do port_busy 8080 && break; sleep 0.1; done
curl -s -X POST http://127.0.0.1:8080/v1/services >"$tmp/catalogue.json"
[ "$(wc -c <"$tmp/catalogue.json")" -eq 304 ] || { echo "unexpected catalogue" >&2; exit 1; }

# The same bytes from nginx: the body without its final line feed, which the config
# string writes as \n.
body=$(head -c 303 "$tmp/catalogue.json")
cat >"$tmp/nginx.conf" <<CONF
worker_processes $server_count;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /v1/services {
      default_type application/json;
      return 200 '$body\n';
    }
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do port_busy "$nginx_port" && break; sleep 0.1; done
cmp -s "$tmp/catalogue.json" <(curl -s -X POST "http://127.0.0.1:$nginx_port/v1/services") ||
  { echo "nginx does not serve the same bytes" >&2; exit 1; }

rate() {  # url → requests per second
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" -s bench/catalogue.lua "$1" |
    awk '/^Requests\/sec:/ {print $2}'
}

echo "servers on CPUs $server_cpus ($server_count threads or workers each); wrk on CPUs $client_cpus:" \
  "$threads threads, $connections connections, ${seconds}s per run, $rounds rounds"
results=""
for round in $(seq "$rounds"); do
  gw=$(rate http://127.0.0.1:8080/v1/services)
  ng=$(rate "http://127.0.0.1:$nginx_port/v1/services")
  awk -v r="$round" -v g="$gw" -v n="$ng" \
    'BEGIN { printf "round %d: local_gateway %10.0f req/s   nginx %10.0f req/s   ratio %.3f\n", r, g, n, g / n }'
  results="$results $gw $ng"
done
echo "$results" | awk '{ for (i = 1; i <= NF; i += 2) { g += $i; n += $(i + 1) } k = NF / 2
  printf "mean:    local_gateway %10.0f req/s   nginx %10.0f req/s   ratio %.3f\n", g / k, n / k, g / n }'
