#include "inspector_exchanges.hpp"

#include "exchange_filter.hpp"
#include "har.hpp"
#include "inspector_json.hpp"
#include "inspector_query.hpp"
#include "journal_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <variant>

namespace gateway {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t largestSeq = std::numeric_limits<std::int64_t>::max();

// The range that after= and before= give.
std::optional<journalRange> readRange(replyWriter& w, const queryParams& q) {
  const auto after = q.count(w, "after", 0, 0, largestSeq);
  if (!after) return {};
  const auto before = q.count(w, "before", std::numeric_limits<std::uint64_t>::max(), 1, largestSeq);
  if (!before) return {};
  return journalRange{*after, *before, false};
}

// Sends what `source` makes: whole, with its length, when its first piece is all of it,
// and otherwise streamed a piece at a time, so that the reply never holds more than a
// piece and an entry.
asio::awaitable<void> sendPieces(replyWriter& w, request& r, pieceSource& source) {
  std::string piece;
  bool more = source.next(piece);
  w.setHeader("Content-Type", "application/json");
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeStatus(200);
  if (!more) {
    w.write(std::move(piece));
    co_return;
  }
  if (!co_await r.startStream(w)) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(listingStallLimit);
    const auto sent = co_await (r.streamPiece(piece) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (sent.index() != 0 || !std::get<0>(sent) || !more) co_return;
    piece.clear();
    more = source.next(piece);
  }
}

asio::awaitable<void> listExchanges(replyWriter& w, request& r, const journal& exchanges, journalWaits& waits) {
  const auto q = queryParams::read(w, r,
                                   {"after", "before", "limit", "order", "wait", "min", "kind", "method", "path",
                                    "status", "state", "installation", "qr", "text"});
  if (!q) co_return;
  auto range = readRange(w, *q);
  if (!range) co_return;
  const auto filter = exchangeFilter::read(w, *q);
  if (!filter) co_return;
  const auto limit = q->count(w, "limit", 100, 1, maxListed);
  if (!limit) co_return;
  const std::string_view order = q->get("order").value_or("oldest");
  if (order != "oldest" && order != "newest") {
    writeInspectorError(w, 400, "order must be oldest or newest");
    co_return;
  }
  range->newestFirst = order == "newest";
  const auto wait = q->count(w, "wait", 0, 0, journalWaits::longestWait.count());
  if (!wait) co_return;
  const auto min = q->count(w, "min", 1, 1, *limit);
  if (!min) co_return;
  if (q->get("min") && !q->get("wait")) {
    writeInspectorError(w, 400, "min is for a wait: give wait=MS too");
    co_return;
  }
  if (q->get("wait")) {
    const std::chrono::milliseconds limitMS(*wait);
    // What the wait needs is copied out of the request above; its buffers go back now.
    r.beginLongWait(limitMS);
    const auto outcome = co_await waits.wait(*filter, *range, *min, limitMS);
    if (outcome == journalWaits::outcome::refused) {
      writeInspectorError(w, 503,
                          "too many waits at once (at most " + std::to_string(journalWaits::maxWaits) + ")");
      co_return;
    }
    w.setHeader("Inspector-Wait", outcome == journalWaits::outcome::matched ? "matched" : "timed-out");
  }
  listingSource listing(entryCursor(exchanges, *filter, *range, *limit));
  co_await sendPieces(w, r, listing);
}

void countExchanges(replyWriter& w, request& r, const journal& exchanges) {
  const auto q = queryParams::read(
      w, r, {"after", "before", "kind", "method", "path", "status", "state", "installation", "qr", "text"});
  if (!q) return;
  const auto range = readRange(w, *q);
  if (!range) return;
  const auto filter = exchangeFilter::read(w, *q);
  if (!filter) return;
  writeInspectorJSON(w, 200, "{\"count\":" + std::to_string(countEntries(exchanges, *filter, *range)) + "}");
}

asio::awaitable<void> exportHAR(replyWriter& w, request& r, const journal& exchanges) {
  const auto q = queryParams::read(
      w, r, {"after", "before", "kind", "method", "path", "status", "state", "installation", "qr", "text"});
  if (!q) co_return;
  const auto range = readRange(w, *q);
  if (!range) co_return;
  const auto filter = exchangeFilter::read(w, *q);
  if (!filter) co_return;
  w.setHeader("Content-Disposition", "attachment; filename=\"local_gateway.har\"");
  harSource har(exchanges, *filter, *range);
  co_await sendPieces(w, r, har);
}

}  // namespace

void addExchangeRoutes(apiRoutes& routes, journal& exchanges, journalWaits& waits, eventHub& events) {
  routes.add("GET", "exchanges", apiHandler([&exchanges, &waits](replyWriter& w, request& r, std::string_view) {
               return listExchanges(w, r, exchanges, waits);
             }));
  routes.add("GET", "exchanges/count", [&exchanges](replyWriter& w, request& r, std::string_view) {
    countExchanges(w, r, exchanges);
  });
  routes.add("GET", "exchanges.har", apiHandler([&exchanges](replyWriter& w, request& r, std::string_view) {
               return exportHAR(w, r, exchanges);
             }));
  routes.add("DELETE", "exchanges", [&exchanges, &events](replyWriter& w, request&, std::string_view) {
    const std::size_t n = exchanges.clear();
    events.publish("journal", R"({"event":"cleared"})");
    writeInspectorJSON(w, 200, "{\"removed\":" + std::to_string(n) + "}");
  });
}

}  // namespace gateway
