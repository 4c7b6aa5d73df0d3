#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing.
#   scripts/install-deps.sh            build, run and test
#   scripts/install-deps.sh bench      also wrk and nginx, for bench/
#   scripts/install-deps.sh fuzz       also clang and its fuzzing runtime
#   scripts/install-deps.sh openapi    also Node.js, tesseract and the OpenAPI tools
#                                      (npm ci into build/openapi-tools)
# As root it runs apt-get; otherwise it prints the install line and fails.
set -euo pipefail

openapi=
packages=(g++ make cmake pkg-config libboost1.81-dev libpng-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev curl)
for group in "$@"; do
  case "$group" in
    bench) packages+=(wrk nginx-light) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    # A Node.js that came with its own npm counts; Debian's npm would replace it.
    openapi) openapi=1; packages+=(tesseract-ocr iproute2)
             command -v npm >/dev/null || packages+=(nodejs npm) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
openapiTools() { [ -z "$openapi" ] || "$(dirname "$0")/../tools/openapi/install.sh"; }
[ ${#missing[@]} -eq 0 ] && { openapiTools; exit 0; }

if [ "$(id -u)" -eq 0 ]; then
  echo "install-deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "install-deps: missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
openapiTools
