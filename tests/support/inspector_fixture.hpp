// The gateway with its inspector on, seen through the inspector's own port: requests
// with its own Host, JSON read back, the journal waited for, and a raw reader of the
// event stream.
#pragma once

#include "app.hpp"
#include "support/gateway_fixture.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support::inspection {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;

inline const std::string freeConfig = R"({"service_type":"velmora-free","installation_uuid":"inst-1"})";
inline const std::string registrationBody =
    R"({"qr_uuid":"q-1","installation_uuid":"inst-a","app_version":"2.4.1","os_version":"14"})";
// A 408 ends its connection.
inline const std::string timeoutReply = testing_support::jsonReply(
    408, "{\"message\":\"Request Timeout: No config received within the allowed time.\"}\n", /*close=*/true);

// JSON text of any kind as a value.
inline json::value parsed(std::string_view text) {
  std::optional<json::object> o;
  if (!json::readObject("{\"v\":" + std::string(text) + "}", o) || !o) return {};
  return o->at("v");
}
inline const json::value& at(const json::value& v, std::string_view key) {
  static const json::value none;
  const json::object* o = v.asObject();
  if (o == nullptr) return none;
  const auto it = o->find(key);
  return it == o->end() ? none : it->second;
}
inline std::string text(const json::value& v) { return v.asString() ? *v.asString() : std::string("<not a string>"); }
inline double number(const json::value& v) { return v.asNumber() ? *v.asNumber() : -1; }
inline const json::array& items(const json::value& v) {
  static const json::array none;
  return v.asArray() ? *v.asArray() : none;
}

class InspectorTest : public gatewayFixture {
 protected:
  void adjust(gateway::settings& s) const override { s.inspect = tcp::endpoint(address_v4::loopback(), 0); }

  std::uint16_t inspectorPort() const { return app_->inspector()->localEndpoint().port(); }
  std::string ownHost() const { return "127.0.0.1:" + std::to_string(inspectorPort()); }

  // One request to the inspector with its own Host, unless `headers` names one.
  response api(std::string_view method, std::string_view target, std::string_view body = {},
               std::string_view headers = {}) {
    rawClient c(inspectorPort());
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (std::string_view(headers).find("Host:") == std::string_view::npos) request += "Host: " + ownHost() + "\r\n";
    request.append(headers);
    if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request.append(body);
    c.send(request);
    auto r = c.readResponse();
    EXPECT_TRUE(r) << method << ' ' << target;
    return r ? *r : response{};
  }
  json::value apiJSON(std::string_view method, std::string_view target, std::string_view body = {},
                      int status = 200) {
    const response r = api(method, target, body);
    EXPECT_EQ(r.status, status) << method << ' ' << target << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return parsed(r.body);
  }

  // The journal once `ready` holds of it (the journal hears of a reply's end just after
  // the client may have read it); what it holds last otherwise.
  json::value journalWhen(const std::function<bool(const json::array&)>& ready) {
    json::value all;
    for (int attempt = 0; attempt < 200; ++attempt) {
      all = apiJSON("GET", "/api/exchanges?limit=1000");
      if (ready(items(all))) break;
      std::this_thread::sleep_for(10ms);
    }
    return all;
  }
  static std::function<bool(const json::array&)> answeredCount(std::size_t n) {
    return [n](const json::array& xs) {
      if (xs.size() != n) return false;
      for (const auto& x : xs) {
        if (text(at(x, "state")) == "waiting") return false;
      }
      return true;
    };
  }

  // A registration that waits on its own connection.
  std::unique_ptr<rawClient> waitingRegistration(std::string_view body = registrationBody) {
    // Waits for its own registration: one replaced under the same QR id stays listed
    // until its 408, so a listing that is not empty tells nothing.
    const std::string qr = text(at(parsed(body), "qr_uuid"));
    const auto registered = [&] {
      const json::value listed = apiJSON("GET", "/api/pairings");
      for (const json::value& p : items(listed)) {
        const bool* replaced = at(p, "replaced").asBool();
        if (text(at(p, "qr_uuid")) == qr && replaced != nullptr && !*replaced) return true;
      }
      return false;
    };
    const std::size_t before = items(apiJSON("GET", "/api/pairings")).size();
    auto c = std::make_unique<rawClient>(port_);
    c->send(requestText("POST", "/api/v1/generate_qr", body));
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (items(apiJSON("GET", "/api/pairings")).size() > before && registered()) break;
      std::this_thread::sleep_for(10ms);
    }
    return c;
  }

  std::string issueChallenge() {
    const response r = call("POST", "/v1/config", freeConfig);
    EXPECT_EQ(r.status, 402);
    return text(at(parsed(r.body), "captcha_id"));
  }
};

// GET /api/events read over a raw socket: the reply's head, then its chunked body cut
// into events. `receiveBuffer` (bytes) makes a reader that takes little at a time.
class eventReader {
 public:
  struct event {
    std::string name;
    std::string data;
  };

  eventReader(std::uint16_t port, const std::string& host, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    while (raw_.find("\r\n\r\n") == std::string::npos && fill(5s)) {
    }
    const std::size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head_ = raw_.substr(0, end + 4);
    raw_.erase(0, end + 4);
    status_ = std::atoi(head_.c_str() + 9);
  }
  ~eventReader() { ::close(fd_); }
  eventReader(const eventReader&) = delete;
  eventReader& operator=(const eventReader&) = delete;

  int status() const { return status_; }
  const std::string& head() const { return head_; }
  std::string rest() const { return raw_; }  // a reply that is not a stream

  // The next event within `timeout`; nullopt at the stream's end or on timeout.
  std::optional<event> next(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      decode();
      std::size_t end;
      while ((end = body_.find("\n\n")) != std::string::npos) {
        const std::string block = body_.substr(0, end);
        body_.erase(0, end + 2);
        event e;
        std::size_t from = 0;
        while (from < block.size()) {
          std::size_t to = block.find('\n', from);
          if (to == std::string::npos) to = block.size();
          const std::string line = block.substr(from, to - from);
          if (line.rfind("event: ", 0) == 0) e.name = line.substr(7);
          if (line.rfind("data: ", 0) == 0) e.data = line.substr(6);
          from = to + 1;
        }
        if (!e.name.empty()) return e;  // a comment (keep-alive) is no event
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ended_ || left <= 0ms || !fill(left)) return std::nullopt;
    }
  }
  // Events until one named `name` whose data holds `part`; that one, or nullopt.
  std::optional<event> until(std::string_view name, std::string_view part = {}) {
    while (auto e = next()) {
      seen.push_back(e->name);
      if (e->name == name && e->data.find(part) != std::string::npos) return e;
    }
    return std::nullopt;
  }
  // Reads until at least `bytes` of the stream have come (its head excluded), without
  // decoding them; false on timeout or at the stream's end.
  bool receiveSome(std::size_t bytes, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (raw_.size() + body_.size() < bytes) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !fill(left)) return false;
    }
    return true;
  }
  // True once the server has closed the stream (its last chunk, or the connection).
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_ && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      fill(left);
      decode();
    }
    return true;
  }

  std::vector<std::string> seen;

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
    raw_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Moves whole chunks from raw_ to body_.
  void decode() {
    for (;;) {
      const std::size_t line = raw_.find("\r\n");
      if (line == std::string::npos) return;
      const std::size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        return;
      }
      if (raw_.size() < line + 2 + size + 2) return;
      body_.append(raw_, line + 2, size);
      raw_.erase(0, line + 2 + size + 2);
    }
  }

  int fd_ = -1;
  int status_ = 0;
  std::string head_;
  std::string raw_;
  std::string body_;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace testing_support::inspection
