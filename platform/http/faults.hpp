// The observer's part in an exchange: what it is shown of a request whose head was read,
// and the fault it may ask for, applied before the handler would run, with the pacing
// of the exchange's reply and body.
#pragma once

#include "http/body_reader.hpp"
#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/observer.hpp"
#include "http/pace.hpp"
#include "http/parser_slot.hpp"
#include "http/request_state.hpp"
#include "http/router.hpp"
#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace httpserver::detail {

// How a fault leaves the request: to be served, answered in the handler's place, or
// with its connection ended.
enum class faultOutcome : std::uint8_t { serve, answered, ended };

// Shows the observer a request whose head was read; `path` is empty for a request the
// server refuses. Gives what the observer asks the server to do with it.
inline intervention showRequest(exchangeRecord& record, const headerParser& parser, std::string_view method,
                                std::string_view path) {
  const auto& message = parser.get();
  record.begin(method, message.target(), path, message.version() == 10 ? 10 : 11);
  for (const auto& field : message) record.header(field.name_string(), field.value());
  return record.open();
}

// The pacing of an observed connection's exchange, made the first time an exchange asks
// for it and reused by those after.
struct faultPaces {
  pace reply;
  pace body;
};

// Sets up the pacing and the cut `act` asks for, for the request of `state`.
inline void paceAsAsked(const intervention& act, std::unique_ptr<faultPaces>& paces, requestState& state,
                        exchangeRecord& record) {
  if (!paces) paces = std::make_unique<faultPaces>();
  paces->reply = pace{};
  paces->reply.rate = act.replyRate;
  paces->reply.cutAfter = act.cutAfter;
  paces->body = pace{};
  paces->body.rate = act.bodyRate;
  if (act.replyRate != 0 || act.cutAfter) state.replyPace = &paces->reply;
  if (act.bodyRate != 0) state.bodyPace = &paces->body;
  record.paced(act.replyRate, act.bodyRate);
}

// Reads the body of a request whose observer decides once it has seen it, as the
// handler would, at the rate `first` asks, and gives what the observer then asks (the
// rate of the body's read kept); the body waits in `state` for the handler's read. A
// body not read whole is told as usual and leaves the request with no intervention:
// the server answers it as it would have.
template <class Stream>
asio::awaitable<intervention> decideAfterBody(bodyReader<Stream>& bodies, exchangeRecord& record,
                                              requestState& state, const intervention& first,
                                              std::unique_ptr<faultPaces>& paces) {
  const std::uint64_t bodyRate = first.bodyRate;
  if (bodyRate != 0) {
    intervention reading;
    reading.bodyRate = bodyRate;
    paceAsAsked(reading, paces, state, record);
  }
  record.holdBodyRead(true);
  std::optional<std::string> body = co_await bodies.read(state);
  record.holdBodyRead(false);
  if (!body) {
    record.bodyRead();
    co_return intervention{};
  }
  state.earlyBody = std::move(body);
  intervention act = record.decide();
  act.bodyRate = bodyRate;
  co_return act;
}

// The reply of a status fault: the observer's body and headers, or the plain-text error.
inline void cannedStatus(replyWriter& w, const intervention& act) {
  if (!act.reply) {
    plainError(w, statusText(act.status), act.status);
    return;
  }
  for (const auto& [name, value] : act.reply->headers) w.setHeader(name, value);
  if (!act.reply->contentType.empty()) {
    w.setHeader("Content-Type", act.reply->contentType);
  } else if (!act.reply->body.empty()) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
  }
  w.writeStatus(act.status);
  w.write(act.reply->body);
}

// What a garbage fault sends when the observer gives no bytes: no HTTP parser takes a
// status line that begins so.
inline constexpr char garbageBytes[] = "\x00\xff\x13garbage, not an HTTP reply\xfe\x00\r\n\r\n";
inline constexpr std::string_view defaultGarbage(garbageBytes, sizeof garbageBytes - 1);

// Applies a fault that an observer asked for, in place of serving the request or ahead
// of it: first the delay, then a status answered in `reply`, or the connection ended by
// a reset, a hang, garbage or a plain close.
template <class Stream>
asio::awaitable<faultOutcome> applyFault(transport<Stream>& io, exchangeRecord& record, replyWriter& reply,
                                         const intervention& act) {
  if (act.delay > std::chrono::milliseconds::zero()) {
    asio::steady_timer timer(io.executor(), act.delay);
    co_await timer.async_wait(io.token());
    record.delayed(act.delay);
  }
  switch (act.what) {
    case intervention::action::none:
    case intervention::action::delay:
      break;
    case intervention::action::status:
      cannedStatus(reply, act);
      co_return faultOutcome::answered;
    case intervention::action::reset:
      io.reset();
      record.refused("reset by a fault");
      co_return faultOutcome::ended;
    case intervention::action::hang:
      co_await io.dropUntilPeerLeaves();
      record.gone("hung by a fault");
      co_return faultOutcome::ended;
    case intervention::action::garbage: {
      const std::string_view bytes = act.reply ? std::string_view(act.reply->body) : defaultGarbage;
      const bool sent = co_await io.writeMessage({asio::buffer(bytes), asio::const_buffer()});
      record.replyBody(bytes);
      io.close();
      if (sent) {
        record.refused("garbage by a fault");
      } else {
        record.gone();
      }
      co_return faultOutcome::ended;
    }
    case intervention::action::empty:
      io.close();
      record.refused("closed by a fault");
      co_return faultOutcome::ended;
  }
  co_return faultOutcome::serve;
}

// Shows the observer the reply that went out: its head, and its body unless the
// request was HEAD.
inline void showReply(exchangeRecord& record, int status, std::string_view head, std::string_view body) {
  record.replyHead(status, head);
  record.replyBody(body);
}

}  // namespace httpserver::detail
