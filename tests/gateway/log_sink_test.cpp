// The whole gateway with its log going into a pipe that nobody reads, as when the
// log is piped to a pager that waits on a key: every request is still answered, and
// every line reaches the log, the start-up line first, once the pipe is read again.
#include "support/gateway_fixture.hpp"
#include "support/stalled_pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::rawClient;
using namespace std::chrono_literals;

class StalledLogTest : public testing_support::gatewayFixture {
 protected:
  logging::logger& log() override { return log_; }
  void SetUp() override {
    ASSERT_TRUE(pipe_.valid());
    gatewayFixture::SetUp();
  }
  void TearDown() override {
    gatewayFixture::TearDown();
    pipe_.release();  // the logger writes what it holds before it ends
  }

  // Log lines without their time stamps, once the pipe is read again.
  std::vector<std::string> messages() { return testing_support::logMessages(pipe_.written(log_)); }

  testing_support::stalledPipe pipe_;
  logging::logger log_{pipe_.fd()};
};

TEST_F(StalledLogTest, EveryEndpointAnswersAndEveryLineComesOnceTheLogIsRead) {
  // The start-up line alone already fills what the pipe had left.
  EXPECT_EQ(call("GET", "/").status, 200);
  EXPECT_EQ(call("POST", "/v1/services").status, 200);
  constexpr int refreshes = 50;
  for (int i = 0; i < refreshes; ++i) {
    EXPECT_EQ(call("POST", "/v1/config", R"({"service_type":"velmora-free","refresh_captcha":true})").status, 200);
  }
  rawClient waiting(port_);
  const std::string registration =
      R"({"qr_uuid":"q-stalled","installation_uuid":"i","app_version":"1","os_version":"1"})";
  waiting.send(requestText("POST", "/api/v1/generate_qr", registration));
  // The scan may come before the registration is filed: it is then 404, and is sent again.
  int scanStatus = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; scanStatus != 200 && std::chrono::steady_clock::now() < until;) {
    scanStatus = call("POST", "/api/v1/scan_qr",
                      R"({"qr_uuid":"q-stalled","config":"cfg","service_info":{},"supported_protocols":[],)"
                      R"("auth_data":{"api_key":"k"},"installation_uuid":"i","app_version":"1","os_version":"1"})")
                     .status;
    if (scanStatus == 404) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(scanStatus, 200);
  const auto paired = waiting.readResponse(false, 10s);
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200);

  const auto lines = messages();
  ASSERT_EQ(lines.size(), 1u + refreshes + 2u);
  EXPECT_EQ(lines.front().rfind("plaintext mock listening on tcp4 127.0.0.1:", 0), 0u) << lines.front();
  for (int i = 1; i <= refreshes; ++i) EXPECT_EQ(lines[i].rfind("captcha REFRESH id=", 0), 0u) << lines[i];
  EXPECT_EQ(lines[refreshes + 1], "pairing REGISTERED uuid=q-stalled ttl=2m0s");
  EXPECT_EQ(lines[refreshes + 2], "pairing COMPLETED uuid=q-stalled config_len=3");
  EXPECT_EQ(log_.droppedLines(), 0u);
}

}  // namespace
