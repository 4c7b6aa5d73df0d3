# Sourced by the scripts that measure the gateway side by side with nginx: the CPU
# layouts, starting and stopping both servers, one wrk run with what it cost, and the
# rounds that alternate the two servers and sum them up.
#
# A layout places the servers and wrk on the machine's CPUs:
#   split   the servers on the lower half of the CPUs (one I/O thread or worker per CPU),
#           wrk on the upper half (one thread per CPU), so that they do not compete;
#   shared  everything on all CPUs: one I/O thread or worker per CPU, wrk with
#           SHARED_WRK_THREADS threads (4).
# These machines are shared: each run also reports how many CPUs other processes kept
# busy meanwhile, and how many the hypervisor took from this machine (steal time, which
# slows both servers alike when it comes in bursts). A pair of runs in which either took
# more than OTHERS_MAX CPUs (2) is run again, RETRIES times at most (1); a pair kept all
# the same is marked "*".
#
# The caller runs from the checkout's top folder and calls sbs_prepare first.

nginx_port=${NGINX_PORT:-18080}
hz=$(getconf CLK_TCK)
gateway_pid=""
nginx_pid=""

sbs_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Installs wrk and nginx, builds the server unless GATEWAY names one (BUILD_DIR,
# build-bench by default; JOBS, 6), and sets `gateway_bin` and `tmp`, a private folder
# removed on exit together with both servers.
sbs_prepare() {
  local build=${BUILD_DIR:-build-bench}
  gateway_bin=${GATEWAY:-$build/tools/local_gateway/local_gateway}
  scripts/install-deps.sh bench
  if [ -z "${GATEWAY:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLG_TESTS=OFF >/dev/null
    cmake --build "$build" -j"${JOBS:-6}" --target local_gateway >/dev/null
  fi
  [ -x "$gateway_bin" ] || sbs_fail "no server binary at $gateway_bin"
  tmp=$(mktemp -d)
  trap 'sbs_cleanup; rm -rf "$tmp"' EXIT
}

sbs_port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

sbs_cleanup() {
  sbs_stop_gateway
  sbs_stop_nginx
}

# sbs_layout NAME: sets server_cpus, server_count, client_cpus and wrk_threads.
sbs_layout() {
  local cpus
  cpus=$(nproc)
  case "$1" in
    split)
      [ "$cpus" -ge 2 ] || sbs_fail "the split layout needs at least two CPUs"
      server_cpus="0-$((cpus / 2 - 1))"; server_count=$((cpus / 2))
      client_cpus="$((cpus / 2))-$((cpus - 1))"; wrk_threads=$((cpus - cpus / 2)) ;;
    shared)
      server_cpus="0-$((cpus - 1))"; server_count=$cpus
      client_cpus=$server_cpus; wrk_threads=${SHARED_WRK_THREADS:-4} ;;
    *) sbs_fail "unknown layout '$1' (split or shared)" ;;
  esac
}

# Starts the gateway on the layout's server CPUs and waits until this very process
# listens on 8080 (it logs its start-up line first, and exits at once when it cannot
# bind).
sbs_start_gateway() {
  sbs_port_busy 8080 && sbs_fail "port 8080 is in use; stop what listens there first"
  taskset -c "$server_cpus" "$gateway_bin" 2>"$tmp/gateway.log" &
  gateway_pid=$!
  local i
  for i in $(seq 100); do
    kill -0 "$gateway_pid" 2>/dev/null || sbs_fail "the gateway exited at start-up: $(tail -n 1 "$tmp/gateway.log")"
    ss -Htlnp "sport = :8080" | grep -q "pid=$gateway_pid," && return
    sleep 0.1
  done
  sbs_fail "the gateway did not listen within 10 s"
}

sbs_stop_gateway() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
    gateway_pid=""
  fi
}

# sbs_start_nginx LOCATION: nginx on 127.0.0.1:$nginx_port from a temporary config,
# one worker per server CPU, serving the given location block.
sbs_start_nginx() {
  sbs_port_busy "$nginx_port" && sbs_fail "port $nginx_port is in use"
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
    $1
  }
}
CONF
  taskset -c "$server_cpus" nginx -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx.out" &
  nginx_pid=$!
  local i
  for i in $(seq 100); do
    kill -0 "$nginx_pid" 2>/dev/null || sbs_fail "nginx exited at start-up: $(cat "$tmp/nginx.out")"
    sbs_port_busy "$nginx_port" && return
    sleep 0.1
  done
  sbs_fail "nginx did not listen within 10 s"
}

sbs_stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}

# A reply body as an nginx string in single quotes: the final line feed written \n.
sbs_nginx_text() {
  local text
  text=$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$1")
  printf "'%s\\\\n'" "$text"
}

# CPU time (clock ticks) of the processes given and their children's threads: the
# gateway's threads, or nginx's master and workers.
sbs_ticks() {
  local pids="$*" p
  for p in $*; do pids="$pids $(pgrep -P "$p" || true)"; done
  # shellcheck disable=SC2086
  for p in $pids; do cat /proc/"$p"/task/*/stat 2>/dev/null; done | awk '{ t += $14 + $15 } END { print t + 0 }'
}

# Ticks the whole machine spent in user and system time.
sbs_machine_ticks() { awk '/^cpu / { print $2 + $3 + $4 }' /proc/stat; }

# Ticks the hypervisor took from this machine's CPUs.
sbs_steal_ticks() { awk '/^cpu / { print $9 + 0 }' /proc/stat; }

# sbs_run NAME URL SCRIPT CONNECTIONS SECONDS PID: one wrk run against the server of
# PID. Sets run_result: the wrk script's "lg-result" fields, then the server's CPU
# microseconds per request (cpu_us), the CPUs other processes kept busy (others) and
# the CPUs the hypervisor took (steal).
sbs_run() {
  local name=$1 url=$2 script=$3 connections=$4 seconds=$5 pid=$6
  local s0 m0 t0 s1 m1 t1 wrk_ticks
  s0=$(sbs_ticks "$pid"); m0=$(sbs_machine_ticks); t0=$(sbs_steal_ticks)
  wrk_ticks=$(
    taskset -c "$client_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --timeout 5s \
      -s "$script" "$url" >"$tmp/wrk.out" 2>&1 || true
    awk '{ print $16 + $17 }' /proc/$BASHPID/stat)
  s1=$(sbs_ticks "$pid"); m1=$(sbs_machine_ticks); t1=$(sbs_steal_ticks)
  run_result=$(grep '^lg-result' "$tmp/wrk.out") || sbs_fail "no result from wrk against $name: $(cat "$tmp/wrk.out")"
  run_result=$(awk -v r="$run_result" -v s=$((s1 - s0)) -v m=$((m1 - m0)) -v t=$((t1 - t0)) -v w="$wrk_ticks" \
    -v hz="$hz" -v secs="$seconds" 'BEGIN {
      split(r, f, " "); for (i in f) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
      others = (m - s - w) / hz / secs; if (others < 0) others = 0
      printf "%s cpu_us=%.2f others=%.2f steal=%.2f", r, s / hz * 1e6 / (v["requests"] > 0 ? v["requests"] : 1),
        others, t / hz / secs }')
}

# field NAME: a field of run_result.
sbs_field() { sed -n "s/.*[ ]$1=\\([^ ]*\\).*/\\1/p" <<<"$run_result"; }

# sbs_pair_line ROUND MARK: one round's line from the gateway's run (g) and nginx's (n);
# its figures also go to $tmp/rounds for the summary.
sbs_pair_line() {
  awk -v g="$g" -v n="$n" -v r="$1" -v m="$2" -v l="$(cut -d' ' -f1 /proc/loadavg)" -v keep="$tmp/rounds" 'BEGIN {
    split(g, a, " "); for (i in a) { split(a[i], kv, "="); G[kv[1]] = kv[2] }
    split(n, b, " "); for (i in b) { split(b[i], kv, "="); N[kv[1]] = kv[2] }
    printf "round %d%-1s local_gateway %8.0f req/s p99 %6.2f ms %5.1f us/req | nginx %8.0f req/s p99 %6.2f ms %5.1f us/req | ratio %.3f | others %.1f/%.1f, steal %.1f/%.1f CPUs, load %s\n",
      r, m, G["rps"], G["p99_us"] / 1000, G["cpu_us"], N["rps"], N["p99_us"] / 1000, N["cpu_us"], G["rps"] / N["rps"],
      G["others"], N["others"], G["steal"], N["steal"], l
    print G["rps"], N["rps"], G["p99_us"], N["p99_us"], G["cpu_us"], N["cpu_us"] >>keep }'
}

# sbs_rounds ROUNDS SECONDS CONNECTIONS GATEWAY_URL NGINX_URL SCRIPT CHECK: the two
# servers in turns, the order swapped every round, then the summary: throughput ratio
# (gateway / nginx) as the mean and range of the rounds, and the means of the rest.
# CHECK is a function called with the gateway's run in run_result; it fails the script
# on replies that are wrong.
sbs_rounds() {
  local rounds=$1 seconds=$2 connections=$3 gurl=$4 nurl=$5 script=$6 check=$7
  local round attempt mark g n
  : >"$tmp/rounds"
  for round in $(seq "$rounds"); do
    for attempt in $(seq 0 "${RETRIES:-1}"); do
      if [ $((round % 2)) -eq 1 ]; then
        sbs_run local_gateway "$gurl" "$script" "$connections" "$seconds" "$gateway_pid"; g=$run_result
        sbs_run nginx "$nurl" "$script" "$connections" "$seconds" "$nginx_pid"; n=$run_result
      else
        sbs_run nginx "$nurl" "$script" "$connections" "$seconds" "$nginx_pid"; n=$run_result
        sbs_run local_gateway "$gurl" "$script" "$connections" "$seconds" "$gateway_pid"; g=$run_result
      fi
      run_result=$g
      "$check"
      mark=$(awk -v a="$(sbs_field others)" -v b="$(run_result=$n; sbs_field others)" \
        -v c="$(sbs_field steal)" -v d="$(run_result=$n; sbs_field steal)" -v max="${OTHERS_MAX:-2}" \
        'BEGIN { print (a > max || b > max || c > max || d > max) ? "*" : ":" }')
      [ "$mark" = ":" ] && break
      [ "$attempt" -lt "${RETRIES:-1}" ] &&
        echo "  (round $round again: other processes or the hypervisor took more than ${OTHERS_MAX:-2} CPUs)"
    done
    sbs_pair_line "$round" "$mark"
  done
  awk '{ r = $1 / $2; s += r; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r
         g += $1; n += $2; gp += $3; np += $4; gc += $5; nc += $6 }
    END { k = NR
      printf "mean:    local_gateway %8.0f req/s p99 %6.2f ms %5.1f us/req | nginx %8.0f req/s p99 %6.2f ms %5.1f us/req\n",
        g / k, gp / k / 1000, gc / k, n / k, np / k / 1000, nc / k
      printf "ratio:   %.3f mean, %.3f to %.3f over %d rounds; p99 ratio %.2f\n", s / k, lo, hi, k, gp / np }' "$tmp/rounds"
}
