// What a handler reaches of the connection for the one request it serves: the request's
// head as sent, its body, a long wait, a streamed reply and the peer's presence, each
// handed on to the connection's part that keeps it, with the request's state.
#pragma once

#include "http/body_reader.hpp"
#include "http/exchange.hpp"
#include "http/exchange_record.hpp"
#include "http/parser_slot.hpp"
#include "http/peer_watch.hpp"
#include "http/reply_sender.hpp"
#include "http/request_state.hpp"
#include "http/transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace httpserver::detail {

template <class Stream>
class servedRequest final : public requestSource {
 public:
  // The connection's parts, which outlive the request; `record` for a listener with an
  // observer.
  struct parts {
    transport<Stream>& io;
    headerParserSlot& parser;
    bodyReader<Stream>& bodies;
    replySender<Stream>& replies;
    peerWatch<Stream>& watch;
    exchangeRecord* record;
  };

  servedRequest(const parts& p, requestState& state) noexcept : p_(p), state_(state) {}

  std::string_view target() const noexcept override {
    if (!p_.parser.holds()) return {};
    const auto raw = p_.parser->get().target();
    return {raw.data(), raw.size()};
  }
  std::string_view header(std::string_view name) const noexcept override {
    if (!p_.parser.holds()) return {};
    for (const auto& field : p_.parser->get()) {
      if (beast::iequals(field.name_string(), name)) return {field.value().data(), field.value().size()};
    }
    return {};
  }
  asio::awaitable<std::optional<std::string>> readBody() override { return p_.bodies.read(state_); }
  asio::awaitable<bool> discardBody() override { return p_.bodies.discard(state_); }
  void refuseAsTooLarge() noexcept override { state_.refusal = 413; }

  // Gives back the connection's buffers; on an observed connection, tells the observer
  // of the wait and watches the peer. Bytes the peer sent already (a pipelined request)
  // say it is there.
  peerPresence beginLongWait(std::chrono::nanoseconds limit) noexcept override {
    beast::flat_buffer& buffer = p_.io.buffer();
    if (buffer.size() == 0) buffer.shrink_to_fit();
    if (state_.body != bodyState::pending) p_.parser.release();
    p_.replies.keepRoomForHead();
    if (!p_.record) return {};
    p_.record->longWait(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(limit));
    if (!p_.watch.active() && buffer.size() > 0) return {};
    return p_.watch.begin(false);
  }

  asio::awaitable<bool> startStream(replyWriter& w) override {
    // While the reply streams, nothing else reads from the connection: the watch tells
    // when the peer leaves.
    if (state_.streaming == streamState::none && !state_.headOnly) p_.watch.begin(true);
    return p_.replies.startStream(state_, w);
  }
  asio::awaitable<bool> streamPiece(std::string_view bytes) override { return p_.replies.streamPiece(state_, bytes); }
  asio::awaitable<error_code> waitUnlessPeerLeaves(asio::steady_timer& timer) override {
    return p_.watch.waitUnlessPeerLeaves(timer);
  }
  bool peerConnected() const noexcept override { return p_.watch.connected(); }

 private:
  const parts& p_;
  requestState& state_;
};

}  // namespace httpserver::detail
