// The whole gateway started in-process on a loopback port, with its log in memory.
#pragma once

#include "app.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace testing_support {

// The gateway of `s` on a free loopback port, listening and serving on background
// threads; nullptr, after a test failure that says why, when it cannot listen.
inline std::unique_ptr<gateway::app> startGateway(gateway::settings s, logging::logger& log) {
  s.address = {boost::asio::ip::address_v4::loopback(), 0};
  auto app = std::make_unique<gateway::app>(s, log);
  std::string failure;
  if (app->listen(failure)) {
    ADD_FAILURE() << "the gateway cannot listen: " << failure;
    return nullptr;
  }
  app->start();
  return app;
}

class gatewayFixture : public ::testing::Test {
 protected:
  // Tests that need other pairing durations override this.
  virtual gateway::pairingDurations durations() const { return {}; }
  // Tests that need other settings (smaller budgets) override this.
  virtual void adjust(gateway::settings&) const {}
  // Tests whose log goes elsewhere override this; that log must outlive the gateway.
  virtual logging::logger& log() { return capture_.log(); }

  void SetUp() override {
    gateway::settings s;
    s.threads = 2;
    s.pairing = durations();
    // The endpoint tests run a second time with the inspector on: what the main port
    // answers and logs must not change.
    if (std::getenv("LG_TEST_WITH_INSPECTOR") != nullptr) {
      s.inspect = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
    }
    adjust(s);
    app_ = startGateway(s, log());
    ASSERT_TRUE(app_);
    port_ = app_->localEndpoint().port();
  }
  void TearDown() override {
    if (app_) app_->stop();
    app_.reset();
  }

  // One request on a fresh connection; the connection is closed afterwards.
  response call(std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view extraHeaders = {}) {
    rawClient c(port_);
    c.send(requestText(method, target, body, extraHeaders));
    auto r = c.readResponse(method == "HEAD");
    EXPECT_TRUE(r) << method << ' ' << target;
    return r ? *r : response{};
  }

  static std::string requestText(std::string_view method, std::string_view target, std::string_view body = {},
                                 std::string_view extraHeaders = {}) {
    std::string text;
    text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
    text.append(extraHeaders);
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n";
    text.append(body);
    return text;
  }

  // Log lines written since start-up, without time stamps; the start-up lines (the
  // inspector's too, when it is on) excluded.
  std::vector<std::string> eventLines() const {
    auto lines = capture_.messages();
    if (!lines.empty() && lines.front().rfind("plaintext mock listening", 0) == 0) lines.erase(lines.begin());
    if (!lines.empty() && lines.front().rfind("inspector listening on ", 0) == 0) lines.erase(lines.begin());
    return lines;
  }

  logCapture capture_;
  std::unique_ptr<gateway::app> app_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
