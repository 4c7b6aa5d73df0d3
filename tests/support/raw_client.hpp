// A loopback client that speaks raw bytes, so that tests see exactly what the server
// sends.
#pragma once

#include "support/reply.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testing_support {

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

  // Reads one response; nullopt when the connection ends or `timeout` passes first, or
  // when what comes is not a well-formed reply. `headOnly` for replies to HEAD, which
  // carry no body.
  std::optional<response> readResponse(bool headOnly = false,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    response r;
    for (;;) {
      const replyRead got = readReply(pending_, headOnly, r);
      if (got.shape == replyShape::whole) {
        pending_.erase(0, got.size);
        return r;
      }
      if (got.shape == replyShape::malformed || !fill(timeout)) return std::nullopt;
    }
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
