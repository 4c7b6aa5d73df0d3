#include "inspector_clock.hpp"

#include "inspector_json.hpp"
#include "inspector_query.hpp"

#include "log/logger.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace gateway {
namespace {

constexpr double maxAdvanceSeconds = std::chrono::duration<double>(maxClockAdvance).count();

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// What the clock reads: the wall clock moved on by the offset, as though the offset had
// passed; the offset as a number and as the log writes durations.
std::string clockReply(const gatewayClock& gatewayTime) {
  const std::chrono::nanoseconds offset = gatewayTime.offset();
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("now");
  out.string(rfc3339(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(offset)));
  out.key("offset_seconds");
  out.number(seconds(offset));
  out.key("offset");
  out.string(logging::durationText(offset));
  out.endObject();
  return text;
}

// The advance a body asks for; nullopt, with `why`, for anything but {"seconds": S} with
// 0 < S <= 30 days.
std::optional<std::chrono::nanoseconds> readAdvance(std::string_view body, std::string& why) {
  const std::string wanted = "the body must be {\"seconds\": S}, S a number above 0 and at most " +
                             std::to_string(static_cast<long long>(maxAdvanceSeconds)) +
                             " (30 days; fractions count, to the nanosecond)";
  std::optional<json::object> o;
  if (!json::readObject(body, o) || !o) {
    why = wanted;
    return {};
  }
  for (const auto& [name, v] : *o) {
    if (name != "seconds") {
      why = "unknown member '" + shownText(name) + "': " + wanted;
      return {};
    }
  }
  const auto it = o->find(std::string_view("seconds"));
  const double* s = it == o->end() ? nullptr : it->second.asNumber();
  // NaN fails both comparisons.
  if (s == nullptr || !(*s > 0 && *s <= maxAdvanceSeconds)) {
    why = wanted;
    return {};
  }
  const auto by = std::chrono::nanoseconds(std::llround(*s * 1e9));
  if (by <= std::chrono::nanoseconds::zero()) {
    why = "seconds must come to at least one nanosecond";
    return {};
  }
  return by;
}

boost::asio::awaitable<void> advance(replyWriter& w, request& r, const timedState& state, eventHub& events) {
  if (!queryParams::read(w, r, {})) co_return;
  const std::optional<std::string> body = co_await r.readBody();
  std::string why = "the body could not be read";
  const std::optional<std::chrono::nanoseconds> by = body ? readAdvance(*body, why) : std::nullopt;
  if (!by) {
    writeInspectorError(w, 400, why);
    co_return;
  }
  // What the stream is told must not keep the move from the rest of it: a failure
  // there is the stream's loss alone.
  const auto tell = [&]() noexcept {
    try {
      if (!events.active()) return;
      std::string data;
      json::writer out(data);
      out.beginObject();
      out.key("event");
      out.string("advanced");
      out.key("seconds");
      out.number(seconds(*by));
      out.key("offset_seconds");
      out.number(seconds(state.clock.offset()));
      out.endObject();
      events.publish("clock", data);
    } catch (...) {
    }
  };
  if (!advanceClock(state, *by, tell)) {
    writeInspectorError(w, 400,
                        "the clock goes at most " + logging::durationText(maxClockOffset) + " ahead in all; it is " +
                            logging::durationText(state.clock.offset()) + " ahead now");
    co_return;
  }
  writeInspectorJSON(w, 200, clockReply(state.clock));
}

}  // namespace

void addClockRoutes(apiRoutes& routes, const timedState& state, eventHub& events) {
  routes.add("GET", "clock", [&gatewayTime = state.clock](replyWriter& w, request& r, std::string_view) {
    if (queryParams::read(w, r, {})) writeInspectorJSON(w, 200, clockReply(gatewayTime));
  });
  routes.add("POST", "clock/advance", apiHandler([state, &events](replyWriter& w, request& r, std::string_view) {
               return advance(w, r, state, events);
             }));
}

}  // namespace gateway
