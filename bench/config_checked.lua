-- wrk: plain config requests of one installation, each reply looked at. Every one is
-- recorded in the ledger, found over the limit and answered 402 with a fresh challenge.
-- Counts the replies that are not a 402 challenge (bad) and the replies whose challenge
-- id is the one of the reply before on the same connection thread (repeats): both must
-- be 0 for the gateway. (Against a server that answers one fixed body, every reply but
-- the first of each thread is a repeat.)
wrk.method = "POST"
wrk.path = "/v1/config"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"service_type":"velmora-free","installation_uuid":"bench"}'

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  bad = 0
  repeats = 0
  last = ""
end

local prefix = '{"captcha_id":"'
local idEnd = #prefix + 20

function response(status, headers, body)
  if status ~= 402 or body:sub(1, #prefix) ~= prefix or body:sub(idEnd + 1, idEnd + 19) ~= '","captcha_image":"' then
    bad = bad + 1
    return
  end
  local id = body:sub(#prefix + 1, idEnd)
  if id == last then
    repeats = repeats + 1
  end
  last = id
end

-- One line for the scripts of bench/.
function done(summary, latency, requests)
  local b, r = 0, 0
  for _, thread in ipairs(threads) do
    b = b + thread:get("bad")
    r = r + thread:get("repeats")
  end
  local e = summary.errors
  io.write(string.format("lg-result requests=%d seconds=%.3f rps=%.1f status_over_399=%d socket_errors=%d p99_us=%d bad=%d repeats=%d\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6), e.status,
    e.connect + e.read + e.write + e.timeout, latency:percentile(99.0), b, r))
end
