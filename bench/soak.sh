#!/usr/bin/env bash
# A bounded mixed-traffic soak of the real server binary: starts it, runs soak_load
# against it on 127.0.0.1:8080 for the given minutes, and reports the counts per kind,
# every error, and the server's memory (VmRSS and VmHWM of /proc/PID/status) at the
# start and at the end. Sanitizer reports in the server's standard error count as
# errors, and so does a server that is gone at the end.
#
#   bench/soak.sh MINUTES [BUILD_DIR] [soak_load arguments...]
#
# MINUTES may be a fraction (0.5). BUILD_DIR holds the server binary (default
# <repo>/build); a ThreadSanitizer build (-DLG_SANITIZE=thread, such as build-tsan)
# serves as well as a plain one. The load tool is always built plain, in TOOL_BUILD
# (default <repo>/build), so that it does not slow down with the server.
#
# Settings by environment: CONNECTIONS (48), RATE (800 scenarios/s), MAX_WAITING (64
# replaced registrations waiting at once), SEED, JOBS (6, for building the tool),
# KEEP_LOG (1: keep the server's log even when the run is clean). Everything talks to
# loopback only and every run is bounded in connections, rate and time. The server
# always listens on 8080: run this inside a network namespace of its own, for example
#   unshare -n sh -c 'ip link set lo up; bench/soak.sh 10'
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
[ $# -ge 1 ] || { sed -n '2,20p' "$0" >&2; exit 2; }
minutes=$1
shift
build=$root/build
if [ $# -ge 1 ] && [ "${1#-}" = "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
fi
tool_build=${TOOL_BUILD:-$root/build}
port=8080
bin=$build/tools/local_gateway/local_gateway

fail() {
  echo "soak: $*" >&2
  exit 2
}

seconds=$(awk -v m="$minutes" 'BEGIN { if (m + 0 <= 0) exit 1; printf "%.0f", m * 60 }') ||
  fail "MINUTES must be a positive number, not '$minutes'"
[ -x "$bin" ] || fail "no server binary at $bin; build it first, for example:
  cmake -S $root -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build --target local_gateway"
command -v ss >/dev/null || fail "ss is not installed (iproute2)"

# The load tool, built plain.
if [ ! -f "$tool_build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$tool_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
    fail "cannot configure $tool_build"
fi
grep -q '^LG_SANITIZE:STRING=none' "$tool_build/CMakeCache.txt" ||
  fail "$tool_build is a sanitizer build; give a plain one in TOOL_BUILD"
buildlog=$(mktemp "${TMPDIR:-/tmp}/soak.build.XXXXXX")
if ! cmake --build "$tool_build" -j"${JOBS:-6}" --target soak_load >"$buildlog" 2>&1; then
  tail -n 40 "$buildlog" >&2
  rm -f "$buildlog"
  fail "cannot build soak_load"
fi
rm -f "$buildlog"
tool=$tool_build/bench/soak_load

port_busy() { ss -Htln "sport = :$port" | grep -q .; }
if port_busy; then
  echo "soak: port $port is in use by another process; nothing was started (run inside unshare -n)" >&2
  exit 3
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
log=$tmp/server.log
pid=""
stop_server() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
}
trap 'stop_server' EXIT

"$bin" 2>"$log" &
pid=$!
for ((i = 0; i < 300; i++)); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "soak: the server ended at start:" >&2
    cat "$log" >&2
    exit 3
  fi
  ss -Htlnp "sport = :$port" | grep -q "pid=$pid," && break
  sleep 0.1
done
ss -Htlnp "sport = :$port" | grep -q "pid=$pid," || fail "the server did not listen on $port within 30 s"

memory() { awk '/^VmRSS:/ { r = $2 } /^VmHWM:/ { h = $2 } END { printf "VmRSS %d kB, VmHWM %d kB", r, h }' "/proc/$pid/status"; }
# What sanitizers write: the first line of each report.
sanitizer_reports() {
  grep -cE '^(==[0-9]+==)?(WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer)|runtime error:' \
    "$log" || true
}

kind="plain"
grep -qE '^LG_SANITIZE:STRING=(thread|address)' "$build/CMakeCache.txt" 2>/dev/null &&
  kind=$(sed -n 's/^LG_SANITIZE:STRING=//p' "$build/CMakeCache.txt")
echo "server: $bin ($kind build), pid $pid; commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "server memory at start: $(memory)"

status=0
"$tool" --seconds "$seconds" --log "$log" --pid "$pid" --port "$port" \
  --connections "${CONNECTIONS:-48}" --rate "${RATE:-800}" --max-waiting "${MAX_WAITING:-64}" \
  ${SEED:+--seed "$SEED"} "$@" || status=$?

alive=1
kill -0 "$pid" 2>/dev/null || alive=0
if [ "$alive" = 1 ]; then
  echo "server memory at end:   $(memory)"
else
  echo "soak: the server is gone" >&2
fi
stop_server
trap - EXIT
reports=$(sanitizer_reports)
echo "sanitizer reports in the server's standard error: $reports"
[ "$reports" = 0 ] || grep -E -A 12 '^(==[0-9]+==)?(WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer)|runtime error:' \
  "$log" | head -n 80
if [ "$status" != 0 ] || [ "$reports" != 0 ] || [ "$alive" = 0 ]; then
  echo "soak: FAILED (load tool status $status, $reports sanitizer reports, server alive: $alive); the server's log: $log"
  exit 1
fi
echo "soak: clean"
if [ "${KEEP_LOG:-0}" = 1 ]; then
  echo "the server's log: $log"
else
  rm -rf "$tmp"
fi
