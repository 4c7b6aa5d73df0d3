// One connection of the server's own code, served in memory: the client's bytes go in
// as pieces (each one read of the server's), and tests read back exactly what the
// server wrote. No socket and no timing: the server runs on the test's thread until it
// waits for the client.
#pragma once

#include "http/memory_stream.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class memoryClient {
 public:
  memoryClient(const httpserver::router& routes, logging::logger& log) : stream_(context_.get_executor()) {
    boost::asio::co_spawn(context_, httpserver::serveConnection(stream_, routes, log),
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

 private:
  void settle() {
    context_.restart();
    while (context_.poll() > 0) {
    }
  }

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
// of whole replies. `headReplies` marks, by position, the replies to HEAD, which have
// no body; interim (1xx) replies count as replies.
inline std::optional<std::vector<response>> parseReplies(std::string_view out,
                                                          const std::vector<bool>& headReplies = {}) {
  std::vector<response> replies;
  while (!out.empty()) {
    const std::size_t headEnd = out.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return std::nullopt;
    response r;
    const std::string_view head = out.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = std::string(head.substr(0, lineEnd));
    if (r.statusLine.size() < 12 || !r.statusLine.starts_with("HTTP/1.1 ")) return std::nullopt;
    r.status = std::stoi(r.statusLine.substr(9, 3));
    while (lineEnd != std::string_view::npos) {
      const std::size_t start = lineEnd + 2;
      const std::size_t next = head.find("\r\n", start);
      const std::string line(head.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
      const auto colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
      lineEnd = next;
    }
    std::size_t length = 0;
    const bool headOnly = replies.size() < headReplies.size() && headReplies[replies.size()];
    if (!headOnly && r.status / 100 != 1 && r.has("content-length")) length = std::stoul(r.header("content-length"));
    if (out.size() < headEnd + 4 + length) return std::nullopt;
    r.body = std::string(out.substr(headEnd + 4, length));
    r.raw = std::string(out.substr(0, headEnd + 4 + length));
    out.remove_prefix(headEnd + 4 + length);
    replies.push_back(std::move(r));
  }
  return replies;
}

}  // namespace testing_support
