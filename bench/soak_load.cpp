// soak_load: a bounded mixed-traffic soak against a running gateway, over loopback only.
//
// Many keep-alive connections, each a client that runs one scenario after another at a
// shared, bounded rate: the catalogue; config requests (plain, refresh, wrong and
// malformed answers, answers to consumed or unknown challenges, other service types,
// undecodable bodies); pairing (register then scan, a second and a third scan, a
// registration that hangs up before its scan, one replaced by a second registration
// with the same QR id, refused registrations and scans); the root page, redirects and
// refused methods; and, each on a connection of its own, garbage (random bytes, broken
// heads, smuggling shapes) and cut bodies (a Content-Length longer than what is sent,
// then a close). Every reply is checked: its status, its headers and its body to the
// byte where they are fixed, the shape of each fresh challenge (a 20-character id and
// a 240 x 80 PNG picture in base64) where they are not.
//
// The right digits of a challenge never cross HTTP, so no answer sent here is known to
// be right; the in-process tests answer challenges right. A six-digit guess is right
// one time in a million, and is then checked as a right answer.
//
// The server's log (its standard error, a file) is followed as well: a registration is
// scanned once the server has logged it, and every line the server writes is held
// against the lines the replies call for, both ways, so that a lost, doubled or
// unexpected log line counts as an error. Lines that are not the server's own (a
// sanitizer's report) count as errors too.
//
// Usage: soak_load --seconds S --log PATH [--pid PID] [--port 8080] [--connections 48]
//                  [--rate 800] [--max-waiting 64] [--seed N] [--report 30]
//                  [--reply-timeout 15]
// --rate bounds the scenarios begun per second over all connections; --max-waiting
// bounds the replaced registrations left waiting for their 408 at one time. Every
// scenario begins before the deadline; the last replaced registrations end at most
// 125 s after it. Exits 0 when no error was seen.
#include "server_watch.hpp"
#include "support/base64.hpp"
#include "support/png_reader.hpp"
#include "support/reply.hpp"
#include "support/timestamp.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using clock_type = std::chrono::steady_clock;
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "soak_load: %s\n", what.c_str());
  std::exit(2);
}

struct options {
  double seconds = 0;
  std::string log;
  int pid = 0;
  std::uint16_t port = 8080;
  int connections = 48;
  double rate = 800;
  int maxWaiting = 64;
  std::uint64_t seed = 0;  // 0: from the clock
  int report = 30;
  int replyTimeout = 15;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--seconds") o.seconds = std::stod(value());
    else if (a == "--log") o.log = value();
    else if (a == "--pid") o.pid = std::stoi(value());
    else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--connections") o.connections = std::stoi(value());
    else if (a == "--rate") o.rate = std::stod(value());
    else if (a == "--max-waiting") o.maxWaiting = std::stoi(value());
    else if (a == "--seed") o.seed = std::stoull(value());
    else if (a == "--report") o.report = std::stoi(value());
    else if (a == "--reply-timeout") o.replyTimeout = std::stoi(value());
    else die("unknown argument " + std::string(a));
  }
  if (o.seconds <= 0) die("--seconds must be positive");
  if (o.log.empty()) die("--log, the server's standard error as a file, is required");
  if (o.connections <= 0 || o.connections > 1000) die("--connections must be 1 to 1000");
  if (o.rate <= 0 || o.rate > 100000) die("--rate must be above 0 and at most 100000");
  if (o.maxWaiting < 0 || o.maxWaiting > 10000) die("--max-waiting must be 0 to 10000");
  if (o.report <= 0 || o.replyTimeout <= 0) die("--report and --reply-timeout must be positive");
  return o;
}

using bench::statusKb;

// Bytes as a reader can see them in an error message: printable ASCII as it is, the
// rest escaped, at most `limit` bytes of the input.
std::string printable(std::string_view bytes, std::size_t limit = 240) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\\') out += "\\\\";
    else if (b == '\r') out += "\\r";
    else if (b == '\n') out += "\\n";
    else if (b >= 0x20 && b < 0x7f) out.push_back(static_cast<char>(b));
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

// --- what the server answers, to the byte ---------------------------------------------

const std::string catalogue =
    R"json({"services":[{"available_countries":[],"is_available":true,"service_description":{"card_description":"Local plaintext mock","description":"For CAPTCHA UI test only","service_name":"Velmora Free (mock)"},"service_info":{},"service_protocol":"zrp","service_type":"velmora-free"}],"user_country_code":"ZZ"})json"
    "\n";
const std::string banner =
    "local_gateway plaintext mock\nPOST /api/v1/generate_qr, /api/v1/scan_qr, /v1/services, /v1/config\n";
const std::string verifiedMessage =
    "mock gateway: captcha ok \xE2\x80\x94 no vpn:// config in this mock (expect empty-config error in client)";
const std::string ellipsis = "\xE2\x80\xA6";

using testing_support::jsonReply;
using testing_support::plainReply;
using testing_support::reason;
using testing_support::replyText;

// The server's own refusal of a request it cannot serve; the connection closes after it.
std::string refusal(int status) {
  return plainReply(status, std::to_string(status) + " " + std::string(reason(status)), true);
}
std::string bannerReply(bool close = false, bool head = false) {
  return replyText(200, {{"Content-Type", "text/plain; charset=utf-8"}}, banner, close, head);
}
// An HTTP/1.0 reply on a connection that stays open says so, last of its headers.
std::string keptAlive(std::string reply) {
  reply.insert(reply.find("\r\n\r\n") + 2, "Connection: keep-alive\r\n");
  return reply;
}
std::string catalogueReply(bool close = false) { return jsonReply(200, catalogue, close); }
std::string messageReply(int status, std::string_view message) {
  return jsonReply(status, "{\"message\":\"" + std::string(message) + "\"}\n");
}
std::string redirectReply(std::string_view location, std::string_view method) {
  if (method != "GET" && method != "HEAD") return replyText(301, {{"Location", location}}, "");
  std::string body = "<a href=\"";
  body.append(location).append("\">Moved Permanently</a>.\n\n");
  return replyText(301, {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}}, body, false,
                   method == "HEAD");
}

const std::string otherServiceReply = messageReply(200, "mock: only velmora-free");
const std::string verifiedReply =
    jsonReply(200, "{\"captcha_verified\":true,\"message\":\"" + verifiedMessage + "\"}\n");
const std::string badRequestReply =
    messageReply(400, "Bad Request. The payload is missing required fields or contains invalid values.");
const std::string scanOKReply = messageReply(200, "OK");
const std::string conflictReply = messageReply(409, "Conflict: Config already submitted for this QR session.");
const std::string notFoundReply = messageReply(404, "Not Found: QR session not found or expired.");
const std::string forbiddenReply =
    jsonReply(403, "{\"detail\":\"Forbidden: Invalid API key or unauthorized request.\"}\n");
const std::string timeoutReply = messageReply(408, "Request Timeout: No config received within the allowed time.");

using testing_support::maskDates;

std::string request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extra = {}) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n").append(extra);
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n";
  r.append(body);
  return r;
}

std::string chunkedRequest(std::string_view target, std::string_view body, std::mt19937_64& rng) {
  std::string r = "POST ";
  r.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nTransfer-Encoding: chunked\r\n\r\n");
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + rng() % 40);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    r.append(size).append(body.substr(at, n)).append("\r\n");
    at += n;
  }
  r += "0\r\n\r\n";
  return r;
}

// --- the picture of a challenge ---------------------------------------------------------

std::uint32_t bigEndian32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// What is wrong with a challenge's picture, or "" when it is a 240 x 80 PNG file.
// `whole` reads every pixel through libpng; otherwise the signature and the IHDR chunk
// alone are read.
std::string pictureFault(std::string_view base64, bool whole) {
  const std::optional<std::string> decoded = testing_support::base64Decode(base64);
  if (!decoded) return "the picture is not base64";
  const std::string& png = *decoded;
  static constexpr std::string_view signature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 33 || png.substr(0, 8) != signature || png.substr(12, 4) != "IHDR") return "not a PNG file";
  if (bigEndian32(png, 16) != 240 || bigEndian32(png, 20) != 80) {
    return "a picture of " + std::to_string(bigEndian32(png, 16)) + " x " + std::to_string(bigEndian32(png, 20));
  }
  if (!whole) return {};
  std::string failure;
  if (!testing_support::readPng(png, &failure)) return "libpng cannot read the picture: " + failure;
  return {};
}

// --- the server's log -------------------------------------------------------------------

// Follows the server's log file. Each event line the replies call for is expected (by
// its message, without the time stamp); each one the server writes is checked off, in
// either order, so that what is left at the end was lost or was never called for.
class serverLog {
 public:
  explicit serverLog(const std::string& path) : lines_(path, false) {
    if (lines_.error() != 0) die("cannot open the server's log " + path + ": " + std::strerror(lines_.error()));
  }

  void poll() {
    lines_.poll([this](std::string_view line) { take(line); });
  }

  void expect(const std::string& message) { settle(message, +1); }

  // How many times the registration of this QR id (as the log shows it) was logged.
  std::size_t registrations(const std::string& logged) const {
    const auto it = registered_.find(logged);
    return it == registered_.end() ? 0 : it->second;
  }
  void forgetRegistrations(const std::string& logged) { registered_.erase(logged); }

  bool settled() const { return balance_.empty(); }

  // Lines called for and not written, and lines written and not called for.
  std::pair<std::vector<std::string>, std::vector<std::string>> unsettled() const {
    std::vector<std::string> missing, unexpected;
    for (const auto& [message, count] : balance_) {
      for (long i = 0; i < std::abs(count) && i < 5; ++i) (count > 0 ? missing : unexpected).push_back(message);
    }
    return {missing, unexpected};
  }
  std::pair<std::size_t, std::size_t> unsettledCounts() const {
    std::size_t missing = 0, unexpected = 0;
    for (const auto& [message, count] : balance_) (count > 0 ? missing : unexpected) += static_cast<std::size_t>(std::abs(count));
    return {missing, unexpected};
  }

  std::map<std::string, std::size_t> events;  // per event ("captcha ISSUED", ...)
  std::size_t startupLines = 0;
  std::size_t droppedLines = 0;  // as the logger's own "lines dropped" lines tell
  std::size_t otherCount = 0;    // the server's own lines of other kinds
  std::size_t foreignCount = 0;  // lines without the server's time stamp
  std::vector<std::string> other;
  std::vector<std::string> foreign;

 private:
  static bool stamped(std::string_view line) {
    return line.size() >= 20 && testing_support::isTimestamp(line.substr(0, 20));
  }

  void take(std::string_view line) {
    if (!stamped(line)) {
      ++foreignCount;
      if (foreign.size() < 40) foreign.emplace_back(line.substr(0, 300));
      return;
    }
    const std::string_view message = line.substr(20);
    static constexpr std::string_view startup =
        "plaintext mock listening on tcp4 0.0.0.0:8080  GET /  POST /v1/services  POST /v1/config  "
        "POST /api/v1/generate_qr  POST /api/v1/scan_qr";
    if (message == startup) {
      ++startupLines;
      return;
    }
    static constexpr std::array<std::string_view, 6> kinds = {"captcha ISSUED ",     "captcha REFRESH ",
                                                              "captcha REJECTED ",   "captcha VERIFIED ",
                                                              "pairing REGISTERED ", "pairing COMPLETED "};
    for (const std::string_view kind : kinds) {
      if (!message.starts_with(kind)) continue;
      ++events[std::string(kind.substr(0, kind.size() - 1))];
      settle(std::string(message), -1);
      if (kind == "pairing REGISTERED ") {
        static constexpr std::string_view uuid = "pairing REGISTERED uuid=", ttl = " ttl=2m0s";
        if (message.ends_with(ttl)) {
          ++registered_[std::string(message.substr(uuid.size(), message.size() - uuid.size() - ttl.size()))];
        }
      }
      return;
    }
    static constexpr std::string_view dropped = "log: ";
    if (message.starts_with(dropped) && message.ends_with(" lines dropped")) {
      droppedLines += std::strtoull(std::string(message.substr(dropped.size())).c_str(), nullptr, 10);
    }
    ++otherCount;
    if (other.size() < 40) other.emplace_back(line.substr(0, 300));
  }

  void settle(const std::string& message, long by) {
    auto [it, inserted] = balance_.try_emplace(message, 0);
    it->second += by;
    if (it->second == 0) balance_.erase(it);
  }

  bench::logLines lines_;
  std::unordered_map<std::string, long> balance_;
  std::unordered_map<std::string, std::size_t> registered_;
};

// --- one connection to the server ------------------------------------------------------

using testing_support::response;

enum class got { reply, eof, cut, timeout, malformed, failed };

std::string_view gotText(got g) {
  switch (g) {
    case got::reply: return "a reply";
    case got::eof: return "the connection closed with no reply";
    case got::cut: return "the connection closed inside a reply";
    case got::timeout: return "no reply in time";
    case got::malformed: return "a malformed reply";
    case got::failed: return "a connection error";
  }
  return "?";
}

class connection {
 public:
  explicit connection(asio::any_io_executor ex) : socket_(std::move(ex)) {}

  bool isOpen() const { return socket_.is_open(); }

  asio::awaitable<bool> open(std::uint16_t port, clock_type::duration timeout) {
    close();
    in_.clear();
    asio::steady_timer timer(socket_.get_executor(), timeout);
    const tcp::endpoint server(asio::ip::address_v4::loopback(), port);
    auto result = co_await (socket_.async_connect(server, asTuple) || timer.async_wait(asTuple));
    if (result.index() != 0 || std::get<0>(std::get<0>(result))) {
      close();
      co_return false;
    }
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    co_return true;
  }

  // Writes all of `bytes`; in a few pieces with short pauses between them when
  // `splitter` is given, so that the server meets every read boundary.
  asio::awaitable<bool> send(std::string_view bytes, clock_type::duration timeout,
                             std::mt19937_64* splitter = nullptr) {
    std::vector<std::size_t> cuts;
    if (splitter && bytes.size() > 1) {
      const int pieces = 1 + static_cast<int>((*splitter)() % 3);
      for (int i = 0; i < pieces; ++i) cuts.push_back(1 + (*splitter)() % (bytes.size() - 1));
      std::sort(cuts.begin(), cuts.end());
    }
    cuts.push_back(bytes.size());
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
      if (cut <= at) continue;
      if (at > 0) {
        asio::steady_timer pause(socket_.get_executor(), std::chrono::microseconds(200 + (*splitter)() % 1500));
        co_await pause.async_wait(asTuple);
      }
      asio::steady_timer timer(socket_.get_executor(), timeout);
      auto result = co_await (asio::async_write(socket_, asio::buffer(bytes.substr(at, cut - at)), asTuple) ||
                              timer.async_wait(asTuple));
      if (result.index() != 0 || std::get<0>(std::get<0>(result))) co_return false;
      at = cut;
    }
    co_return true;
  }

  // Reads one whole reply (a reply to HEAD has no body).
  asio::awaitable<got> read(response& r, bool head, clock_type::duration timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
      if (const int taken = takeReply(r, head)) co_return taken > 0 ? got::reply : got::malformed;
      const got g = co_await more(deadline);
      if (g != got::reply) co_return g;
    }
  }

  // Reads everything until the server closes; got::reply when it closed in time.
  asio::awaitable<got> readToEnd(std::string& out, clock_type::duration timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
      const got g = co_await more(deadline);
      if (g == got::eof || g == got::cut || g == got::failed) {
        out = std::move(in_);
        in_.clear();
        co_return g == got::failed ? got::failed : got::reply;
      }
      if (g != got::reply) {
        out = std::move(in_);
        in_.clear();
        co_return g;
      }
    }
  }

  void halfClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  // Closes with a reset rather than the orderly end.
  void reset() {
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    close();
  }
  void close() {
    error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
  }

 private:
  // Reads what has come; got::reply when some bytes were added.
  asio::awaitable<got> more(clock_type::time_point deadline) {
    char buf[16 << 10];
    asio::steady_timer timer(socket_.get_executor(), deadline);
    auto result = co_await (socket_.async_read_some(asio::buffer(buf), asTuple) || timer.async_wait(asTuple));
    if (result.index() != 0) co_return got::timeout;
    const auto [ec, n] = std::get<0>(result);
    in_.append(buf, n);
    if (ec == asio::error::eof) co_return in_.empty() ? got::eof : got::cut;
    if (ec) co_return got::failed;
    co_return got::reply;
  }

  // 1 with a whole reply taken off the front of in_, 0 while it is not whole yet, -1
  // when what came is no reply the server writes (each of which has one Content-Length).
  int takeReply(response& r, bool head) {
    if (in_.find("\r\n\r\n") == std::string::npos) return in_.size() > (64u << 10) ? -1 : 0;
    const testing_support::replyRead got = testing_support::readReply(in_, head, r);
    if (got.shape == testing_support::replyShape::partial) return 0;
    if (got.shape == testing_support::replyShape::malformed || r.count("content-length") != 1) return -1;
    in_.erase(0, got.size);
    return 1;
  }

  tcp::socket socket_;
  std::string in_;
};

// --- the kinds of scenario and what is counted of them ---------------------------------

enum kindId : int {
  kCatalogue,
  kConfigPlain,
  kConfigRefresh,
  kConfigWrong,
  kConfigMalformed,
  kConfigStale,
  kConfigOther,
  kConfigBadJSON,
  kConfigIncomplete,
  kMisc,
  kPairComplete,
  kPairHangup,
  kPairAbandon,
  kPairReplace,
  kPairRefused,
  kGarbageRandom,
  kGarbageHead,
  kGarbageSmuggle,
  kGarbageCut,
  kindCount
};

struct kindInfo {
  const char* name;
  double weight;
  const char* what;
};

constexpr std::array<kindInfo, kindCount> kinds = {{
    {"catalogue", 18, "POST /v1/services, bodies empty, JSON, random bytes, chunked, large"},
    {"config.plain", 10, "plain request: 402 rate_limit_exceeded with a fresh challenge"},
    {"config.refresh", 6, "refresh_captcha true (with or without an answer): 200 and a fresh challenge"},
    {"config.wrong", 12, "an answer to a live challenge that is not known to be right: 402 invalid_captcha"},
    {"config.malformed", 5, "an answer holding a letter or other byte (the challenge stays live): 402"},
    {"config.stale", 4, "an answer to a consumed or never-issued challenge: 402 invalid_captcha"},
    {"config.other", 3, "other service types, null, {}: 200 mock: only velmora-free"},
    {"config.badjson", 3, "empty, white space, non-object and malformed bodies: 400 json"},
    {"config.incomplete", 2, "an id without a solution or the reverse: a plain request"},
    {"misc", 8, "root page, 404, 405, 301 redirects, OPTIONS *, HTTP/1.0"},
    {"pair.complete", 6, "register, scan 200, second scan 409 (or 404), registration 200, third scan 404"},
    {"pair.hangup", 2, "register, hang up, scan 200 all the same, then 409 until 404"},
    {"pair.abandon", 1, "register and hang up with no scan"},
    {"pair.replace", 1, "register, register again with the same id, scan: second 200, first 408"},
    {"pair.refused", 3, "refused registrations and scans: 400, 403, 404, 405"},
    {"garbage.random", 3, "random bytes on a connection of their own: 400 or silence, then close"},
    {"garbage.head", 3, "broken heads: 400 or 431, then close"},
    {"garbage.smuggle", 3, "smuggling shapes with a request behind them: one 400, then close"},
    {"garbage.cut", 4, "cut bodies and heads: half-closed (the reply checked) or closed"},
}};

struct kindStats {
  std::uint64_t runs = 0;
  std::uint64_t requests = 0;
  std::uint64_t errors = 0;
  std::map<std::string, std::uint64_t> notes;
};

// --- fixed tables of requests ----------------------------------------------------------

struct fixedCase {
  std::string name;
  std::string bytes;
  std::string expected;  // masked
  bool head = false;
  bool closes = false;  // the server closes the connection after the reply
};

std::vector<fixedCase> miscCases() {
  return {
      {"GET /", request("GET", "/", ""), bannerReply()},
      {"HEAD /", request("HEAD", "/", ""), bannerReply(false, true), true},
      {"DELETE /?x=1", request("DELETE", "/?x=1", ""), bannerReply()},
      {"POST / with a body", request("POST", "/", "{\"a\":1}"), bannerReply()},
      {"GET /index.html", request("GET", "/index.html", ""), plainReply(404, "404 page not found")},
      {"POST /v1/services/", request("POST", "/v1/services/", ""), plainReply(404, "404 page not found")},
      {"POST /V1/CONFIG", request("POST", "/V1/CONFIG", "{}"), plainReply(404, "404 page not found")},
      {"GET /v1/services", request("GET", "/v1/services", ""), plainReply(405, "method")},
      {"HEAD /api/v1/scan_qr", request("HEAD", "/api/v1/scan_qr", ""), plainReply(405, "method", false, true), true},
      {"post /v1/services", request("post", "/v1/services", ""), plainReply(405, "method")},
      {"PUT /v1/config", request("PUT", "/v1/config", "{}"), plainReply(405, "method")},
      {"GET /api/v1/generate_qr", request("GET", "/api/v1/generate_qr", ""), plainReply(405, "method")},
      {"POST //v1/config", request("POST", "//v1/config", "{}"), redirectReply("/v1/config", "POST")},
      {"POST /v1/./config?x=1", request("POST", "/v1/./config?x=1", ""), redirectReply("/v1/config?x=1", "POST")},
      {"GET /v1/./services", request("GET", "/v1/./services", ""), redirectReply("/v1/services", "GET")},
      {"HEAD /v1/./services", request("HEAD", "/v1/./services", ""), redirectReply("/v1/services", "HEAD"), true},
      {"GET /..", request("GET", "/..", ""), redirectReply("/", "GET")},
      {"GET /a/../../v1/config", request("GET", "/a/../../v1/config", ""), redirectReply("/v1/config", "GET")},
      {"OPTIONS *", request("OPTIONS", "*", ""), replyText(200, {}, "")},
      {"GET *", request("GET", "*", ""), replyText(400, {}, "", true), false, true},
      {"GET / HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       keptAlive(bannerReply())},
      {"GET / HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", bannerReply(), false, true},
  };
}

// Broken heads: the server refuses each and closes.
std::vector<fixedCase> headCases() {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n";
  const std::string post = "POST /v1/services HTTP/1.1\r\nHost: a\r\n";
  std::string nineEmptyLines;
  for (int i = 0; i < 9; ++i) nineEmptyLines += "\r\n";
  const std::string chunkedConfig = "POST /v1/config HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"a header line without a colon", get + "Bad Header\r\n\r\n", refusal(400)},
      {"HTTP/9.9", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", refusal(400)},
      {"lines ending in a bare LF", "GET / HTTP/1.1\nHost: a\n\n", refusal(400)},
      {"a bare LF inside the head", get + "X: a\nY: b\r\n\r\n", refusal(400)},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", refusal(400)},
      {"two Host headers", get + "Host: b\r\n\r\n", refusal(400)},
      {"a NUL in a value", get + std::string("X: a\0b\r\n\r\n", 10), refusal(400)},
      {"a target without a slash", "GET x HTTP/1.1\r\nHost: a\r\n\r\n", refusal(400)},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", refusal(400)},
      {"control bytes for a method", "\x01\x02garbage\r\n\r\n", refusal(400)},
      {"nine empty lines first", nineEmptyLines + get + "\r\n", refusal(400)},
      {"a head of 70,000 bytes", get + "X: " + std::string(70000, 'a') + "\r\n\r\n", refusal(431)},
      {"a target of 70,000 bytes", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", refusal(431)},
      {"a chunk-size line of 5,000 bytes", chunkedConfig + "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n",
       refusal(400)},
      {"a chunk-size line of 70,000 bytes", chunkedConfig + "1;" + std::string(70000, 'e') + "\r\nx\r\n0\r\n\r\n",
       refusal(400)},
      {"a trailer of 70,000 bytes", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(70000, 't') +
                                        "\r\n\r\n",
       refusal(431)},
      {"a declared body of 100 MiB", "POST /v1/config HTTP/1.1\r\nHost: a\r\nContent-Length: 104857600\r\n\r\n{",
       refusal(413)},
  };
}

// Framing that two parties could read differently; a request follows each, which the
// server must never answer.
std::vector<fixedCase> smuggleCases() {
  const std::string post = "POST /v1/services HTTP/1.1\r\nHost: a\r\n";
  const std::string behind = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<fixedCase> cases = {
      {"Content-Length and Transfer-Encoding", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}},
      {"Transfer-Encoding and Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", {}},
      {"two different Content-Length", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", {}},
      {"two equal Content-Length", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nabcde", {}},
      {"Transfer-Encoding gzip", post + "Transfer-Encoding: gzip\r\n\r\n", {}},
      {"Transfer-Encoding gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", {}},
      {"Transfer-Encoding chunked, chunked", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", {}},
      {"Transfer-Encoding xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", {}},
      {"two Transfer-Encoding", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}},
      {"Transfer-Encoding in HTTP/1.0", "POST /v1/services HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {}},
      {"Transfer-Encoding with a space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", {}},
      {"Content-Length +5", post + "Content-Length: +5\r\n\r\nabcde", {}},
      {"Content-Length -1", post + "Content-Length: -1\r\n\r\n", {}},
      {"Content-Length 0x5", post + "Content-Length: 0x5\r\n\r\nabcde", {}},
      {"Content-Length of 23 digits", post + "Content-Length: 99999999999999999999999\r\n\r\n", {}},
      {"two Host headers and a body", "POST /v1/config HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 2\r\n\r\n{}", {}},
  };
  for (fixedCase& c : cases) {
    c.bytes += behind;
    c.expected = refusal(400);
  }
  return cases;
}

// Bodies cut short: the client half-closes after what it sent, and reads the reply.
std::vector<fixedCase> cutCases() {
  auto cut = [](std::string_view target, std::string_view sent) {
    std::string r = "POST ";
    r.append(target).append(" HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n").append(sent);
    return r;
  };
  auto cutChunked = [](std::string_view target) {
    std::string r = "POST ";
    r.append(target).append(" HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"ser");
    return r;
  };
  const std::string json = plainReply(400, "json", true);
  return {
      {"config", cut("/v1/config", "{\"service_type\":\"velmora-free\""), json},
      {"config, chunked", cutChunked("/v1/config"), json},
      {"generate_qr", cut("/api/v1/generate_qr", "{\"qr_uuid\":\"x\""), json},
      {"scan_qr", cut("/api/v1/scan_qr", "{"), json},
      {"catalogue", cut("/v1/services", "abc"), catalogueReply(true)},
      {"catalogue, chunked", cutChunked("/v1/services"), catalogueReply(true)},
      {"root", cut("/", "abc"), bannerReply(true)},
      {"a head", "POST /v1/config HTTP/1.1\r\nHost: a\r\nContent-Le", ""},
  };
}

// --- installation ids and how the log writes them --------------------------------------

struct ledgerKey {
  std::string member;  // the installation_uuid member of a body, "" for none
  std::string logged;  // the ledger key as the log line shows it
};

std::vector<ledgerKey> specialKeys() {
  return {
      {R"("installation_uuid":"anonymous")", "anonymous"},
      {R"("installation_uuid":"")", "anonymous"},
      {R"("installation_uuid":5)", "anonymous"},
      {R"("installation_uuid":null)", "anonymous"},
      {R"("Installation_UUID":"case")", "anonymous"},
      {R"("installation_uuid":"line\nfeed")", R"(line\nfeed)"},
      {R"("installation_uuid":"back\\slash\\n")", R"(back\\slash\\n)"},
      {R"("installation_uuid":"tab\tand\u0001")", R"(tab\tand\x01)"},
      {R"("installation_uuid":"sep\u2028arator")", R"(sep\u2028arator)"},
      {R"("installation_uuid":"caf\u00e9")", "caf\xC3\xA9"},
      {"\"installation_uuid\":\"bad\xFF" "byte\"", "bad\xEF\xBF\xBD" "byte"},
      {R"("installation_uuid":"<&>\"q\"")", R"(<&>"q")"},
      {R"("installation_uuid":"  ")", "  "},
      {"\"installation_uuid\":\"" + std::string(300, 'k') + "\"", std::string(256, 'k') + ellipsis + "(300 bytes)"},
  };
}

// --- the soak ---------------------------------------------------------------------------

class soak;

class client {
 public:
  client(soak& s, int index, std::uint64_t seed);
  asio::awaitable<void> run();

 private:
  asio::awaitable<void> scenario(kindId k);

  // Sends one request on the keep-alive connection and reads its reply; false, with
  // the error counted, when no reply came.
  asio::awaitable<bool> exchange(kindId k, const std::string& bytes, response& r, bool head = false);
  // An exchange whose whole reply is fixed.
  asio::awaitable<bool> expectReply(kindId k, const std::string& bytes, const std::string& expected,
                                    const std::string& what, bool head = false);
  // Checks a reply that carries a fresh challenge to the byte; its id, or "" after an
  // error. An empty `error` for the refresh reply, which has none.
  std::string checkChallenge(kindId k, const response& r, int status, std::string_view error, std::string_view hint,
                             const std::string& what);

  asio::awaitable<void> catalogueRun();
  asio::awaitable<void> configRun(kindId k);
  asio::awaitable<void> miscRun();
  asio::awaitable<void> pairRun(kindId k);
  asio::awaitable<void> pairRefusedRun();
  asio::awaitable<void> garbageRun(kindId k);

  ledgerKey pickKey();
  std::string configBody(const ledgerKey& key, std::string_view members);
  std::string configRequest(const std::string& body);
  std::string takeLive();

  soak& s_;
  int index_;
  std::mt19937_64 rng_;
  connection ka_;
  std::deque<std::string> live_;      // challenges this client was given and has not answered
  std::deque<std::string> consumed_;  // challenges a verification has consumed
};

class soak {
 public:
  soak(const options& o, asio::io_context& io)
      : o_(o), io_(io), log(o.log), interval_(std::chrono::duration_cast<clock_type::duration>(
                                        std::chrono::duration<double>(1.0 / o.rate))) {
    start_ = clock_type::now();
    deadline_ = start_ + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));
    // Replaced registrations hold a connection for their whole wait: none begins later
    // than 125 s before the deadline, or half-way through a shorter run.
    replaceCutoff_ = std::max(deadline_ - 125s, start_ + (deadline_ - start_) / 2);
    nextSlot_ = start_;
    const std::uint64_t seed = o.seed ? o.seed : static_cast<std::uint64_t>(start_.time_since_epoch().count());
    seed_ = seed;
    std::mt19937_64 tagRng(seed);
    static constexpr std::string_view alnum = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 3; ++i) runTag_.push_back(alnum[tagRng() % alnum.size()]);
    double total = 0;
    for (const auto& k : kinds) total += k.weight;
    double sum = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      sum += kinds[i].weight / total;
      cumulative_[i] = sum;
    }
  }

  asio::awaitable<void> main();

  // The start of the next scenario, at the bounded rate; false once the run is over.
  asio::awaitable<bool> slot() {
    const auto now = clock_type::now();
    if (now >= deadline_) co_return false;
    // A client that fell behind does not make up for more than a few slots at once.
    if (nextSlot_ < now - 50 * interval_) nextSlot_ = now - 50 * interval_;
    const auto at = nextSlot_;
    nextSlot_ += interval_;
    if (at > now) {
      asio::steady_timer timer(io_, at);
      co_await timer.async_wait(asTuple);
    }
    co_return clock_type::now() < deadline_;
  }

  kindId pick(std::mt19937_64& rng) {
    const double x = std::uniform_real_distribution<double>(0, 1)(rng);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (x < cumulative_[i]) return static_cast<kindId>(i);
    }
    return kCatalogue;
  }

  // A QR id unique to this run. Its first 10 bytes, all the log shows of it, are unique
  // as well; one in three is long, as a UUID is.
  std::string qrID(std::mt19937_64& rng) {
    static constexpr std::string_view alnum = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string id = runTag_;
    std::uint64_t n = nextQR_++;
    for (int i = 0; i < 7; ++i, n /= alnum.size()) id.push_back(alnum[n % alnum.size()]);
    if (rng() % 3 == 0) {
      char tail[40];
      std::snprintf(tail, sizeof tail, "-4000-8000-%012llx", static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
      id += tail;
    }
    return id;
  }
  static std::string shortID(const std::string& id) { return id.size() > 10 ? id.substr(0, 10) + ellipsis : id; }

  // Waits until the server has logged `count` registrations of this QR id.
  asio::awaitable<bool> registered(const std::string& qr, std::size_t count) {
    const auto until = clock_type::now() + std::chrono::seconds(o_.replyTimeout);
    for (;;) {
      log.poll();
      if (log.registrations(shortID(qr)) >= count) co_return true;
      if (clock_type::now() > until) co_return false;
      asio::steady_timer timer(io_, 2ms);
      co_await timer.async_wait(asTuple);
    }
  }

  void fail(kindId k, const std::string& what, std::string_view expected = {}, std::string_view actual = {}) {
    ++stats[k].errors;
    ++errors;
    if (errorLines.size() >= 40) return;
    std::string line = std::string(kinds[k].name) + ": " + what;
    if (!expected.empty() || !actual.empty()) {
      std::size_t at = 0;
      while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
      line += "\n    differ from byte " + std::to_string(at) + "\n    expected: " + printable(expected) +
              "\n    got:      " + printable(actual);
    }
    errorLines.push_back(std::move(line));
  }
  void note(kindId k, const std::string& what) { ++stats[k].notes[what]; }

  // A registration replaced by another with the same QR id: waits for its 408, then
  // checks that no session is left under the id. The caller counts it in `waiting`.
  asio::awaitable<void> awaitReplaced(std::unique_ptr<connection> first, std::string qr, clock_type::time_point sent);

  // Challenges handed out and consumed, as the replies tell.
  void challengeIssued() { ++challengesIssued; }
  void challengeConsumed() { ++challengesConsumed; }

  const options& o_;
  asio::io_context& io_;
  serverLog log;
  std::array<kindStats, kindCount> stats{};
  std::uint64_t errors = 0;
  std::vector<std::string> errorLines;
  std::uint64_t challengesIssued = 0;
  std::uint64_t challengesConsumed = 0;
  int waiting = 0;    // replaced registrations awaiting their 408
  int replacing = 0;  // scenarios that will leave one waiting
  int waitingPeak = 0;
  int running = 0;  // clients still running
  std::vector<fixedCase> misc = miscCases();
  std::vector<fixedCase> heads = headCases();
  std::vector<fixedCase> smuggles = smuggleCases();
  std::vector<fixedCase> cuts = cutCases();
  std::vector<ledgerKey> specials = specialKeys();
  clock_type::time_point replaceCutoff_;
  clock_type::time_point deadline_;
  clock_type::time_point start_;
  std::uint64_t seed_ = 0;

 private:
  asio::awaitable<void> reporter();
  void summary(double drainSeconds);
  std::uint64_t totalRuns() const {
    std::uint64_t n = 0;
    for (const auto& s : stats) n += s.runs;
    return n;
  }
  std::uint64_t totalRequests() const {
    std::uint64_t n = 0;
    for (const auto& s : stats) n += s.requests;
    return n;
  }

  clock_type::duration interval_;
  clock_type::time_point nextSlot_;
  std::array<double, kindCount> cumulative_{};
  std::string runTag_;
  std::uint64_t nextQR_ = 0;
  std::vector<std::unique_ptr<client>> clients_;
};

client::client(soak& s, int index, std::uint64_t seed) : s_(s), index_(index), rng_(seed), ka_(s.io_.get_executor()) {}

asio::awaitable<void> client::run() {
  while (co_await s_.slot()) {
    kindId k = s_.pick(rng_);
    // Replaced registrations are bounded in number and end before the run does.
    if (k == kPairReplace &&
        (s_.waiting + s_.replacing >= s_.o_.maxWaiting || clock_type::now() >= s_.replaceCutoff_)) {
      k = kPairComplete;
    }
    // An answer to a live challenge needs one.
    if ((k == kConfigWrong || k == kConfigMalformed) && live_.empty()) k = kConfigStale;
    ++s_.stats[k].runs;
    // A replaced registration's wait is counted in `waiting` from the moment it begins;
    // until then its scenario holds a place of its own.
    if (k == kPairReplace) ++s_.replacing;
    co_await scenario(k);
    if (k == kPairReplace) --s_.replacing;
  }
  ka_.close();
  --s_.running;
}

asio::awaitable<void> client::scenario(kindId k) {
  switch (k) {
    case kCatalogue: co_await catalogueRun(); break;
    case kConfigPlain:
    case kConfigRefresh:
    case kConfigWrong:
    case kConfigMalformed:
    case kConfigStale:
    case kConfigOther:
    case kConfigBadJSON:
    case kConfigIncomplete: co_await configRun(k); break;
    case kMisc: co_await miscRun(); break;
    case kPairComplete:
    case kPairHangup:
    case kPairAbandon:
    case kPairReplace: co_await pairRun(k); break;
    case kPairRefused: co_await pairRefusedRun(); break;
    case kGarbageRandom:
    case kGarbageHead:
    case kGarbageSmuggle:
    case kGarbageCut: co_await garbageRun(k); break;
    case kindCount: break;
  }
}

asio::awaitable<bool> client::exchange(kindId k, const std::string& bytes, response& r, bool head) {
  const auto timeout = std::chrono::seconds(s_.o_.replyTimeout);
  if (!ka_.isOpen()) {
    if (!co_await ka_.open(s_.o_.port, timeout)) {
      s_.fail(k, "cannot connect");
      co_return false;
    }
  }
  ++s_.stats[k].requests;
  // One request in ten arrives in pieces.
  std::mt19937_64* splitter = rng_() % 10 == 0 ? &rng_ : nullptr;
  if (!co_await ka_.send(bytes, timeout, splitter)) {
    s_.fail(k, "the request could not be sent", {}, bytes);
    ka_.close();
    co_return false;
  }
  const got g = co_await ka_.read(r, head, timeout);
  if (g != got::reply) {
    s_.fail(k, std::string(gotText(g)) + " to the request", {}, bytes);
    ka_.close();
    co_return false;
  }
  if (r.header("connection") == "close") ka_.close();
  co_return true;
}

asio::awaitable<bool> client::expectReply(kindId k, const std::string& bytes, const std::string& expected,
                                          const std::string& what, bool head) {
  response r;
  if (!co_await exchange(k, bytes, r, head)) co_return false;
  const std::string m = maskDates(r.raw);
  if (m != expected) {
    s_.fail(k, what, expected, m);
    ka_.close();
    co_return false;
  }
  co_return true;
}

std::string client::checkChallenge(kindId k, const response& r, int status, std::string_view error,
                                   std::string_view hint, const std::string& what) {
  const std::string m = maskDates(r.raw);
  static constexpr std::string_view idKey = "{\"captcha_id\":\"", imageKey = "\",\"captcha_image\":\"";
  const std::string_view body = r.body;
  std::string id, image;
  if (body.starts_with(idKey) && body.size() > idKey.size() + 20 + imageKey.size() &&
      body.substr(idKey.size() + 20, imageKey.size()) == imageKey) {
    id = body.substr(idKey.size(), 20);
    const std::size_t imageAt = idKey.size() + 20 + imageKey.size();
    const std::size_t imageEnd = body.find('"', imageAt);
    if (imageEnd != std::string_view::npos) image = body.substr(imageAt, imageEnd - imageAt);
  }
  std::string expectedBody = std::string(idKey) + id + std::string(imageKey) + image + "\"";
  if (!error.empty()) expectedBody.append(",\"error\":\"").append(error).append("\"");
  expectedBody.append(",\"hint\":\"").append(hint).append("\"}\n");
  const std::string expected = jsonReply(status, expectedBody);
  if (m != expected) {
    s_.fail(k, what, expected, m);
    ka_.close();
    return {};
  }
  if (!std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    s_.fail(k, "a challenge id that is not 20 letters and digits: " + printable(id));
    return {};
  }
  // Every picture's size is read; one in 32 is decoded whole.
  if (const std::string fault = pictureFault(image, rng_() % 32 == 0); !fault.empty()) {
    s_.fail(k, "challenge " + id + ": " + fault);
    return {};
  }
  s_.challengeIssued();
  return id;
}

ledgerKey client::pickKey() {
  const auto x = rng_() % 100;
  if (x < 75) {
    const std::string key = "soak-" + std::to_string(index_) + "-" + std::to_string(rng_() % 200);
    return {"\"installation_uuid\":\"" + key + "\"", key};
  }
  if (x < 85) return {"", "anonymous"};
  return s_.specials[rng_() % s_.specials.size()];
}

std::string client::configBody(const ledgerKey& key, std::string_view members) {
  std::string body = "{\"service_type\":\"velmora-free\"";
  if (!key.member.empty()) body.append(",").append(key.member);
  if (!members.empty()) body.append(",").append(members);
  // Members no one reads, and white space between the tokens, now and then.
  if (rng_() % 8 == 0) body += ",\"unread\":[1,{\"a\":null}]";
  body += "}";
  if (rng_() % 8 == 0) body = " \r\n\t" + body + " trailing bytes are never read";
  return body;
}

std::string client::configRequest(const std::string& body) {
  const auto x = rng_() % 20;
  if (x == 0) return chunkedRequest("/v1/config", body, rng_);
  if (x == 1) return request("POST", "/v1/%63onfig?from=soak", body);
  return request("POST", "/v1/config", body);
}

std::string client::takeLive() {
  if (live_.empty()) return {};
  const std::size_t at = rng_() % live_.size();
  std::string id = live_[at];
  live_.erase(live_.begin() + static_cast<std::ptrdiff_t>(at));
  return id;
}

asio::awaitable<void> client::catalogueRun() {
  std::string body;
  const auto x = rng_() % 100;
  std::string bytes;
  if (x < 30) {
    bytes = request("POST", "/v1/services", "");
  } else if (x < 55) {
    bytes = request("POST", "/v1/services", "{\"service_type\":\"velmora-free\"}");
  } else if (x < 85) {
    body.resize(rng_() % 2000);
    for (char& c : body) c = static_cast<char>(rng_());
    bytes = request("POST", "/v1/services", body);
  } else if (x < 98) {
    body.resize(1 + rng_() % 500);
    for (char& c : body) c = static_cast<char>(rng_());
    bytes = chunkedRequest("/v1/services", body, rng_);
  } else {
    // Above what the server drains by itself, but read to its end by the handler.
    bytes = request("POST", "/v1/services", std::string(300u << 10, '0'));
  }
  co_await expectReply(kCatalogue, bytes, catalogueReply(), "the catalogue");
}

asio::awaitable<void> client::configRun(kindId k) {
  static constexpr std::string_view issuedHint = "Enter the digits from the image to continue";
  const ledgerKey key = pickKey();
  response r;
  switch (k) {
    case kConfigPlain:
    case kConfigIncomplete: {
      std::string members;
      if (k == kConfigIncomplete) {
        static const std::array<std::string, 4> partial = {
            R"("captcha_id":"AAAAAAAAAAAAAAAAAAAA")", R"("captcha_solution":"123456")",
            R"("captcha_id":"AAAAAAAAAAAAAAAAAAAA","captcha_solution":"")", R"("refresh_captcha":"true")"};
        members = partial[rng_() % partial.size()];
      }
      if (!co_await exchange(k, configRequest(configBody(key, members)), r)) co_return;
      const std::string id = checkChallenge(k, r, 402, "rate_limit_exceeded", issuedHint, "a plain request");
      if (id.empty()) co_return;
      s_.log.expect("captcha ISSUED id=" + soak::shortID(id) + " uuid=" + key.logged + " (402 rate_limit_exceeded)");
      live_.push_back(id);
      break;
    }
    case kConfigRefresh: {
      // Now and then with an answer beside it, which a refresh leaves alone.
      std::string members = "\"refresh_captcha\":true";
      if (!live_.empty() && rng_() % 2 == 0) {
        members += ",\"captcha_id\":\"" + live_.front() + "\",\"captcha_solution\":\"000000\"";
      }
      if (!co_await exchange(k, configRequest(configBody(key, members)), r)) co_return;
      const std::string id = checkChallenge(k, r, 200, "", "Refreshed CAPTCHA", "a refresh");
      if (id.empty()) co_return;
      s_.log.expect("captcha REFRESH id=" + soak::shortID(id) + " uuid=" + key.logged);
      live_.push_back(id);
      break;
    }
    case kConfigWrong:
    case kConfigMalformed:
    case kConfigStale: {
      std::string id;
      std::string solution;
      bool mayBeRight = false;
      if (k == kConfigStale) {
        if (!consumed_.empty() && rng_() % 2 == 0) {
          id = consumed_[rng_() % consumed_.size()];
        } else {
          id = "NeverIssued" + std::to_string(rng_() % 1000000000);
        }
        solution = "123456";
      } else if (k == kConfigWrong) {
        id = takeLive();
        static const std::array<std::string, 4> wrongLength = {"1234567", "12345", "12 3456", "1,2,3,4,5,6,7"};
        if (rng_() % 2 == 0) {
          solution = wrongLength[rng_() % wrongLength.size()];
        } else {
          for (int i = 0; i < 6; ++i) solution.push_back(static_cast<char>('0' + rng_() % 10));
          mayBeRight = true;
        }
      } else {
        id = live_[rng_() % live_.size()];
        static const std::array<std::string, 5> malformed = {"12a456", "-", "12345x", "\xEF\xBC\x91\xEF\xBC\x92",
                                                             "1.3456"};
        solution = malformed[rng_() % malformed.size()];
      }
      std::string solutionJSON = solution;
      if (solution == "\xEF\xBC\x91\xEF\xBC\x92") solutionJSON = "\\uff11\\uff12";  // full-width digits
      const std::string members = "\"captcha_id\":\"" + id + "\",\"captcha_solution\":\"" + solutionJSON + "\"";
      if (!co_await exchange(k, configRequest(configBody(key, members)), r)) co_return;
      if (k == kConfigWrong) {
        consumed_.push_back(id);
        if (consumed_.size() > 16) consumed_.pop_front();
        s_.challengeConsumed();
      }
      if (mayBeRight && maskDates(r.raw) == verifiedReply) {
        s_.note(k, "six digits guessed right");
        s_.log.expect("captcha VERIFIED id=" + soak::shortID(id) + " uuid=" + key.logged + " (glyphcheck ok) -> HTTP 200");
        break;
      }
      const std::string fresh = checkChallenge(k, r, 402, "invalid_captcha", "Try again", "an answer not known to be right");
      if (fresh.empty()) co_return;
      s_.log.expect("captcha REJECTED id=" + soak::shortID(id) + " uuid=" + key.logged +
                    " solution_len=" + std::to_string(solution.size()) + " (glyphcheck failed) -> HTTP 402 invalid_captcha");
      live_.push_back(fresh);
      break;
    }
    case kConfigOther: {
      static const std::array<std::string, 7> bodies = {
          R"({"service_type":"velmora-FREE"})", R"({"service_type":"velmora-free "})", R"({"service_type":5})",
          "null",                               "{}",
          R"({"Service_Type":"velmora-free","installation_uuid":"x"})", R"({"service_type":["velmora-free"]})"};
      co_await expectReply(k, configRequest(bodies[rng_() % bodies.size()]), otherServiceReply, "another service type");
      co_return;
    }
    case kConfigBadJSON: {
      static const std::array<std::string, 10> bodies = {"",     "  \r\n",  "[]",    "\"velmora-free\"",
                                                         "5",    "true",    "{\"service_type\":", "{'a':1}",
                                                         "\xEF\xBB\xBF{}", "{\"a\":1,}"};
      co_await expectReply(k, configRequest(bodies[rng_() % bodies.size()]), plainReply(400, "json"),
                           "an undecodable body");
      co_return;
    }
    default: co_return;
  }
  // Challenges this client holds beyond a few are left to the server's purge.
  while (live_.size() > 16) live_.pop_front();
}

asio::awaitable<void> client::miscRun() {
  const fixedCase& c = s_.misc[rng_() % s_.misc.size()];
  const bool answered = co_await expectReply(kMisc, c.bytes, c.expected, c.name, c.head);
  if (answered && c.closes) ka_.close();
}

namespace pairingText {

std::string registration(const std::string& qr) {
  return R"({"qr_uuid":")" + qr + R"(","installation_uuid":"soak-a","app_version":"1.0","os_version":"14"})";
}
// The config as sent (JSON) and as the registration's reply carries it.
std::string configSent(const std::string& qr) { return "vpn://" + qr + R"(?a=1&b=<x>\u00e9)"; }
std::string configDecoded(const std::string& qr) { return "vpn://" + qr + "?a=1&b=<x>\xC3\xA9"; }
std::string configWritten(const std::string& qr) { return "vpn://" + qr + "?a=1\\u0026b=\\u003cx\\u003e\xC3\xA9"; }
std::string scan(const std::string& qr, std::string_view apiKey = "soak") {
  return R"({"qr_uuid":")" + qr + R"(","config":")" + configSent(qr) +
         R"(","service_info":{"b":1.0,"a":"x","n":[1e2,-0.0,2.50],"o":{"z":null,"y":true}},)"
         R"("supported_protocols":["zrp","wg",null],"auth_data":{"api_key":")" +
         std::string(apiKey) + R"("},"installation_uuid":"soak-b","app_version":"1.0","os_version":"14"})";
}
std::string result(const std::string& qr) {
  return jsonReply(200, R"({"config":")" + configWritten(qr) +
                            R"(","service_info":{"a":"x","b":1,"n":[100,-0,2.5],"o":{"y":true,"z":null}},)"
                            R"("supported_protocols":["zrp","wg",""]})"
                            "\n");
}

}  // namespace pairingText

asio::awaitable<void> client::pairRun(kindId k) {
  const auto timeout = std::chrono::seconds(s_.o_.replyTimeout);
  const std::string qr = s_.qrID(rng_);
  const std::string logged = soak::shortID(qr);
  const std::string registered = "pairing REGISTERED uuid=" + logged + " ttl=2m0s";
  const std::string completed =
      "pairing COMPLETED uuid=" + logged + " config_len=" + std::to_string(pairingText::configDecoded(qr).size());
  auto cleanup = [&] { s_.log.forgetRegistrations(logged); };

  // Registers on a connection of its own and waits for the server to log it.
  auto registerOn = [&](connection& l, std::size_t nth) -> asio::awaitable<bool> {
    if (!co_await l.open(s_.o_.port, timeout)) {
      s_.fail(k, "cannot connect");
      co_return false;
    }
    ++s_.stats[k].requests;
    s_.log.expect(registered);
    if (!co_await l.send(request("POST", "/api/v1/generate_qr", pairingText::registration(qr)), timeout,
                         rng_() % 10 == 0 ? &rng_ : nullptr)) {
      s_.fail(k, "a registration could not be sent");
      co_return false;
    }
    if (!co_await s_.registered(qr, nth)) {
      s_.fail(k, "registration " + qr + " was not logged in time");
      co_return false;
    }
    co_return true;
  };
  auto scan = [&](const std::string& expected, const std::string& what) -> asio::awaitable<bool> {
    co_return co_await expectReply(k, request("POST", "/api/v1/scan_qr", pairingText::scan(qr)), expected, what);
  };
  // A second scan while the registration may not have woken yet: 409, or 404 once it
  // has taken its session out of the table.
  auto secondScan = [&]() -> asio::awaitable<response> {
    response r;
    if (!co_await exchange(k, request("POST", "/api/v1/scan_qr", pairingText::scan(qr)), r)) co_return r;
    const std::string m = maskDates(r.raw);
    if (m == conflictReply) s_.note(k, "second scan 409");
    else if (m == notFoundReply) s_.note(k, "second scan 404 (the registration had woken)");
    else s_.fail(k, "a second scan (409 or 404)", conflictReply, m);
    co_return r;
  };

  auto first = std::make_unique<connection>(s_.io_.get_executor());
  if (!co_await registerOn(*first, 1)) {
    cleanup();
    co_return;
  }

  if (k == kPairAbandon) {
    // The server waits out its two minutes for nobody.
    if (rng_() % 2) first->reset();
    else first->close();
    cleanup();
    co_return;
  }

  if (k == kPairHangup) {
    if (rng_() % 2) first->reset();
    else first->close();
    // The hang-up does not end the wait: the scan still completes the session.
    s_.log.expect(completed);
    if (!co_await scan(scanOKReply, "a scan after the registration hung up")) {
      cleanup();
      co_return;
    }
    // Then 409 until the woken registration has taken its session out.
    const auto until = clock_type::now() + timeout;
    for (;;) {
      const response r = co_await secondScan();
      if (maskDates(r.raw) != conflictReply) break;
      if (clock_type::now() > until) {
        s_.fail(k, "the session of a registration that hung up stayed filed after its scan");
        break;
      }
      asio::steady_timer pause(s_.io_, 5ms);
      co_await pause.async_wait(asTuple);
    }
    cleanup();
    co_return;
  }

  connection* waiter = first.get();
  std::unique_ptr<connection> second;
  if (k == kPairReplace) {
    second = std::make_unique<connection>(s_.io_.get_executor());
    if (!co_await registerOn(*second, 2)) {
      cleanup();
      co_return;
    }
    waiter = second.get();
  }

  // The scan, and a second one right behind it in the same write now and then.
  s_.log.expect(completed);
  if (rng_() % 2 == 0) {
    const std::string one = request("POST", "/api/v1/scan_qr", pairingText::scan(qr));
    response r;
    if (!co_await exchange(k, one + one, r)) {
      cleanup();
      co_return;
    }
    ++s_.stats[k].requests;
    if (maskDates(r.raw) != scanOKReply) {
      s_.fail(k, "the scan", scanOKReply, maskDates(r.raw));
      ka_.close();
      cleanup();
      co_return;
    }
    response again;
    const got g = co_await ka_.read(again, false, timeout);
    if (g != got::reply) {
      s_.fail(k, std::string(gotText(g)) + " to the second scan in the same write");
      ka_.close();
    } else if (maskDates(again.raw) == conflictReply) {
      s_.note(k, "second scan 409");
    } else if (maskDates(again.raw) == notFoundReply) {
      s_.note(k, "second scan 404 (the registration had woken)");
    } else {
      s_.fail(k, "the second scan in the same write", conflictReply, maskDates(again.raw));
      ka_.close();
    }
  } else {
    if (!co_await scan(scanOKReply, "the scan")) {
      cleanup();
      co_return;
    }
    co_await secondScan();
  }

  // The registration that waits gets the scanned values; its session is gone after.
  response result;
  const got g = co_await waiter->read(result, false, timeout);
  if (g != got::reply) {
    s_.fail(k, std::string(gotText(g)) + " to a scanned registration");
  } else if (maskDates(result.raw) != pairingText::result(qr)) {
    s_.fail(k, "a scanned registration", pairingText::result(qr), maskDates(result.raw));
  } else {
    co_await scan(notFoundReply, "a scan after the registration's reply");
  }
  waiter->close();
  cleanup();

  if (k == kPairReplace) {
    ++s_.waiting;
    s_.waitingPeak = std::max(s_.waitingPeak, s_.waiting);
    asio::co_spawn(s_.io_, s_.awaitReplaced(std::move(first), qr, clock_type::now()), asio::detached);
  }
}

asio::awaitable<void> soak::awaitReplaced(std::unique_ptr<connection> first, std::string qr, clock_type::time_point since) {
  response r;
  const got g = co_await first->read(r, false, 150s);
  const double waited = std::chrono::duration<double>(clock_type::now() - since).count();
  if (g != got::reply) {
    fail(kPairReplace, std::string(gotText(g)) + " to a replaced registration");
  } else if (maskDates(r.raw) != timeoutReply) {
    fail(kPairReplace, "a replaced registration", timeoutReply, maskDates(r.raw));
  } else if (waited > 125) {
    fail(kPairReplace, "a replaced registration answered 408 " + std::to_string(waited) + " s after its scan");
  } else {
    // Its wait left the second registration's completed session alone, which that one
    // took out when it woke: nothing is filed under the id.
    connection l(io_.get_executor());
    const auto timeout = std::chrono::seconds(o_.replyTimeout);
    ++stats[kPairReplace].requests;
    response after;
    bool answered = co_await l.open(o_.port, timeout);
    if (answered) answered = co_await l.send(request("POST", "/api/v1/scan_qr", pairingText::scan(qr)), timeout);
    if (answered) answered = co_await l.read(after, false, timeout) == got::reply;
    if (!answered) {
      fail(kPairReplace, "no reply to a scan after a replaced registration's 408");
    } else if (maskDates(after.raw) != notFoundReply) {
      fail(kPairReplace, "a scan after a replaced registration's 408", notFoundReply, maskDates(after.raw));
    } else {
      note(kPairReplace, "408 after the full wait, then 404");
    }
  }
  first->close();
  --waiting;
}

asio::awaitable<void> client::pairRefusedRun() {
  const std::string qr = "soak-refused-" + std::to_string(rng_() % 1000);
  struct refused {
    std::string bytes;
    std::string expected;
    const char* what;
  };
  std::string invalidNoConfig = pairingText::scan(qr, "invalid");
  invalidNoConfig.replace(invalidNoConfig.find("\"config\":"), std::strlen("\"config\":"), "\"cfg\":");
  std::string arrayInfo = pairingText::scan(qr);
  arrayInfo.replace(arrayInfo.find("\"service_info\":{"), std::strlen("\"service_info\":{"), "\"service_info\":[{");
  arrayInfo.replace(arrayInfo.find("},\"supported"), 2, "}],");
  std::string nullProtocols = pairingText::scan(qr);
  nullProtocols.replace(nullProtocols.find("[\"zrp\",\"wg\",null]"), std::strlen("[\"zrp\",\"wg\",null]"), "null");
  const std::array<refused, 9> cases = {{
      {request("POST", "/api/v1/generate_qr", "{}"), badRequestReply, "a registration of {}"},
      {request("POST", "/api/v1/generate_qr", "null"), badRequestReply, "a registration of null"},
      {request("POST", "/api/v1/generate_qr", R"({"qr_uuid":5})"), plainReply(400, "json"),
       "a registration with a number for its id"},
      {request("POST", "/api/v1/generate_qr", R"({"qr_uuid":"x","installation_uuid":"y","app_version":"z"})"),
       badRequestReply, "a registration without os_version"},
      {request("POST", "/api/v1/scan_qr", pairingText::scan(qr, "invalid")), forbiddenReply,
       "a scan with the API key invalid"},
      {request("POST", "/api/v1/scan_qr", invalidNoConfig), badRequestReply,
       "a scan with the API key invalid and no config"},
      {request("POST", "/api/v1/scan_qr", pairingText::scan(qr)), notFoundReply, "a scan of an id never registered"},
      {request("POST", "/api/v1/scan_qr", arrayInfo), plainReply(400, "json"), "a scan with a list for service_info"},
      {request("POST", "/api/v1/scan_qr", nullProtocols), badRequestReply, "a scan with null supported_protocols"},
  }};
  const refused& c = cases[rng_() % cases.size()];
  co_await expectReply(kPairRefused, c.bytes, c.expected, c.what);
}

asio::awaitable<void> client::garbageRun(kindId k) {
  const auto timeout = std::chrono::seconds(s_.o_.replyTimeout);
  connection l(s_.io_.get_executor());
  if (!co_await l.open(s_.o_.port, timeout)) {
    s_.fail(k, "cannot connect");
    co_return;
  }
  ++s_.stats[k].requests;
  std::string bytes;
  std::vector<std::string> allowed;  // the masked bytes the server may send back, whole
  std::string what;
  bool halfClose = true;
  if (k == kGarbageRandom) {
    bytes.resize(1 + rng_() % 4096);
    for (char& c : bytes) c = static_cast<char>(rng_());
    allowed = {refusal(400), ""};
    what = "random bytes";
  } else {
    const auto& table = k == kGarbageHead ? s_.heads : k == kGarbageSmuggle ? s_.smuggles : s_.cuts;
    const fixedCase& c = table[rng_() % table.size()];
    bytes = c.bytes;
    allowed = {c.expected};
    what = c.name;
    // Cut bodies: half of them closed at once, with no reply read.
    if (k == kGarbageCut && rng_() % 2 == 0) {
      co_await l.send(bytes, timeout, rng_() % 4 == 0 ? &rng_ : nullptr);
      if (rng_() % 2) {
        l.reset();
        s_.note(k, "closed with a reset");
      } else {
        l.close();
        s_.note(k, "closed");
      }
      co_return;
    }
    // Smuggling shapes are sent without a half-close, so that the request behind them
    // stands ready for a server that would read on.
    halfClose = k != kGarbageSmuggle;
  }
  // The server may refuse and close before it has read all of a long request, so a
  // failed write is no error here: what comes back is.
  co_await l.send(bytes, timeout, rng_() % 4 == 0 ? &rng_ : nullptr);
  if (halfClose) l.halfClose();
  std::string out;
  const got g = co_await l.readToEnd(out, timeout);
  l.close();
  const std::string m = maskDates(out);
  if (g == got::timeout) {
    s_.fail(k, what + ": the server neither answered nor closed", allowed.front(), m);
    co_return;
  }
  if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) {
    s_.fail(k, what, allowed.front(), m);
    co_return;
  }
  if (k == kGarbageRandom) s_.note(k, m.empty() ? "closed with no reply" : "refused with 400");
  if (g == got::failed) s_.note(k, "connection reset after the reply");
}

asio::awaitable<void> soak::reporter() {
  auto next = start_;
  std::uint64_t lastRequests = 0;
  auto lastAt = start_;
  while (running > 0 || waiting > 0) {
    // Short steps, so that the run's end is not held up by a pending report.
    next += std::chrono::seconds(o_.report);
    while ((running > 0 || waiting > 0) && clock_type::now() < next) {
      asio::steady_timer timer(io_, std::min<clock_type::time_point>(next, clock_type::now() + 200ms));
      co_await timer.async_wait(asTuple);
    }
    if (running == 0 && waiting == 0) break;
    log.poll();
    const auto now = clock_type::now();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const std::uint64_t requests = totalRequests();
    const double rps = static_cast<double>(requests - lastRequests) / std::chrono::duration<double>(now - lastAt).count();
    lastRequests = requests;
    lastAt = now;
    std::printf("[%6.0f s] %llu scenarios, %llu requests (%.0f/s), %llu errors, %d replaced registrations waiting",
                elapsed, static_cast<unsigned long long>(totalRuns()), static_cast<unsigned long long>(requests), rps,
                static_cast<unsigned long long>(errors), waiting);
    if (o_.pid > 0) {
      std::printf(", server VmRSS %ld kB", statusKb(o_.pid, "VmRSS:"));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

asio::awaitable<void> soak::main() {
  // The server answers before anything is counted.
  {
    connection l(io_.get_executor());
    response r;
    // One step at a time: with GCC 12, co_await in an operand of || went wrong here.
    bool answered = co_await l.open(o_.port, 5s);
    if (answered) answered = co_await l.send(request("GET", "/", ""), 5s);
    if (answered) answered = co_await l.read(r, false, 5s) == got::reply;
    if (!answered || maskDates(r.raw) != bannerReply()) {
      die("the gateway does not answer GET / on 127.0.0.1:" + std::to_string(o_.port));
    }
  }
  std::printf("soak: %.0f s, %d connections, at most %.0f scenarios/s, at most %d replaced registrations waiting; "
              "seed %llu\n",
              o_.seconds, o_.connections, o_.rate, o_.maxWaiting, static_cast<unsigned long long>(seed_));
  std::printf("connections at most: %d keep-alive, %d registrations or garbage beside them, %d replaced registrations\n",
              o_.connections, 2 * o_.connections, o_.maxWaiting);
  std::fflush(stdout);

  std::mt19937_64 seeds(seed_);
  running = o_.connections;
  for (int i = 0; i < o_.connections; ++i) {
    clients_.push_back(std::make_unique<client>(*this, i, seeds()));
    asio::co_spawn(io_, clients_.back()->run(), asio::detached);
  }
  asio::co_spawn(io_, reporter(), asio::detached);

  // The log is followed all along, so that registrations are seen as they are filed.
  while (running > 0 || waiting > 0) {
    log.poll();
    asio::steady_timer timer(io_, 5ms);
    co_await timer.async_wait(asTuple);
  }
  const double drain = std::chrono::duration<double>(clock_type::now() - deadline_).count();

  // The server writes its lines on a thread of its own: give the last ones time.
  for (int i = 0; i < 500 && !log.settled(); ++i) {
    asio::steady_timer timer(io_, 10ms);
    co_await timer.async_wait(asTuple);
    log.poll();
  }
  summary(drain);
}

void soak::summary(double drainSeconds) {
  const double elapsed = std::chrono::duration<double>(clock_type::now() - start_).count();
  std::printf("\n%-18s %10s %10s %7s  notes\n", "kind", "scenarios", "requests", "errors");
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const kindStats& s = stats[i];
    std::printf("%-18s %10llu %10llu %7llu ", kinds[i].name, static_cast<unsigned long long>(s.runs),
                static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.errors));
    bool firstNote = true;
    for (const auto& [what, count] : s.notes) {
      std::printf("%s%s: %llu", firstNote ? " " : ", ", what.c_str(), static_cast<unsigned long long>(count));
      firstNote = false;
    }
    std::printf("\n");
  }
  std::printf("%-18s %10llu %10llu %7llu\n", "all", static_cast<unsigned long long>(totalRuns()),
              static_cast<unsigned long long>(totalRequests()), static_cast<unsigned long long>(errors));
  std::printf("%.0f s in all (%.0f s after the deadline for the last replies); %.0f requests/s; "
              "at most %d replaced registrations waiting at once\n",
              elapsed, drainSeconds, static_cast<double>(totalRequests()) / elapsed, waitingPeak);
  std::printf("challenges: %llu handed out, %llu consumed by answers; the rest stay live until a purge finds them "
              "older than 10 minutes\n",
              static_cast<unsigned long long>(challengesIssued), static_cast<unsigned long long>(challengesConsumed));

  std::printf("\nserver log: %zu start-up line(s)", log.startupLines);
  for (const auto& [event, count] : log.events) std::printf(", %s %zu", event.c_str(), count);
  std::printf("\n");
  const auto [missing, unexpected] = log.unsettledCounts();
  std::printf("server log against the replies: %zu lines missing, %zu unexpected; %zu other lines of the server's, "
              "%zu lines dropped by its logger, %zu foreign lines\n",
              missing, unexpected, log.otherCount, log.droppedLines, log.foreignCount);
  const auto [missingLines, unexpectedLines] = log.unsettled();
  for (const auto& l : missingLines) std::printf("  missing:    %s\n", printable(l).c_str());
  for (const auto& l : unexpectedLines) std::printf("  unexpected: %s\n", printable(l).c_str());
  for (const auto& l : log.other) std::printf("  other:      %s\n", printable(l).c_str());
  for (const auto& l : log.foreign) std::printf("  foreign:    %s\n", printable(l).c_str());
  // Lines the logger dropped are told by its own line; past that, a missing line is an
  // error.
  const std::uint64_t logErrors = (missing > log.droppedLines ? missing - log.droppedLines : 0) + unexpected +
                                  log.foreignCount + (log.startupLines == 1 ? 0 : 1);
  errors += logErrors;

  if (!errorLines.empty()) {
    std::printf("\nfirst errors:\n");
    for (const auto& e : errorLines) std::printf("  %s\n", e.c_str());
  }
  std::printf("\nerrors: %llu (%llu in replies, %llu in the log)\n", static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(errors - logErrors), static_cast<unsigned long long>(logErrors));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  asio::io_context io(1);
  soak s(o, io);
  asio::co_spawn(io, s.main(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return s.errors == 0 ? 0 : 1;
}
