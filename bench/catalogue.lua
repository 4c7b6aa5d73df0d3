-- wrk: the service catalogue, POST /v1/services with an empty body; the same bytes on
-- every call, so this is the frame's own cost beside which the config gate is measured.
wrk.method = "POST"
wrk.path = "/v1/services"

-- One line for bench/config_load.sh; every reply here is a 200, so status_over_399
-- must be 0.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("lg-result requests=%d seconds=%.3f rps=%.1f status_over_399=%d socket_errors=%d p99_us=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6), e.status,
    e.connect + e.read + e.write + e.timeout, latency:percentile(99.0)))
end
