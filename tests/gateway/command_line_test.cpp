// The command line: what it accepts into the settings, and how it refuses the rest.
#include "command_line.hpp"
#include "support/gateway_fixture.hpp"
#include "support/inspector_fixture.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;

struct outcome {
  std::optional<int> status;
  gateway::settings s;
  std::string out;
  std::string err;
};

outcome read(std::vector<const char*> args) {
  args.insert(args.begin(), "local_gateway");
  outcome o;
  o.s = gateway::programSettings();
  std::ostringstream out, err;
  o.status = gateway::readCommandLine(static_cast<int>(args.size()), args.data(), o.s, out, err);
  o.out = out.str();
  o.err = err.str();
  return o;
}

TEST(CommandLine, NoArgumentsLeaveTheProgramsSettings) {
  const outcome o = read({});
  EXPECT_FALSE(o.status);
  EXPECT_EQ(o.s.address, tcp::endpoint(make_address_v4("0.0.0.0"), 8080));
  EXPECT_EQ(o.s.threads, 0u);
  EXPECT_EQ(o.s.freeRequests, 0u);
  EXPECT_FALSE(o.s.seed);
  EXPECT_EQ(o.out + o.err, "");
}

// Neither needs the inspector.
TEST(CommandLine, FreeRequestsAndSeed) {
  struct row {
    std::vector<const char*> args;
    std::uint32_t freeRequests;
    std::optional<std::uint64_t> seed;
  };
  const row rows[] = {
      {{"--free-requests", "0"}, 0, {}},
      {{"--free-requests", "5"}, 5, {}},
      {{"--free-requests=1000"}, 1000, {}},
      {{"--seed", "0"}, 0, 0},
      {{"--seed", "7", "--free-requests", "2"}, 2, 7},
      {{"--seed=18446744073709551615"}, 0, 18446744073709551615u},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.front());
    const outcome o = read(r.args);
    EXPECT_FALSE(o.status) << o.err;
    EXPECT_EQ(o.s.freeRequests, r.freeRequests);
    EXPECT_EQ(o.s.seed, r.seed);
    EXPECT_FALSE(o.s.inspect);
  }
}

// The journal's size is the inspector's: it needs --inspect, and it is the size the
// inspector's journal has.
TEST(CommandLine, TheJournalsSize) {
  const outcome plain = read({"--inspect", "0"});
  EXPECT_FALSE(plain.status) << plain.err;
  EXPECT_EQ(plain.s.inspect, tcp::endpoint(make_address_v4("127.0.0.1"), 0));
  EXPECT_EQ(plain.s.journalExchanges, gateway::defaultJournalExchanges);
  for (const char* n : {"1", "2", "100000"}) {
    SCOPED_TRACE(n);
    const outcome o = read({"--inspect", "127.0.0.1:0", "--journal", n});
    EXPECT_FALSE(o.status) << o.err;
    EXPECT_EQ(o.s.journalExchanges, std::stoul(n));
  }

  // Three requests to a gateway started with --journal 2 leave the newest two.
  testing_support::logCapture capture;
  const outcome o = read({"--inspect", "127.0.0.1:0", "--journal", "2", "--threads", "1"});
  ASSERT_FALSE(o.status) << o.err;
  const auto app = testing_support::startGateway(o.s, capture.log());
  ASSERT_TRUE(app);
  const std::uint16_t mainPort = app->localEndpoint().port();
  for (int i = 0; i < 3; ++i) {
    testing_support::rawClient c(mainPort);
    c.send("POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(c.readResponse());
  }
  const std::string inspector = "127.0.0.1:" + std::to_string(app->inspector()->localEndpoint().port());
  std::vector<double> seqs;
  for (int attempt = 0; attempt < 200; ++attempt) {
    testing_support::rawClient c(app->inspector()->localEndpoint().port());
    c.send("GET /api/exchanges HTTP/1.1\r\nHost: " + inspector + "\r\n\r\n");
    const auto r = c.readResponse();
    ASSERT_TRUE(r);
    seqs.clear();
    const json::value listed = testing_support::inspection::parsed(r->body);
    for (const json::value& x : testing_support::inspection::items(listed)) {
      seqs.push_back(testing_support::inspection::number(testing_support::inspection::at(x, "seq")));
    }
    if (seqs.size() == 2 && seqs.back() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seqs, (std::vector<double>{2, 3}));
  app->stop();
}

// A CI job may want a slow port without the inspector: the option stands alone, and the
// gateway it starts is slow from its first exchange.
TEST(CommandLine, NetworkStartsThePortWithAPreset) {
  const outcome o = read({"--network", "emulator-gsm", "--threads", "1"});
  ASSERT_FALSE(o.status) << o.err;
  ASSERT_TRUE(o.s.network);
  EXPECT_EQ(o.s.network->preset, "emulator-gsm");
  EXPECT_EQ(o.s.network->figures.down, 1800u);
  EXPECT_FALSE(o.s.inspect);
  EXPECT_FALSE(read({}).s.network);

  testing_support::logCapture capture;
  const auto app = testing_support::startGateway(o.s, capture.log());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->inspector(), nullptr);
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "network preset=emulator-gsm on every exchange of the main port: down 1800 B/s, up 1800 B/s, "
            "latency 350 ms ± 200 ms, reset share 0");
  testing_support::rawClient c(app->localEndpoint().port());
  const auto sent = std::chrono::steady_clock::now();
  c.send("POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  const auto reply = c.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // 150 ms at least, then the reply at 1,800 B/s.
  EXPECT_GE(std::chrono::steady_clock::now() - sent,
            std::chrono::duration<double>(0.15 + double(reply->raw.size()) / 1800));
  app->stop();
}

TEST(CommandLine, AcceptedValues) {
  struct row {
    std::vector<const char*> args;
    tcp::endpoint address;
    unsigned threads;
  };
  const row rows[] = {
      {{"--listen", "127.0.0.1:9090"}, {make_address_v4("127.0.0.1"), 9090}, 0},
      {{"--listen=10.1.2.3:0"}, {make_address_v4("10.1.2.3"), 0}, 0},
      {{"--listen", "0.0.0.0:65535", "--threads", "3"}, {make_address_v4("0.0.0.0"), 65535}, 3},
      {{"--threads=1"}, {make_address_v4("0.0.0.0"), 8080}, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.front());
    const outcome o = read(r.args);
    EXPECT_FALSE(o.status) << o.err;
    EXPECT_EQ(o.s.address, r.address);
    EXPECT_EQ(o.s.threads, r.threads);
  }
}

// Each refusal is one line that names what is wrong, then the pointer to --help, and
// exit status 2; nothing goes to standard output.
TEST(CommandLine, Refusals) {
  struct row {
    std::vector<const char*> args;
    const char* line;
  };
  const row rows[] = {
      {{"--port", "9090"}, "local_gateway: The following arguments were not expected: 9090 --port"},
      {{"9090"}, "local_gateway: The following argument was not expected: 9090"},
      {{"--listen", "localhost:8080"}, "local_gateway: --listen: 'localhost' is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0)"},
      {{"--listen", "[::1]:8080"}, "local_gateway: --listen: '[::1]' is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0)"},
      {{"--listen", "1.2.3:80"}, "local_gateway: --listen: '1.2.3' is not an IPv4 address (such as 127.0.0.1 or 0.0.0.0)"},
      {{"--listen", "8080"}, "local_gateway: --listen: '8080' is not ADDR:PORT (an IPv4 address and a port, such as 127.0.0.1:8080)"},
      {{"--listen", "127.0.0.1:65536"}, "local_gateway: --listen: '65536' is not a port (a whole number from 0 to 65535)"},
      {{"--listen", "127.0.0.1:-1"}, "local_gateway: --listen: '-1' is not a port (a whole number from 0 to 65535)"},
      {{"--listen", "127.0.0.1:"}, "local_gateway: --listen: '' is not a port (a whole number from 0 to 65535)"},
      {{"--listen", "127.0.0.1: 80"}, "local_gateway: --listen: ' 80' is not a port (a whole number from 0 to 65535)"},
      {{"--listen"}, "local_gateway: --listen: 1 required ADDR:PORT missing"},
      {{"--threads", "0"}, "local_gateway: --threads: '0' is not a whole number from 1 to 1024"},
      {{"--threads", "two"}, "local_gateway: --threads: 'two' is not a whole number from 1 to 1024"},
      {{"--threads", "1025"}, "local_gateway: --threads: '1025' is not a whole number from 1 to 1024"},
      {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, "local_gateway: --listen: At Most 1 required but received 2"},
      {{"--journal", "5"}, "local_gateway: --journal requires --inspect"},
      {{"--inspect", "0", "--journal", "0"}, "local_gateway: --journal: '0' is not a whole number from 1 to 100000"},
      {{"--inspect", "0", "--journal", "100001"},
       "local_gateway: --journal: '100001' is not a whole number from 1 to 100000"},
      {{"--inspect", "0", "--journal", "-1"}, "local_gateway: --journal: '-1' is not a whole number from 1 to 100000"},
      {{"--free-requests", "1001"}, "local_gateway: --free-requests: '1001' is not a whole number from 0 to 1000"},
      {{"--free-requests", "-1"}, "local_gateway: --free-requests: '-1' is not a whole number from 0 to 1000"},
      {{"--free-requests", "5x"}, "local_gateway: --free-requests: '5x' is not a whole number from 0 to 1000"},
      {{"--free-requests", ""}, "local_gateway: --free-requests: '' is not a whole number from 0 to 1000"},
      {{"--free-requests"}, "local_gateway: --free-requests: 1 required N missing"},
      {{"--seed", "18446744073709551616"},
       "local_gateway: --seed: '18446744073709551616' is not a whole number from 0 to 18446744073709551615"},
      {{"--seed", "+7"}, "local_gateway: --seed: '+7' is not a whole number from 0 to 18446744073709551615"},
      {{"--seed", "0x10"}, "local_gateway: --seed: '0x10' is not a whole number from 0 to 18446744073709551615"},
      {{"--seed", " 7"}, "local_gateway: --seed: ' 7' is not a whole number from 0 to 18446744073709551615"},
      {{"--network", "5g"},
       "local_gateway: --network: '5g' is not a preset (slow-3g, fast-3g, fast-4g, 3g, edge, lte, very-bad-network, "
       "emulator-gsm, emulator-edge, emulator-umts)"},
      {{"--network", ""}, "local_gateway: --network: '' is not a preset (slow-3g, fast-3g, fast-4g, 3g, edge, lte, "
                          "very-bad-network, emulator-gsm, emulator-edge, emulator-umts)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.line);
    const outcome o = read(r.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, std::string(r.line) + "\nRun 'local_gateway --help' for the options.\n");
    EXPECT_EQ(o.out, "");
  }
}

TEST(CommandLine, HelpAndVersionPrintAndEndWithZero) {
  const outcome help = read({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: local_gateway [OPTIONS]"), std::string::npos) << help.out;
  for (const char* option :
       {"--listen ADDR:PORT", "--threads N", "--free-requests N", "--seed N", "--network PRESET", "--version",
        "--help"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");

  const outcome version = read({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "local_gateway " + std::string(gateway::programVersion) + "\n");
  EXPECT_FALSE(gateway::programVersion.empty());
}

}  // namespace
