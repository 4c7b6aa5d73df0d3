// One connection of the server's own code, served in memory: the client's bytes go in
// as pieces (each one read of the server's), and tests read back exactly what the
// server wrote. No socket and no timing: the server runs on the test's thread until it
// waits for the client.
#pragma once

#include "http/memory_stream.hpp"
#include "support/reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

class memoryClient {
 public:
  // `bodies`: a body budget shared with other connections; by default one of the
  // connection's own, of the default size.
  memoryClient(const httpserver::router& routes, logging::logger& log, httpserver::bodyBudget* bodies = nullptr)
      : ownBudget_(log), stream_(context_.get_executor()) {
    boost::asio::co_spawn(context_, httpserver::serveConnection(stream_, routes, log, bodies ? *bodies : ownBudget_),
                          [this](std::exception_ptr) { ended_ = true; });
    settle();
  }
  ~memoryClient() { finish(); }
  memoryClient(const memoryClient&) = delete;
  memoryClient& operator=(const memoryClient&) = delete;

  // Sends one piece and lets the server work until it waits.
  void send(std::string_view piece) {
    stream_.send(piece);
    settle();
  }
  // Sends each piece in turn, each one read of the server's.
  void sendPieces(const std::vector<std::string>& pieces) {
    for (const auto& piece : pieces) send(piece);
  }
  // Shuts down the client's sending side and lets the server finish the connection.
  void finish() {
    stream_.finish();
    context_.restart();
    context_.run();
  }

  // Everything the server wrote.
  const std::string& written() const { return stream_.written(); }
  // The server shut down its sending side (after a reply that closes, say).
  bool closedByServer() const { return stream_.shutDown(); }
  // The server's connection code has returned.
  bool ended() const { return ended_; }
  // Makes every write of the server's that would complete at once wait instead.
  void fullSendBuffer() { stream_.limitImmediateWrites(0); }
  // Lets a write of the server's that would complete at once take only `bytes`.
  void limitImmediateWrites(std::size_t bytes) { stream_.limitImmediateWrites(bytes); }
  // Makes the server's next read fail to start, after `before` (see memoryStream).
  void failNextReadStart(std::function<void()> before = {}) { stream_.failNextReadStart(std::move(before)); }

 private:
  void settle() {
    context_.restart();
    while (context_.poll() > 0) {
    }
  }

  httpserver::bodyBudget ownBudget_;  // outlives the connection's frame in context_
  boost::asio::io_context context_{1};
  httpserver::memoryStream stream_;
  bool ended_ = false;
};

// The same bytes in pieces: one per byte, or two cut at `cut`.
inline std::vector<std::string> bytewise(std::string_view text) {
  std::vector<std::string> pieces;
  for (const char c : text) pieces.emplace_back(1, c);
  return pieces;
}
inline std::vector<std::string> cutAt(std::string_view text, std::size_t cut) {
  return {std::string(text.substr(0, cut)), std::string(text.substr(cut))};
}

// Every way of delivering `text` that a test of split delivery tries: whole, one byte
// at a time, and in two pieces cut at every offset.
inline std::vector<std::vector<std::string>> deliveries(std::string_view text) {
  std::vector<std::vector<std::string>> all{{std::string(text)}, bytewise(text)};
  for (std::size_t cut = 1; cut < text.size(); ++cut) all.push_back(cutAt(text, cut));
  return all;
}

// How a delivery is shown in a failure message.
inline std::string describe(const std::vector<std::string>& pieces) {
  if (pieces.size() == 1) return "whole";
  if (pieces.size() == 2) return "cut at " + std::to_string(pieces[0].size());
  return "in " + std::to_string(pieces.size()) + " pieces";
}

// The replies in a server's output, in order; nullopt unless the output is a sequence
// of whole, well-formed replies. `headReplies` marks, by position, the replies to HEAD,
// which have no body; interim (1xx) replies count as replies.
inline std::optional<std::vector<response>> parseReplies(std::string_view out,
                                                          const std::vector<bool>& headReplies = {}) {
  std::vector<response> replies;
  while (!out.empty()) {
    const bool headOnly = replies.size() < headReplies.size() && headReplies[replies.size()];
    response r;
    const replyRead got = readReply(out, headOnly, r);
    if (got.shape != replyShape::whole) return std::nullopt;
    out.remove_prefix(got.size);
    replies.push_back(std::move(r));
  }
  return replies;
}

}  // namespace testing_support
