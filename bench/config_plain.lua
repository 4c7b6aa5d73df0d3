-- wrk: plain config requests of one installation. Each one is recorded in the ledger,
-- found over the limit and answered 402 with a fresh challenge (which stays live).
wrk.method = "POST"
wrk.path = "/v1/config"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"service_type":"velmora-free","installation_uuid":"bench"}'

-- One line for bench/config_load.sh; every reply here is a 402, so status_over_399
-- must equal requests.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("lg-result requests=%d seconds=%.3f rps=%.1f status_over_399=%d socket_errors=%d p99_us=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6), e.status,
    e.connect + e.read + e.write + e.timeout, latency:percentile(99.0)))
end
