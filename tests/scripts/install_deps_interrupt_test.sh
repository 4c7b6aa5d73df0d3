#!/usr/bin/env bash
# Ctrl-C during scripts/install-deps.sh ends it with status 130 even when the command it
# interrupted handles SIGINT itself and exits 0, as apt-get may: nothing after it runs.
#   install_deps_interrupt_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Stand-ins on PATH: nothing is installed, we are root, and apt-get takes its time and
# handles SIGINT by exiting 0. Each apt-get call is noted.
mkdir "$work/bin"
cat >"$work/bin/apt-get" <<STUB
#!/usr/bin/env bash
sleep 20 &
trap 'kill \$!; exit 0' INT
echo "apt-get \$*" >>"$work/calls"
wait
STUB
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
chmod +x "$work/bin/"*

set -m  # the script runs in a process group of its own, as from a terminal
PATH="$work/bin:$PATH" "$source_dir/scripts/install-deps.sh" server 2>"$work/stderr" &
pid=$!
for _ in $(seq 100); do [ -s "$work/calls" ] && break; sleep 0.05; done
kill -INT -- "-$pid"
status=0
wait "$pid" || status=$?

fail=0
[ "$status" -eq 130 ] || { echo "FAILED: exit status $status, not 130"; fail=1; }
if grep -q "install" "$work/calls"; then
  echo "FAILED: it went on after Ctrl-C:"; cat "$work/calls" "$work/stderr"; fail=1
fi
[ "$fail" -eq 0 ] && echo "ok: Ctrl-C during apt-get update ends install-deps with 130, nothing installed"
exit "$fail"
