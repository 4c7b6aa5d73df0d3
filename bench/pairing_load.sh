#!/usr/bin/env bash
# Builds the gateway and pairing_load, starts the real gateway binary, runs the load
# against it over loopback and stops it again. Arguments go to pairing_load
# (for example --n 5000 or --window 4).
#
# The gateway always listens on 0.0.0.0:8080, and other benchmark runs on this machine
# may hold that port: the script waits for it to be free (PORT_WAIT seconds, 120 by
# default) and gives up rather than disturb them.
#
#   BUILD_DIR   build tree to use (default: build-pairing-bench beside the sources)
#   CMAKE_ARGS  further arguments for configuring it
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-pairing-bench}
port=8080

configure=(-S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLG_TESTS=OFF)
# shellcheck disable=SC2206
configure+=(${CMAKE_ARGS:-})
buildlog=$(mktemp "${TMPDIR:-/tmp}/pairing_load.build.XXXXXX")
if ! { cmake "${configure[@]}" && cmake --build "$build" -j"$(nproc)" --target local_gateway pairing_load; } \
    >"$buildlog" 2>&1; then
  tail -n 40 "$buildlog" >&2
  rm -f "$buildlog"
  exit 2
fi
rm -f "$buildlog"

port_busy() { ss -Htln "sport = :$port" | grep -q .; }
for ((waited = 0; waited < ${PORT_WAIT:-120}; waited++)); do
  port_busy || break
  ((waited == 0)) && echo "port $port is in use; waiting for it to be free" >&2
  sleep 1
done
if port_busy; then
  echo "port $port is still in use; not starting the gateway" >&2
  exit 3
fi

log=$(mktemp "${TMPDIR:-/tmp}/pairing_load.XXXXXX.log")
"$build/tools/local_gateway/local_gateway" 2>"$log" &
pid=$!
stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
trap stop EXIT

# Serving once its own listener is up; a gateway that lost the port to another run
# ends at once with its fatal line.
for ((i = 0; i < 100; i++)); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the gateway ended at start:" >&2
    cat "$log" >&2
    exit 3
  fi
  ss -Htlnp "sport = :$port" | grep -q "pid=$pid," && break
  sleep 0.1
done
echo "gateway pid $pid on port $port, log $log"

status=0
"$build/bench/pairing_load" --pid "$pid" --port "$port" --log "$log" "$@" || status=$?
stop
trap - EXIT
rm -f "$log"
exit "$status"
