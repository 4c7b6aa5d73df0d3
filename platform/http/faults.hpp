// The observer's part in an exchange: what it is shown of a request whose head was read,
// and the fault it may ask for, applied before the handler would run.
#pragma once

#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/observer.hpp"
#include "http/parser_slot.hpp"
#include "http/router.hpp"
#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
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

// Applies a fault that an observer asked for, in place of serving the request or ahead
// of it: a status answered in `reply`, or the connection ended by a reset or a hang.
template <class Stream>
asio::awaitable<faultOutcome> applyFault(transport<Stream>& io, exchangeRecord& record, replyWriter& reply,
                                         const intervention& act) {
  switch (act.what) {
    case intervention::action::none:
      break;
    case intervention::action::delay: {
      asio::steady_timer timer(io.executor(), act.delay);
      co_await timer.async_wait(io.token());
      break;
    }
    case intervention::action::status:
      plainError(reply, statusText(act.status), act.status);
      co_return faultOutcome::answered;
    case intervention::action::reset:
      io.reset();
      record.refused("reset by a fault");
      co_return faultOutcome::ended;
    case intervention::action::hang:
      co_await io.dropUntilPeerLeaves();
      record.gone("hung by a fault");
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
