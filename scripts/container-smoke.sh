#!/usr/bin/env bash
# Builds the container image, starts one container and checks it through its published
# port: the root banner, the catalogue's bytes, one config 402 whose CAPTCHA is a PNG of
# 240x80 that decodes, one pairing, and a prompt end on SIGTERM; then removes it. A
# second container runs as the README shows it with the inspector on (--inspect
# 0.0.0.0:8081, published on the host's loopback at ${SMOKE_INSPECT_PORT:-18081}): a
# challenge answered with the digits the inspector gives, and a foreign Host refused.
#   scripts/container-smoke.sh
# Uses podman, or docker when there is no podman (CONTAINER=docker to choose). The
# container's port 8080 is published on 127.0.0.1:${SMOKE_PORT:-18080} only, so a server
# already on the host's port 8080 does not matter. Needs curl and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
engine=${CONTAINER:-$(command -v podman || command -v docker || true)}
[ -n "$engine" ] || { echo "container-smoke: neither podman nor docker is installed" >&2; exit 2; }
port=${SMOKE_PORT:-18080}
image=local-gateway
name=local-gateway-smoke-$$
base=http://127.0.0.1:$port

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok    $1"; else echo "FAIL  $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}

echo "== building $image with $engine"
"$engine" build --network=host -q -t "$image" . >/dev/null
echo "image size: $("$engine" image inspect --format '{{.Size}}' "$image" | awk '{ printf "%.1f MB", $1 / 1e6 }')"

cleanup() { "$engine" rm -f "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT
"$engine" run -d --name "$name" -p "127.0.0.1:$port:8080" "$image" >/dev/null
for _ in $(seq 100); do curl -s -o /dev/null "$base/" && break; sleep 0.1; done

echo "== through 127.0.0.1:$port"
banner=$(curl -s -w '%{http_code}' "$base/")
check "GET / banner" "$(printf 'local_gateway plaintext mock\nPOST /api/v1/generate_qr, /api/v1/scan_qr, /v1/services, /v1/config\n200')" "$banner"

catalogue='{"services":[{"available_countries":[],"is_available":true,"service_description":{"card_description":"Local plaintext mock","description":"For CAPTCHA UI test only","service_name":"Velmora Free (mock)"},"service_info":{},"service_protocol":"zrp","service_type":"velmora-free"}],"user_country_code":"ZZ"}'
got=$(curl -s -X POST "$base/v1/services" | od -An -tx1 | tr -d ' \n')
check "POST /v1/services bytes" "$(printf '%s\n' "$catalogue" | od -An -tx1 | tr -d ' \n')" "$got"

reply=$(curl -s -w '\n%{http_code}' -X POST "$base/v1/config" -d '{"service_type":"velmora-free","installation_uuid":"smoke"}')
check "POST /v1/config status" 402 "${reply##*$'\n'}"
picture=$(printf '%s' "${reply%$'\n'*}" | python3 -c '
import base64, json, struct, sys, zlib
reply = json.load(sys.stdin)
png = base64.b64decode(reply["captcha_image"], validate=True)
assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
at, data, head = 8, b"", None
while at < len(png):
    (length,) = struct.unpack(">I", png[at:at + 4])
    kind, body = png[at + 4:at + 8], png[at + 8:at + 8 + length]
    assert zlib.crc32(kind + body) == struct.unpack(">I", png[at + 8 + length:at + 12 + length])[0], "bad CRC"
    if kind == b"IHDR": head = struct.unpack(">IIBBBBB", body)
    if kind == b"IDAT": data += body
    at += 12 + length
width, height, depth, colour = head[:4]
channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
rows = zlib.decompress(data)
assert len(rows) == height * (1 + (width * depth * channels + 7) // 8), "pixel data of the wrong size"
ident, error = reply["captcha_id"], reply["error"]
print(f"{width}x{height} {len(ident)}-character id {error}")
')
check "POST /v1/config CAPTCHA picture" "240x80 20-character id rate_limit_exceeded" "$picture"

curl -s -w '\n%{http_code}' -X POST "$base/api/v1/generate_qr" \
     -d '{"qr_uuid":"smoke-qr","installation_uuid":"tv","app_version":"1.0","os_version":"14"}' > "/tmp/$name.qr" &
waiter=$!
scanned=''
for _ in $(seq 50); do
  sleep 0.1
  scanned=$(curl -s -w ' %{http_code}' -X POST "$base/api/v1/scan_qr" \
    -d '{"qr_uuid":"smoke-qr","config":"vpn://smoke","service_info":{"name":"x"},"supported_protocols":["zrp"],"auth_data":{"api_key":"any"},"installation_uuid":"phone","app_version":"1.0","os_version":"17"}')
  [ "$scanned" = "$(printf '{"message":"OK"}\n 200')" ] && break
done
check "POST /api/v1/scan_qr" "$(printf '{"message":"OK"}\n 200')" "$scanned"
wait "$waiter" || true
check "POST /api/v1/generate_qr after the scan" \
      "$(printf '{"config":"vpn://smoke","service_info":{"name":"x"},"supported_protocols":["zrp"]}\n\n200')" "$(cat "/tmp/$name.qr")"
rm -f "/tmp/$name.qr"

echo "== the log and the stop"
log=$("$engine" logs "$name" 2>&1)
printf '%s\n' "$log" | sed 's/^/  log: /'
check "start-up line on standard error" 1 "$(printf '%s\n' "$log" | grep -c 'plaintext mock listening on tcp4 0.0.0.0:8080')"
started=$(date +%s.%N)
"$engine" stop -t 10 "$name" >/dev/null
seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
status=$("$engine" inspect --format '{{.State.ExitCode}}' "$name")
echo "stopped by SIGTERM after $seconds s, exit status $status"
# Ignored, SIGTERM would leave it running until the 10 s grace period ends in SIGKILL.
check "SIGTERM ends it well before the grace period" 1 "$(awk -v s="$seconds" 'BEGIN { print (s < 5) ? 1 : 0 }')"
check "exit status after SIGTERM" 143 "$status"

echo "== with the inspector: --inspect 0.0.0.0:8081, published on 127.0.0.1:${SMOKE_INSPECT_PORT:-18081}"
inspector=http://127.0.0.1:${SMOKE_INSPECT_PORT:-18081}
"$engine" rm -f "$name" >/dev/null
"$engine" run -d --name "$name" -p "127.0.0.1:$port:8080" -p "127.0.0.1:${SMOKE_INSPECT_PORT:-18081}:8081" "$image" \
  --inspect 0.0.0.0:8081 >/dev/null
for _ in $(seq 100); do curl -s -o /dev/null "$inspector/api/faults" && break; sleep 0.1; done
id=$(curl -s -X POST "$base/v1/config" -d '{"service_type":"velmora-free","installation_uuid":"smoke"}' |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["captcha_id"])')
digits=$(curl -s "$inspector/api/captchas/$id" | python3 -c 'import json, sys; print(json.load(sys.stdin)["digits"])')
verified=$(curl -s -X POST "$base/v1/config" \
  -d "{\"service_type\":\"velmora-free\",\"installation_uuid\":\"smoke\",\"captcha_id\":\"$id\",\"captcha_solution\":\"$digits\"}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin).get("captcha_verified"))')
check "the inspector's digits answer the challenge" True "$verified"
check "a foreign Host is refused" 403 "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: attacker.example:8081' "$inspector/api/faults")"
log=$("$engine" logs "$name" 2>&1)
check "the inspector's start-up lines" 2 "$(printf '%s\n' "$log" | grep -c -E 'inspector listening on http://0.0.0.0:8081/|inspector WARNING address=0.0.0.0:8081')"

[ "$failures" -eq 0 ] && echo "container smoke: all checks passed" || { echo "container smoke: $failures failed"; exit 1; }
