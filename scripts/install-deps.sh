#!/usr/bin/env bash
# Installs the Debian or Ubuntu packages the project needs, when any is missing.
#   scripts/install-deps.sh            build, run and test (what ./run-tests needs)
#   scripts/install-deps.sh server     build and run the server only (what ./run-server needs)
#   scripts/install-deps.sh bench      also wrk and nginx, for bench/
#   scripts/install-deps.sh clang      also clang, for `cmake --preset clang`
#   scripts/install-deps.sh fuzz       also clang and its fuzzing runtime
#   scripts/install-deps.sh openapi    also Node.js, tesseract, jq and the OpenAPI tools
#                                      (npm ci into build/openapi-tools)
#   scripts/install-deps.sh browser    also Node.js, Chromium and the browser driver for
#                                      the inspector page's test (npm ci into
#                                      build/browser-tools; no browser download)
# Every group but `server` includes the test packages, since what it builds configures the
# tests too. As root it runs apt-get; otherwise it prints the install line and fails.
#
# A package is a name, or alternatives `a|b` (the first one apt offers), or one of:
#   @boost      the package with Boost >= 1.81 headers: libboost-dev where the release's
#               default is new enough, otherwise the newest libboost1.NN-dev
#   @clang-rt   the sanitizer and fuzzer runtime of the release's clang
set -euo pipefail
# Ctrl-C stops the script, once the command it interrupted (apt-get, npm) has finished
# its own handling of it, even when that command then exits 0.
trap 'exit 130' INT
trap 'exit 143' TERM

boost_minimum=1.81

# The packages of one group. Add a group here and to the usage lines above; a step that
# must follow the packages goes into after_packages.
group_packages() {
  case "$1" in
    server) echo g++ make cmake 'pkg-config|pkgconf' @boost libdeflate-dev libcli11-dev ;;
    test) echo libgtest-dev libgmock-dev libbenchmark-dev libpng-dev curl jq ;;
    bench) echo wrk 'nginx-light|nginx' tesseract-ocr ;;
    clang) echo clang ;;
    fuzz) echo clang @clang-rt ;;
    # A Node.js that came with its own npm counts; Debian's npm would replace it.
    openapi) echo tesseract-ocr iproute2 jq; command -v npm >/dev/null || echo nodejs npm ;;
    browser) echo chromium; command -v npm >/dev/null || echo nodejs npm ;;
    *) return 1 ;;
  esac
}

after_packages() {
  local group
  for group in "${groups[@]}"; do
    case "$group" in
      openapi) "$(dirname "$0")/../tools/openapi/install.sh" ;;
      browser) "$(dirname "$0")/../tools/browser-test/install.sh" ;;
    esac
  done
}

groups=(server)
[ $# -eq 1 ] && [ "$1" = server ] || groups+=(test)
for group in "$@"; do
  [ "$group" = server ] || [ "$group" = test ] || groups+=("$group")
done
wanted=()
for group in "${groups[@]}"; do
  names=$(group_packages "$group") || { echo "install-deps: unknown group '$group'" >&2; exit 2; }
  read -ra more <<< "$(echo $names)"
  wanted+=("${more[@]}")
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
candidate() { apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }' | grep -v '(none)'; }

# A libboost1.NN-dev package that is installed and new enough.
boost_installed() {
  local p
  for p in $(dpkg-query -W -f='${Package} ${Status}\n' 'libboost1.*-dev' 2>/dev/null |
             awk '/install ok installed/ { print $1 }'); do
    [[ $p =~ ^libboost(1\.[0-9]+)-dev$ ]] && dpkg --compare-versions "${BASH_REMATCH[1]}" ge "$boost_minimum" &&
      return 0
  done
  return 1
}

# The package to install for Boost; when none is new enough, a message naming the minimum
# and the way out.
boost_package() {
  local v best='' best_v='' p
  v=$(candidate libboost-dev) || v=''
  if [ -n "$v" ] && dpkg --compare-versions "$v" ge "$boost_minimum"; then echo libboost-dev; return; fi
  for p in $(apt-cache pkgnames libboost1. 2>/dev/null | grep -E '^libboost1\.[0-9]+-dev$'); do
    v=$(candidate "$p") || continue
    if [ -z "$best_v" ] || dpkg --compare-versions "$v" gt "$best_v"; then best=$p best_v=$v; fi
  done
  if [ -n "$best_v" ] && dpkg --compare-versions "$best_v" ge "$boost_minimum"; then echo "$best"; return; fi
  if [ -z "$best_v" ]; then
    echo "install-deps: apt knows no Boost package here (apt-get update first?); local_gateway needs Boost $boost_minimum or newer." >&2
  else
    echo "install-deps: local_gateway needs Boost $boost_minimum or newer; the newest this system offers is $best ($best_v)." >&2
  fi
  echo "  Use the container instead: docker build -t local-gateway . && docker run --rm -p 8080:8080 local-gateway (README.md, 'The container')." >&2
  return 1
}

# The runtime package that matches the clang apt installs (clang -> clang-NN).
clang_rt_package() {
  local n
  n=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  [ -n "$n" ] || { echo "install-deps: apt offers no clang" >&2; return 1; }
  echo "libclang-rt-$n-dev"
}

# What is missing, in the names apt is to install; fails when a name cannot be resolved.
missing=()
unresolved=()
find_missing() {
  missing=() unresolved=()
  local p alt choice n
  for p in "${wanted[@]}"; do
    case "$p" in
      @boost) boost_installed || unresolved+=("$p") ;;
      @clang-rt)
        if installed clang && n=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1) &&
           installed "libclang-rt-$n-dev"; then :; else unresolved+=("$p"); fi ;;
      *'|'*)
        choice=''
        IFS='|' read -ra alts <<< "$p"
        for alt in "${alts[@]}"; do installed "$alt" && choice=$alt && break; done
        [ -n "$choice" ] || unresolved+=("$p") ;;
      *) installed "$p" || missing+=("$p") ;;
    esac
  done
}

resolve() {
  local p alt choice
  for p in "${unresolved[@]}"; do
    case "$p" in
      @boost) choice=$(boost_package) || exit 1 ;;
      @clang-rt) choice=$(clang_rt_package) || exit 1 ;;
      *)
        choice=''
        IFS='|' read -ra alts <<< "$p"
        for alt in "${alts[@]}"; do candidate "$alt" >/dev/null && choice=$alt && break; done
        [ -n "$choice" ] || choice=${alts[0]} ;;
    esac
    missing+=("$choice")
  done
}

find_missing
[ ${#missing[@]} -eq 0 ] && [ ${#unresolved[@]} -eq 0 ] && { after_packages; exit 0; }

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  resolve
  echo "install-deps: installing ${missing[*]}" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  after_packages
else
  resolve
  echo "install-deps: missing packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
