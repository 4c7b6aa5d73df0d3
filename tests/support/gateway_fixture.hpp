// The whole gateway started in-process on a loopback port, with its log in memory.
#pragma once

#include "app.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace testing_support {

class gatewayFixture : public ::testing::Test {
 protected:
  // Tests that need other pairing durations override this.
  virtual gateway::pairingDurations durations() const { return {}; }
  // Tests that need other settings (smaller budgets) override this.
  virtual void adjust(gateway::settings&) const {}

  void SetUp() override {
    gateway::settings s;
    s.address = {boost::asio::ip::address_v4::loopback(), 0};
    s.threads = 2;
    s.pairing = durations();
    adjust(s);
    app_ = std::make_unique<gateway::app>(s, capture_.log());
    std::string failure;
    ASSERT_FALSE(app_->listen(failure)) << failure;
    port_ = app_->localEndpoint().port();
    app_->start();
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

  // Log lines written since start-up, without time stamps; the start-up line excluded.
  std::vector<std::string> eventLines() const {
    auto lines = capture_.messages();
    if (!lines.empty() && lines.front().rfind("plaintext mock listening", 0) == 0) lines.erase(lines.begin());
    return lines;
  }

  logCapture capture_;
  std::unique_ptr<gateway::app> app_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
