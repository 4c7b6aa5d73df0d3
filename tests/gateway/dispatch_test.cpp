// What a client meets before and at the simple endpoints: dispatch, redirects, the
// root page, the catalogue and the shared reply forms.
#include "app.hpp"
#include "services.hpp"
#include "support/gateway_fixture.hpp"
#include "support/memory_client.hpp"

#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using testing_support::gatewayFixture;
using testing_support::rawClient;

class DispatchTest : public gatewayFixture {};

const std::string banner =
    "local_gateway plaintext mock\nPOST /api/v1/generate_qr, /api/v1/scan_qr, /v1/services, /v1/config\n";
const std::string catalogue =
    R"json({"services":[{"available_countries":[],"is_available":true,"service_description":{"card_description":"Local plaintext mock","description":"For CAPTCHA UI test only","service_name":"Velmora Free (mock)"},"service_info":{},"service_protocol":"zrp","service_type":"velmora-free"}],"user_country_code":"ZZ"})json"
    "\n";

// The fixed bodies as they come off the wire, against their known lengths; the tests
// below compare them with the texts above.
TEST_F(DispatchTest, TheFixedBodiesOnTheWireHaveTheirLengths) {
  const struct {
    const char* method;
    const char* target;
    std::size_t length;
  } cases[] = {
      {"GET", "/", 97},                // the endpoint list
      {"POST", "/v1/services", 304},   // the catalogue
      {"GET", "/v1/config", 7},        // "method"
      {"POST", "/v1/config", 5},       // "json", for the empty body
      {"GET", "/nowhere", 19},         // "404 page not found"
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target);
    EXPECT_EQ(r.body.size(), c.length) << c.method << ' ' << c.target;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.length)) << c.method << ' ' << c.target;
    EXPECT_EQ(r.body.back(), '\n') << c.method << ' ' << c.target;
  }
}

// Every request here is answered by the router or the root page, never by an endpoint.
TEST_F(DispatchTest, RoutingTable) {
  const struct {
    const char* method;
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, banner},
      {"POST", "/", 200, banner},
      {"DELETE", "/", 200, banner},
      {"BREW", "/", 200, banner},
      {"GET", "/?x=1&y", 200, banner},
      {"GET", "http://example.test/", 200, banner},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"GET", "/v1", 404, "404 page not found\n"},
      {"POST", "/V1/CONFIG", 404, "404 page not found\n"},
      {"POST", "/v1/services/", 404, "404 page not found\n"},
      {"POST", "/v1/config/x", 404, "404 page not found\n"},
      {"CONNECT", "example.test:443", 404, "404 page not found\n"},
      {"CONNECT", "/v1//services", 404, "404 page not found\n"},
      {"POST", "/v1/services", 200, catalogue},
      {"POST", "/v1/services?x=1", 200, catalogue},
      {"POST", "/v1/%73ervices", 200, catalogue},
      {"POST", "/v1%2Fservices", 200, catalogue},
      {"POST", "http://localhost:8080/v1/services", 200, catalogue},
      {"GET", "/v1/services", 405, "method\n"},
      {"PUT", "/v1/services", 405, "method\n"},
      {"post", "/v1/services", 405, "method\n"},
      {"Post", "/v1/config", 405, "method\n"},
      {"GET", "/api/v1/generate_qr", 405, "method\n"},
      {"GET", "/api/v1/scan_qr", 405, "method\n"},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << ' ' << c.target;
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.target;
      EXPECT_FALSE(r.has("allow")) << c.target;
    }
  }
  EXPECT_TRUE(eventLines().empty());
}

TEST_F(DispatchTest, RootReplyBytes) {
  const auto r = call("GET", "/");
  EXPECT_EQ(r.withoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\nContent-Length: 97\r\n\r\n" +
                banner);
  const auto head = call("HEAD", "/");
  EXPECT_EQ(head.withoutDate(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: *\r\nContent-Length: 97\r\n\r\n");
}

TEST_F(DispatchTest, MethodRefusalBytes) {
  const auto r = call("GET", "/v1/config");
  EXPECT_EQ(r.withoutDate(),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: *\r\nContent-Length: 7\r\n\r\nmethod\n");
  const auto head = call("HEAD", "/api/v1/scan_qr");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.header("content-length"), "7");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(DispatchTest, NonCanonicalPathsRedirect) {
  const struct {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"POST", "//v1/config", "/v1/config"},
      {"POST", "/v1/./config", "/v1/config"},
      {"POST", "/v1/x/../config", "/v1/config"},
      {"GET", "/../../v1/services", "/v1/services"},
      {"GET", "/a//b/", "/a/b/"},
      {"GET", "/a/.", "/a"},
      {"GET", "/v1/%2e%2e/x", "/x"},
      {"GET", "//a%20b", "/a%20b"},
      {"GET", "//%C3%A9?q=%20", "/%C3%A9?q=%20"},
      {"GET", "//x?", "/x"},
      {"GET", "/%2F", "/"},
      {"GET", "http://example.test", "/"},
      {"GET", "http://example.test?a=b", "/?a=b"},
      {"PUT", "//x?a='1'&b=\"2\"", "/x?a='1'&b=\"2\""},
  };
  for (const auto& c : cases) {
    const auto r = call(c.method, c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    if (std::string_view(c.method) == "GET") {
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << c.target;
    } else {
      EXPECT_FALSE(r.has("content-type")) << c.target;
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
  EXPECT_TRUE(eventLines().empty());
}

TEST_F(DispatchTest, RedirectBodiesEscapeTheLocation) {
  const auto get = call("GET", "//v1/config?a='1'&b=<2>");
  const std::string body = "<a href=\"/v1/config?a=&#39;1&#39;&amp;b=&lt;2&gt;\">Moved Permanently</a>.\n\n";
  EXPECT_EQ(get.withoutDate(),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /v1/config?a='1'&b=<2>\r\n"
            "Content-Type: text/html; charset=utf-8\r\nDate: *\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  // HEAD gets the GET's headers, its length included, and no body.
  const auto getOfHead = call("GET", "/v1/./config");
  const auto head = call("HEAD", "/v1/./config");
  std::string headers = getOfHead.withoutDate();
  headers.resize(headers.size() - getOfHead.body.size());
  EXPECT_EQ(head.withoutDate(), headers);
  EXPECT_EQ(head.header("content-length"), std::to_string(getOfHead.body.size()));
  EXPECT_TRUE(head.body.empty());
  const auto post = call("POST", "//v1/config", R"({"service_type":"velmora-free"})");
  EXPECT_EQ(post.withoutDate(), "HTTP/1.1 301 Moved Permanently\r\nLocation: /v1/config\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(DispatchTest, AsteriskTarget) {
  const auto options = call("OPTIONS", "*");
  EXPECT_EQ(options.withoutDate(), "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Length: 0\r\n\r\n");
  rawClient c(port_);
  c.send("GET * HTTP/1.1\r\nHost: test\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->withoutDate(), "HTTP/1.1 400 Bad Request\r\nDate: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.closedByPeer());
}

TEST_F(DispatchTest, CatalogueIgnoresTheBody) {
  const char* bodies[] = {"", "not json at all", "{\"x\":", "\x00\xff\xfe binary", R"({"service_type":"other"})"};
  std::string first;
  for (const char* body : bodies) {
    const auto r = call("POST", "/v1/services", body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, catalogue);
    if (first.empty()) first = r.withoutDate();
    EXPECT_EQ(r.withoutDate(), first);
  }
  // A chunked body, and one behind "Expect: 100-continue", are read to the end first.
  rawClient c(port_);
  c.send("POST /v1/services HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  auto chunked = c.readResponse();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, catalogue);
  c.send("POST /v1/services HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto interim = c.readResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send("abc");
  auto after = c.readResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, catalogue);
}

// The catalogue reads its body to the end, however long, so that the connection
// carries the next request: a body far beyond what the server drains by itself.
TEST_F(DispatchTest, LongCatalogueBodyKeepsTheConnection) {
  const std::string body(300u << 10, 'x');
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 50000) {
    const std::string chunk = body.substr(at, 50000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    chunked += size + chunk + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::string heads[] = {
      "POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
      "POST /v1/services HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
  };
  for (const auto& first : heads) {
    testing_support::memoryClient c(app_->routes(), capture_.log());
    for (std::size_t at = 0; at < first.size(); at += 65536) c.send(first.substr(at, 65536));
    c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto replies = testing_support::parseReplies(c.written());
    ASSERT_TRUE(replies && replies->size() == 2) << c.written().substr(0, 200);
    EXPECT_EQ((*replies)[0].body, catalogue);
    EXPECT_FALSE((*replies)[0].has("connection"));
    EXPECT_EQ((*replies)[1].body, banner);
    EXPECT_FALSE(c.closedByServer());
  }
}

// Bodies the JSON endpoints cannot hold: over 1 MiB, or of values that would cost far
// more than their text to hold. The server refuses them itself, with the connection
// closed and nothing logged; no handler gets to answer them. A body of exactly 1 MiB
// that is mostly one text is served.
TEST_F(DispatchTest, BodiesTooLargeToHoldAre413) {
  constexpr std::size_t limit = httpserver::request::maxBodyInMemory;
  // `head`, then `unit` repeated up to exactly `size` bytes with `tail`.
  const auto exactly = [](std::size_t size, const std::string& head, char unit, const std::string& tail) {
    return head + std::string(size - head.size() - tail.size(), unit) + tail;
  };
  // `head`, then `unit` repeated while the body stays within `limit`, then `tail`.
  const auto upTo = [](std::string head, const std::string& unit, const std::string& tail) {
    while (head.size() + unit.size() + tail.size() <= limit) head += unit;
    return head + tail;
  };
  const std::string zeros = upTo(R"({"service_type":"velmora-free","installation_uuid":"big-1","pad":[0)", ",0", "]}");
  const std::string infoOfZeros = upTo(R"({"qr_uuid":"q","service_info":{"a":[0)", ",0", "]}}");
  const std::string emptyTexts = upTo(R"({"qr_uuid":"q","supported_protocols":["")", R"(,"")", "]}");
  const std::string text = exactly(limit, R"({"service_type":"velmora-free","installation_uuid":"big-2","pad":")", 'x', "\"}");
  const std::string overLimit = exactly(limit + 1, R"({"service_type":"velmora-free","pad":")", 'x', "\"}");
  const std::string refusal =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: *\r\nContent-Length: 22\r\nConnection: close\r\n\r\n413 Payload Too Large\n";
  const struct {
    const char* path;
    const std::string& body;
  } refused[] = {
      {"/v1/config", zeros},
      {"/v1/config", overLimit},
      {"/api/v1/generate_qr", overLimit},
      {"/api/v1/scan_qr", infoOfZeros},
      {"/api/v1/scan_qr", emptyTexts},
  };
  for (const auto& c : refused) {
    rawClient client(port_);
    client.send(requestText("POST", c.path, c.body));
    const auto r = client.readResponse();
    ASSERT_TRUE(r) << c.path << ' ' << c.body.size();
    EXPECT_EQ(r->withoutDate(), refusal) << c.path << ' ' << c.body.size();
    EXPECT_TRUE(client.closedByPeer()) << c.path;
  }
  EXPECT_EQ(eventLines(), std::vector<std::string>{});
  {
    const gateway::tableLock hold(app_->mu());
    EXPECT_FALSE(app_->requests().has(hold, "big-1"));
  }

  ASSERT_EQ(text.size(), limit);
  EXPECT_EQ(call("POST", "/v1/config", text).status, 402);
  const gateway::tableLock hold(app_->mu());
  EXPECT_EQ(app_->requests().count(hold, "big-2"), 1u);
}

TEST_F(DispatchTest, OnlyIPv4IsServed) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port_);
  addr.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// The same checks with a real HTTP client, as a client developer would first try them.
std::string curl(const std::string& args) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(("curl -s " + args + " 2>/dev/null").c_str(), "r"), ::pclose);
  if (!p) return out;
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

TEST_F(DispatchTest, WithCurl) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(curl(base + "/"), banner);
  EXPECT_EQ(curl("-w '%{http_code}' " + base + "/nothing"), "404 page not found\n404");
  EXPECT_EQ(curl("-X POST " + base + "/v1/services"), catalogue);
  EXPECT_EQ(curl("-X POST --data-binary @/dev/null " + base + "/v1/services"), catalogue);
  // Following the redirect of a POST with GET lands on the method check.
  EXPECT_EQ(curl("-L -w '%{http_code}' -d '{}' " + base + "//v1/config"), "method\n405");
  EXPECT_EQ(curl("--path-as-is -o /dev/null -w '%{http_code} %{redirect_url}' " + base + "/v1/./config"),
            "301 " + base + "/v1/config");
}

}  // namespace
