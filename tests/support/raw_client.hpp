// A loopback client that speaks raw bytes, so that tests see exactly what the server
// sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

struct response {
  std::string raw;         // the exact bytes of this response
  std::string statusLine;  // without CRLF
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The raw bytes with the Date header's value masked, for whole-reply comparisons.
  std::string withoutDate() const {
    std::string out = raw;
    const auto at = out.find("\r\nDate: ");
    if (at != std::string::npos) {
      const auto end = out.find("\r\n", at + 2);
      out.replace(at + 8, end - (at + 8), "*");
    }
    return out;
  }
};

class rawClient {
 public:
  explicit rawClient(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~rawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until the peer closes or `timeout` passes; gives everything read.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (fill(timeout)) {
    }
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }

  // Reads one response (using Content-Length); nullopt when the connection ends or
  // `timeout` passes first. `headOnly` for replies to HEAD, which carry no body.
  std::optional<response> readResponse(bool headOnly = false,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return std::nullopt;
    }
    response r;
    const std::string head = pending_.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
      const std::size_t start = lineEnd + 2;
      const std::size_t next = head.find("\r\n", start);
      const std::string line = head.substr(start, next == std::string::npos ? std::string::npos : next - start);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(name, value);
      }
      lineEnd = next;
    }
    std::size_t length = 0;
    if (!headOnly && r.has("content-length")) length = std::stoul(r.header("content-length"));
    if (r.status / 100 == 1) length = 0;
    while (pending_.size() < headEnd + 4 + length) {
      if (!fill(timeout)) return std::nullopt;
    }
    r.body = pending_.substr(headEnd + 4, length);
    r.raw = pending_.substr(0, headEnd + 4 + length);
    pending_.erase(0, headEnd + 4 + length);
    return r;
  }

  // True when the peer has closed (EOF or reset) within `timeout` with nothing more sent.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    while (fill(timeout)) {
    }
    return closed_;
  }

  // True when nothing arrives within `wait` (and the connection is still open).
  bool quietFor(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace testing_support
