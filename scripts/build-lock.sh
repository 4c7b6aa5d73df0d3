# Sourced by ./run-server and ./run-tests. `lock_builds NAME` takes the clone's build
# lock (build/.lock), so that two runs never build into the same folders at once: a
# test binary relinked by one while the other lists its tests fails with "Text file
# busy". A second run waits for the first and says so. The lock is held until the
# process ends, or until it closes descriptor 9 (`exec 9>&-`), which children inherit.
lock_builds() {
  mkdir -p build
  exec 9<>build/.lock
  if ! flock -n 9; then
    local holder
    holder=$(cat build/.lock 2>/dev/null) || holder=''
    echo "$1: waiting for ${holder:-another run} to finish with build/ in this clone" >&2
    flock 9
  fi
  echo "$1 (pid $$)" >build/.lock
}
