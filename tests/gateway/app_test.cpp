// The gateway as a whole: its start-up line, the program's listen address, and the
// destruction of a gateway that is serving.
#include "app.hpp"
#include "support/gateway_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::gatewayFixture;
using testing_support::logCapture;
using testing_support::rawClient;

std::string startupLine(const std::string& address) {
  return "plaintext mock listening on tcp4 " + address +
         "  GET /  POST /v1/services  POST /v1/config  POST /api/v1/generate_qr  POST /api/v1/scan_qr";
}

bool acceptsOnIPv6Loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  addr.sin6_addr = in6addr_loopback;
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

class AppTest : public gatewayFixture {};

// The start-up line names the address the gateway bound (the fixture asks for port 0,
// a free one), and is the first line.
TEST_F(AppTest, StartupLineNamesTheBoundAddress) {
  const std::string bound = "127.0.0.1:" + std::to_string(port_);
  const auto lines = capture_.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), startupLine(bound));
  // Its format ends in its own line feed; no second one follows.
  const std::string text = capture_.text();
  EXPECT_EQ(text.substr(20, text.find('\n') - 19), startupLine(bound) + "\n");
}

// The program listens on every IPv4 interface at 8080, and on no IPv6 address.
TEST(AppProgram, ListensOnIPv4Only) {
  gateway::settings s = gateway::programSettings();
  EXPECT_EQ(s.address, (boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 8080)));
  s.address.port(0);  // the same address on a free port
  s.threads = 1;
  logCapture capture;
  gateway::app app(s, capture.log());
  std::string failure;
  ASSERT_FALSE(app.listen(failure)) << failure;
  app.start();
  const std::uint16_t port = app.localEndpoint().port();
  EXPECT_EQ(capture.messages().front(), startupLine("0.0.0.0:" + std::to_string(port)));

  rawClient c(port);
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(acceptsOnIPv6Loopback(port));
}

// A handler held up halfway is still running when its gateway is destroyed. A plain
// config request takes `mu` for its ledger steps and then makes a fresh challenge;
// with `mu` held here that handler waits, and the destruction begins meanwhile. Once
// `mu` is released the handler goes on to the CAPTCHA store, which must still be there
// (AddressSanitizer tells if it is not).
TEST(AppShutdown, HandlerInFlightFinishesBeforeTheStateGoes) {
  logCapture capture;
  gateway::settings s;
  s.threads = 2;
  auto app = testing_support::startGateway(s, capture.log());
  ASSERT_TRUE(app);

  std::unique_lock<std::mutex> held(app->mu());
  rawClient c(app->localEndpoint().port());
  const std::string body = R"({"service_type":"velmora-free","installation_uuid":"held"})";
  c.send("POST /v1/config HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  std::this_thread::sleep_for(100ms);  // the handler now waits for `mu`
  std::thread destroy([&] { app.reset(); });
  std::this_thread::sleep_for(100ms);  // the destruction is under way
  held.unlock();
  destroy.join();
  EXPECT_EQ(app, nullptr);
  // The handler made its challenge; whatever of its reply went out before the
  // connection was destroyed is that challenge.
  if (const auto r = c.readResponse()) {
    EXPECT_EQ(r->status, 402);
  }
}

// Destroying a gateway while it serves: config requests arrive without pause on
// several connections, long-polls wait, one request is half sent.
TEST(AppShutdown, DestroyedWhileServing) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    logCapture capture;
    gateway::settings s;
    s.threads = 3;
    auto app = testing_support::startGateway(s, capture.log());
    ASSERT_TRUE(app);
    const std::uint16_t port = app->localEndpoint().port();

    const std::string config = R"({"service_type":"velmora-free","installation_uuid":"shutdown"})";
    const std::string configRequest = "POST /v1/config HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                                      std::to_string(config.size()) + "\r\n\r\n" + config;
    std::vector<std::unique_ptr<rawClient>> waiting;
    for (int i = 0; i < 20; ++i) {
      const std::string body = R"({"qr_uuid":"qr-)" + std::to_string(i) +
                               R"(","installation_uuid":"a","app_version":"1","os_version":"1"})";
      waiting.push_back(std::make_unique<rawClient>(port));
      waiting.back()->send("POST /api/v1/generate_qr HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    rawClient halfSent(port);
    halfSent.send("POST /v1/config HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"service_type\"");

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        try {
          rawClient c(port);
          while (!stop) {
            c.send(configRequest + configRequest);
            if (!c.readResponse() || !c.readResponse()) return;
            answered += 2;
          }
        } catch (const std::exception&) {
          // The gateway went away under the client: what this test expects.
        }
      });
    }
    // In flight before the app goes: 40 config replies and every registration filed.
    const auto filed = [&] {
      const gateway::tableLock hold(app->mu());
      return app->sessions().size(hold);
    };
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         (answered < 40 || filed() < 20u) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(filed(), 20u);
    app.reset();  // with requests in flight
    stop = true;
    for (auto& c : clients) c.join();
    EXPECT_GE(answered.load(), 40);
    for (auto& w : waiting) EXPECT_TRUE(w->closedByPeer());
    EXPECT_TRUE(halfSent.closedByPeer());
  }
}

}  // namespace
