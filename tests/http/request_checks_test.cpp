// The request checks on their own: header shapes, line ends, empty lines and the
// bounds of a chunked body's framing; and those bounds as a connection applies them.
#include "http/request_checks.hpp"
#include "support/log_capture.hpp"
#include "support/memory_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using httpserver::hasBareLineFeed;
using httpserver::leadingEmptyLine;
using httpserver::maxChunkLineBytes;
using httpserver::refusableHeaders;

TEST(RequestChecks, RefusableHeaders) {
  const struct {
    unsigned version;
    std::vector<std::pair<std::string, std::string>> fields;
    bool refused;
  } cases[] = {
      {11, {{"Host", "a"}}, false},
      {11, {{"host", "a"}, {"Content-Length", "5"}}, false},
      {11, {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, false},
      {11, {{"Host", "a"}, {"Transfer-Encoding", "CHUNKED"}}, false},
      {10, {}, false},
      {10, {{"Content-Length", "5"}}, false},
      {10, {{"Host", "a"}}, false},
      // Host: exactly one for HTTP/1.1, at most one for HTTP/1.0.
      {11, {}, true},
      {11, {{"Host", "a"}, {"Host", "b"}}, true},
      {11, {{"Host", "a"}, {"HOST", "a"}}, true},
      {10, {{"Host", "a"}, {"Host", "b"}}, true},
      // Framing two parties could read differently.
      {11, {{"Host", "a"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, true},
      {11, {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, true},
      {11, {{"Host", "a"}, {"Content-Length", "5"}, {"Content-Length", "5"}}, true},
      {11, {{"Host", "a"}, {"Content-Length", "5"}, {"Content-Length", "6"}}, true},
      {11, {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, true},
      {11, {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}}, true},
      {11, {{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}}, true},
      {11, {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, true},
      {10, {{"Transfer-Encoding", "chunked"}}, true},
  };
  for (const auto& c : cases) {
    boost::beast::http::request_header<> head;
    head.version(c.version);
    std::string shown = "HTTP/" + std::to_string(c.version / 10) + "." + std::to_string(c.version % 10);
    for (const auto& [name, value] : c.fields) {
      head.insert(name, value);
      shown += " | " + name + ": " + value;
    }
    EXPECT_EQ(refusableHeaders(head), c.refused) << shown;
  }
}

TEST(RequestChecks, BareLineFeeds) {
  const struct {
    std::string head;
    std::size_t from;
    bool bare;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, false},
      {"GET / HTTP/1.1\nHost: a", 0, true},
      {"\n", 0, true},
      {"Host: a\r\nX: b\n", 0, true},
      {"Host: a\r", 0, false},
      // The checked part is not looked at again, but its last byte still counts.
      {"GET / HTTP/1.1\nHost", 15, false},
      {"GET / HTTP/1.1\r\nHost", 15, false},
      {"GET / HTTP/1.1\nHost", 14, true},
      {"ab\n", 2, true},
      {"a\r\n", 2, false},
      {"", 0, false},
      {"abc", 7, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasBareLineFeed(c.head, c.from), c.bare) << testing::PrintToString(c.head) << " from " << c.from;
  }
}

TEST(RequestChecks, LeadingEmptyLine) {
  const struct {
    std::string data;
    std::size_t length;
    bool undecided;
  } cases[] = {
      {"\r\nGET", 2, false}, {"\nGET", 1, false}, {"\r\n", 2, false}, {"\n\r\n", 1, false},
      {"\r", 0, true},       {"\rX", 0, false},   {"GET", 0, false},  {"", 0, false},
      {" \r\n", 0, false},
  };
  for (const auto& c : cases) {
    const auto line = leadingEmptyLine(c.data);
    EXPECT_EQ(line.length, c.length) << testing::PrintToString(c.data);
    EXPECT_EQ(line.undecided, c.undecided) << testing::PrintToString(c.data);
  }
}

// The scan of a chunked body's framing, given the body from its start: the same
// answer whether the bytes come whole, byte by byte or cut anywhere in two.
TEST(RequestChecks, ChunkFramingBounds) {
  const std::string longest(maxChunkLineBytes, 'a');
  const std::string next = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    std::string body;
    std::size_t trailerRoom;
    int status;
    std::size_t at = 0;  // refused: the byte that passed the bound
  } cases[] = {
      {"", 100, 0},
      {"5;ext", 100, 0},
      {"5\r\nhello\r\n0\r\n\r\n", 2, 0},
      {"5\r\nhello\r\n0\r\n\r\n", 1, 431, 14},
      // A line's bound, counted up to its first CR, ended or not.
      {"1" + longest.substr(1), 100, 0},
      {"1" + longest, 100, 400, maxChunkLineBytes},
      {"1" + longest.substr(1) + "\r", 100, 0},
      {"1" + longest + "\r", 100, 400, maxChunkLineBytes},
      {"1" + longest.substr(1) + "\r\nz\r\n0\r\n\r\n", 2, 0},
      {"1\r\nz\r\n1" + longest.substr(1), 100, 0},
      {"1\r\nz\r\n1" + longest, 100, 400, 6 + maxChunkLineBytes},
      // A chunk's data is no framing, whatever its bytes.
      {"2000\r\n" + std::string(0x2000, '\r') + "\r\n0\r\n\r\n", 2, 0},
      {"2000;e\r\n" + std::string(0x2000, 'x') + "\r\n5", 100, 0},
      // The last chunk's line, then its trailer section as far as it came, its empty
      // line included.
      {"0\r\n", 0, 0},
      {"0\r\n\r", 0, 431, 3},
      {"0\r\nX: 1\r\n", 6, 0},
      {"0\r\nX: 1\r\n", 5, 431, 8},
      {"0\r\nX: 1\r\n\r\n", 8, 0},
      {"0\r\nX: 1\r\n\r\n", 7, 431, 10},
      {"1\r\nz\r\n0;e=1\r\nX-Long: " + std::string(200, 'y'), 208, 0},
      {"1\r\nz\r\n0;e=1\r\nX-Long: " + std::string(200, 'y'), 207, 431, 220},
      {"000\r\nA: b\r\r\n\r\n", 9, 0},
      {"000\r\nA: b\r\r\n\r\n", 8, 431, 13},
      // After the body's end, nothing is looked at.
      {"0\r\n\r\n" + longest + longest + next, 2, 0},
      // Framing that the parser refuses by itself: no bound is checked past it.
      {";ext\r\n" + longest + longest, 100, 0},
      {"5\r\nhelloXX" + longest + longest, 100, 0},
      {"1;e\rX" + longest + longest, 100, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> ways{{c.body}};
    if (c.body.size() < 600) {
      ways.push_back({});
      for (const char ch : c.body) ways.back().emplace_back(1, ch);
    }
    // Every cut in a short body; in a long one, every cut near either end and every 61st.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      if (c.body.size() < 600 || cut < 64 || c.body.size() - cut < 64 || cut % 61 == 0) {
        ways.push_back({c.body.substr(0, cut), c.body.substr(cut)});
      }
    }
    for (const auto& pieces : ways) {
      httpserver::chunkScan scan;
      scan.trailerRoom = c.trailerRoom;
      int status = 0;
      std::size_t at = 0;  // where in the body the bound was passed
      for (const auto& piece : pieces) {
        const auto verdict = httpserver::scanChunked(piece, scan);
        if (verdict.status != 0) {
          status = verdict.status;
          at += verdict.at;
          break;
        }
        at += piece.size();
      }
      ASSERT_EQ(status, c.status) << testing::PrintToString(c.body.substr(0, 24)) << " (" << c.body.size()
                                  << " bytes), room " << c.trailerRoom << ", in " << pieces.size() << " pieces";
      if (status != 0) {
        ASSERT_EQ(at, c.at) << testing::PrintToString(c.body.substr(0, 24)) << ", in " << pieces.size() << " pieces";
      }
    }
  }
}

// A chunked body read by a connection, as a handler that reads it sees it: the answer
// does not depend on where the bytes were cut, malformed framing and bounds passed
// together included. The head is padded so that it leaves the trailer section the room
// each case names.
TEST(RequestChecks, ChunkFramingThroughAConnection) {
  constexpr int ended = 200, stopped = -1, waiting = 0;
  httpserver::router routes;
  routes.handle("/echo", [](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
    auto body = co_await r.readBody();
    w.write(body ? "read" : "unreadable");
  });
  testing_support::logCapture capture;
  const auto answer = [&](const std::string& head, const std::vector<std::string>& pieces) {
    testing_support::memoryClient client(routes, capture.log());
    client.send(head);
    client.sendPieces(pieces);
    const std::string& out = client.written();
    if (out.empty()) return waiting;
    const auto replies = testing_support::parseReplies(out);
    if (!replies || replies->size() != 1) return -2;
    const auto& reply = replies->front();
    if (reply.status == 200 && reply.body == "read") return ended;
    if (reply.body == "unreadable") return stopped;
    return reply.status;  // the server's own refusal
  };
  const std::string line = "1;" + std::string(maxChunkLineBytes - 2, 'e');
  const std::string trailer = "X: " + std::string(100, 't') + "\r\n\r\n";  // 107 bytes
  const struct {
    std::string body;
    std::size_t trailerRoom;
    int outcome;
  } cases[] = {
      {"3\r\nabc\r\n0\r\n" + trailer, 107, ended},
      {"3\r\nabc\r\n0\r\n" + trailer, 106, 431},
      {line + "\r\nz\r\n0\r\n\r\n", 2, ended},
      {line + "e\r\nz\r\n0\r\n\r\n", 2, 400},
      {"3\r\nabc\r\n" + line + "e\r\nz\r\n0\r\n\r\n", 2, 400},
      {line + "\x1e\r\nz\r\n0\r\n\r\n", 2, 400},
      {line.substr(0, 100) + "\x1e\r\nz\r\n0\r\n\r\n", 2, stopped},
      {"3\r\nabc\r\n0;\x1e\r\n" + trailer, 107, stopped},
      {"3\r\nabc\r\n0;\x1e\r\n" + trailer, 106, 431},
      {"3\r\nabcXY" + line + line, 100, stopped},
      {"zz\r\n" + line + line, 100, stopped},
      {"3\r\nabc\r\n0\r\n" + trailer.substr(0, 50), 107, waiting},
      {"1;e\rX" + line + line, 100, stopped},
      {"5;bad ext\r\nhello\r\n" + line + line, 100, stopped},
      {"3\r\nabc\r\n00;bad ext\r\n" + trailer, 107, stopped},
      {"3\r\nabc\r\n00;bad ext\r\n" + trailer, 106, 431},
      {"3\r\nabc\r\n0\r\n\r\n" + line + line, 2, ended},
  };
  for (const auto& c : cases) {
    const std::string bare = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nX-Pad: \r\n\r\n";
    const std::string head = bare.substr(0, bare.size() - 4) +
                             std::string(httpserver::maxHeaderBytes - c.trailerRoom - bare.size(), 'p') + "\r\n\r\n";
    // Whole, and cut in two: near either end, near each line end, and every 61st byte.
    std::vector<std::vector<std::string>> ways{{c.body}};
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
      const std::size_t lineEnd = c.body.find_first_of("\r\n", cut > 16 ? cut - 16 : 0);
      const bool nearLineEnd = lineEnd != std::string::npos && lineEnd <= cut + 16;
      if (cut < 64 || c.body.size() - cut < 64 || nearLineEnd || cut % 61 == 0) {
        ways.push_back({c.body.substr(0, cut), c.body.substr(cut)});
      }
    }
    for (const auto& pieces : ways) {
      ASSERT_EQ(answer(head, pieces), c.outcome)
          << testing::PrintToString(c.body.substr(0, 24)) << " (" << c.body.size() << " bytes), room "
          << c.trailerRoom << ", cut at " << pieces.front().size();
    }
  }
}

}  // namespace

namespace {

using httpserver::headScan;
using httpserver::headVerdict;
using httpserver::maxHeaderBytes;
using httpserver::scanHead;
using outcome = headVerdict::outcome;

// The verdict on `bytes` given in pieces cut at `cuts` (ascending), as a connection
// scans them: each call sees what came so far, less the empty lines it dropped.
struct scanned {
  outcome what;
  std::size_t skipped;  // bytes of empty lines dropped in all
  std::size_t length;
  int status;
  bool operator==(const scanned&) const = default;
};
std::ostream& operator<<(std::ostream& out, const scanned& s) {
  return out << "{outcome " << static_cast<int>(s.what) << ", skipped " << s.skipped << ", length " << s.length
             << ", status " << s.status << "}";
}
scanned scanInPieces(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  headScan scan;
  std::size_t skipped = 0;
  headVerdict v;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t upTo = i < cuts.size() ? cuts[i] : bytes.size();
    v = scanHead(bytes.substr(skipped, upTo - skipped), scan);
    skipped += v.skip;
    if (v.what != outcome::needMore) break;
  }
  return {v.what, skipped, v.length, v.status};
}

TEST(RequestChecks, HeadScan) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string longField = "GET / HTTP/1.1\r\nX: " + std::string(maxHeaderBytes, 'x') + "\r\n\r\n";
  const std::string atTheBound = "GET / HTTP/1.1\r\nX: " + std::string(maxHeaderBytes - 23, 'x') + "\r\n\r\n";
  const struct {
    std::string bytes;
    scanned whole;
  } cases[] = {
      {"", {outcome::needMore, 0, 0, 0}},
      {"GET / HTTP/1.1\r\nHost: a\r\n", {outcome::needMore, 0, 0, 0}},
      {get, {outcome::complete, 0, get.size(), 0}},
      // What follows the head (a body, the next request) is not the head's.
      {get + "POST / HTTP/1.1\r\n", {outcome::complete, 0, get.size(), 0}},
      // Empty lines ahead of the request line, CRLF or bare LF, up to eight.
      {"\r\n\n\r\n" + get, {outcome::complete, 5, get.size(), 0}},
      {"\r\n\r", {outcome::needMore, 2, 0, 0}},
      {std::string(8, '\n') + get, {outcome::complete, 8, get.size(), 0}},
      {std::string(9, '\n') + get, {outcome::refused, 8, 0, 400}},
      // A line that ends in a bare LF can never end the head.
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", {outcome::refused, 0, 0, 400}},
      {"GET / HTTP/1.1\r\nHost: a\n", {outcome::refused, 0, 0, 400}},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", {outcome::refused, 0, 0, 400}},
      // Within maxHeaderBytes, its empty line included, or refused once it has passed.
      {atTheBound, {outcome::complete, 0, maxHeaderBytes, 0}},
      {atTheBound.substr(0, maxHeaderBytes - 1) + "x", {outcome::refused, 0, 0, 431}},
      {longField, {outcome::refused, 0, 0, 431}},
      {longField.substr(0, maxHeaderBytes - 1), {outcome::needMore, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::string shown = c.bytes.substr(0, 40);
    EXPECT_EQ(scanInPieces(c.bytes, {}), c.whole) << shown;
    // The same verdict wherever the bytes are cut in two, and given byte by byte.
    for (std::size_t cut = 0; cut <= c.bytes.size() && c.bytes.size() < 200; ++cut) {
      EXPECT_EQ(scanInPieces(c.bytes, {cut}), c.whole) << shown << " cut at " << cut;
    }
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < c.bytes.size() && c.bytes.size() < 200; ++at) everyByte.push_back(at);
    EXPECT_EQ(scanInPieces(c.bytes, everyByte), c.whole) << shown << " byte by byte";
  }
  // A long head cut near its bound, where a search that resumes must look back.
  for (std::size_t cut = maxHeaderBytes - 8; cut <= atTheBound.size(); ++cut) {
    EXPECT_EQ(scanInPieces(atTheBound, {cut}), (scanned{outcome::complete, 0, maxHeaderBytes, 0})) << cut;
  }
}

}  // namespace
