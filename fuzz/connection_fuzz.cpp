// One connection of the server's own code, with the gateway's own route table, fed
// arbitrary bytes cut into arbitrary pieces. Whatever comes in, what goes out must be a
// sequence of well-formed HTTP/1.1 replies followed by at most the connection's close,
// the connection must end once the client has, and the replies' statuses must be the
// same whichever way the bytes were cut.
//
// The first byte of an input says how the rest arrives:
//   0            whole, in one piece;
//   bits 0 to 2  otherwise, pieces of 1 to 2^k bytes, their lengths drawn from
//   bits 3 to 6  a generator seeded with these bits;
//   bit 7        every write that would complete at once waits instead, as on a socket
//                whose send buffer is full.
// The pairing durations are cut to nothing, so that a registration's long-poll ends at
// once (408) instead of holding the run for two minutes.
#include "app.hpp"
#include "http/memory_stream.hpp"
#include "support/reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Aborts, naming the broken promise, unless `ok`.
#define check(ok) checkThat((ok), #ok, __LINE__)
void checkThat(bool ok, const char* what, int line) {
  if (ok) return;
  std::fprintf(stderr, "connection_fuzz.cpp:%d: failed: %s\n", line, what);
  std::abort();
}

logging::logger& quietLog() {
  static logging::logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return log;
}

struct reply {
  int status = 0;
  bool closes = false;
};

struct outcome {
  std::vector<reply> replies;
  bool closed = false;  // the server shut its side down
};

// With CONNECTION_FUZZ_SHOW set (when replaying a finding), each delivery and the
// server's output go to standard error.
const bool showing = std::getenv("CONNECTION_FUZZ_SHOW") != nullptr;

void show(const char* what, std::string_view bytes) {
  if (!showing) return;
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n\n";
    } else if (c == '\r') {
      text += "\\r";
    } else if (b < 0x20 || b >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      text += hex;
    } else {
      text += c;
    }
  }
  std::fprintf(stderr, "--- %s (%zu bytes)\n%s\n", what, bytes.size(), text.c_str());
}

// Reads the server's output as replies, aborting at the first one that is not
// well-formed (see readReply) or lacks what every reply of this server has. A reply to
// HEAD has no body; the harness cannot tell which requests were HEAD, so where
// `headPossible`, a reply whose body would start with another reply, or would be
// missing at the very end, is taken as one to HEAD (no body of this server starts with
// "HTTP/1.1 ").
std::vector<reply> readReplies(std::string_view out, bool headPossible) {
  std::vector<reply> replies;
  bool closed = false;
  while (!out.empty()) {
    check(!closed);
    testing_support::response r;
    const testing_support::replyRead head = testing_support::readReply(out, true, r);
    if (head.shape != testing_support::replyShape::whole) {
      std::fprintf(stderr, "connection_fuzz: %s\n",
                   head.shape == testing_support::replyShape::partial ? "the output ends inside a head"
                                                                      : head.fault.c_str());
      std::abort();
    }

    if (r.status / 100 == 1) {
      // The only interim reply is the bare "100 Continue".
      check(r.status == 100 && r.fields.empty());
      out.remove_prefix(head.size);
      replies.push_back({r.status, false});
      continue;
    }

    std::size_t contentLengths = 0, dates = 0, connections = 0;
    bool closes = false;
    for (const auto& [name, value] : r.fields) {
      if (name == "Content-Length") {
        ++contentLengths;
      } else if (name == "Date") {
        ++dates;
        check(testing_support::dateShaped(value));
      } else if (name == "Connection") {
        ++connections;
        check(value == "close" || value == "keep-alive");
        closes = value == "close";
      }
    }
    check(contentLengths == 1 && dates == 1 && connections <= 1);

    const std::string_view rest = out.substr(head.size);
    const bool noBody = headPossible && std::stoull(r.header("content-length")) > 0 &&
                        (rest.empty() || rest.starts_with("HTTP/1.1 "));
    if (noBody) {
      out = rest;
    } else {
      const testing_support::replyRead whole = testing_support::readReply(out, false, r);
      check(whole.shape == testing_support::replyShape::whole);
      out.remove_prefix(whole.size);
    }
    replies.push_back({r.status, closes});
    closed = closes;
  }
  return replies;
}

// A small generator (splitmix64) for the piece lengths.
std::uint64_t nextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

std::vector<std::string_view> cut(std::string_view bytes, std::uint8_t how) {
  if ((how & 0x7f) == 0) return {bytes};
  const std::size_t longest = std::size_t{1} << (how & 7);
  std::uint64_t state = (how >> 3) & 0x0f;
  std::vector<std::string_view> pieces;
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1 + nextRandom(state) % longest);
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return pieces;
}

// Serves one connection, with a gateway of its own, to its end.
outcome serve(const std::vector<std::string_view>& pieces, bool writesWait, bool headPossible) {
  gateway::settings s;
  s.threads = 1;
  s.pairing.ttl = std::chrono::nanoseconds(0);
  s.pairing.waitLimit = std::chrono::nanoseconds(0);
  gateway::app app(s, quietLog());

  boost::asio::io_context context(1);
  httpserver::memoryStream stream(context.get_executor());
  if (writesWait) stream.limitImmediateWrites(0);
  for (const auto piece : pieces) stream.send(piece);
  stream.finish();
  bool ended = false;
  static httpserver::bodyBudget bodies(quietLog());
  boost::asio::co_spawn(context, httpserver::serveConnection(stream, app.routes(), quietLog(), bodies),
                        [&ended](std::exception_ptr e) {
                          check(!e);
                          ended = true;
                        });
  context.run();
  check(ended);
  if (showing) {
    std::string cuts;
    for (const auto piece : pieces) cuts += std::to_string(piece.size()) + " ";
    show(("pieces of " + cuts + "bytes, written").c_str(), stream.written());
  }
  return {readReplies(stream.written(), headPossible), stream.shutDown()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t how = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool headPossible = bytes.find("HEAD") != std::string_view::npos;

  const outcome cutUp = serve(cut(bytes, how), (how & 0x80) != 0, headPossible);
  check(cutUp.closed);
  if ((how & 0x7f) == 0) return 0;
  const outcome whole = serve({bytes}, false, headPossible);
  check(whole.replies.size() == cutUp.replies.size());
  for (std::size_t i = 0; i < whole.replies.size(); ++i) {
    check(whole.replies[i].status == cutUp.replies[i].status);
    check(whole.replies[i].closes == cutUp.replies[i].closes);
  }
  return 0;
}
