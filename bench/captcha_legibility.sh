#!/usr/bin/env bash
# How well OCR reads the CAPTCHA pictures: renders COUNT challenges of six random digits
# (bench/captcha_samples), reads each with tesseract and prints the share read exactly.
#
# The pipeline is deliberately plain: the 240 x 80 picture flattened on white, scaled 3x
# with bilinear interpolation (captcha_samples does both, from the PNG bytes a client
# receives), then
#   tesseract LIST stdout --psm 7 -c tessedit_char_whitelist=0123456789
# (one line of text, digits only, tesseract's default LSTM engine). A reading counts
# when, with white space removed, it is exactly the six digits.
#
#   bench/captcha_legibility.sh [build-dir]        (default: <repo>/build)
#
# Settings by environment: COUNT (500), SEED (1; the same seed gives the same digits
# and pictures), JOBS (4 tesseract processes), KEEP (a folder: keep the pictures, the
# readings and the misses there, with dark-background copies for looking at).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build}
count=${COUNT:-500}
seed=${SEED:-1}
jobs=${JOBS:-4}
samples=$build/bench/captcha_samples

fail() {
  echo "captcha_legibility: $*" >&2
  exit 1
}

[ -x "$samples" ] || fail "no $samples; build it first:
  cmake -S $root -B $build -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $build --target captcha_samples"
command -v tesseract >/dev/null || fail "tesseract is not installed; run scripts/install-deps.sh bench"

if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  dir=$(cd "$KEEP" && pwd)
  dark=--dark
else
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  dark=
fi

"$samples" "$dir" "$count" --scale 3 --seed "$seed" $dark

# Split the list into JOBS parts; each tesseract process loads its model once and reads
# its part page by page, the pages' texts separated by form feeds.
awk -v d="$dir" -v j="$jobs" '{ print d "/" $1 "-white.png" > (d "/part" (NR - 1) % j ".txt") }' "$dir/digits.txt"
pids=()
for ((p = 0; p < jobs; p++)); do
  [ -s "$dir/part$p.txt" ] || continue
  OMP_THREAD_LIMIT=1 tesseract "$dir/part$p.txt" stdout --psm 7 -c tessedit_char_whitelist=0123456789 \
    >"$dir/read$p.txt" 2>"$dir/tesseract$p.log" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || fail "tesseract failed; see $dir/tesseract*.log"
done

# Line k of part p is challenge k * JOBS + p; the readings of a part come in its order.
for ((p = 0; p < jobs; p++)); do
  [ -s "$dir/part$p.txt" ] || continue
  awk 'BEGIN { RS = "\f" } { gsub(/[ \t\n]/, ""); print }' "$dir/read$p.txt" |
    awk -v p="$p" -v j="$jobs" '{ print (NR - 1) * j + p, $0 }'
done | sort -n >"$dir/readings.txt"

awk '
  NR == FNR { read[$1] = $2; next }
  { n++; got = read[FNR - 1]; if (got == $2) ok++; else printf "%s %s read as %s\n", $1, $2, (got == "" ? "(nothing)" : got) > miss }
  END { printf "captcha_legibility: %d of %d read exactly (%.1f %%)\n", ok, n, 100 * ok / n }
' miss="$dir/misses.txt" "$dir/readings.txt" "$dir/digits.txt"
if [ -n "${KEEP:-}" ]; then
  echo "captcha_legibility: pictures, readings.txt and misses.txt are in $dir" >&2
fi
