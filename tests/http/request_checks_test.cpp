// The request checks on their own: header shapes, line ends, empty lines and the
// bounds of a chunked body's framing.
#include "http/request_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using httpserver::chunkFramingRefusal;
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

TEST(RequestChecks, ChunkFramingBounds) {
  const std::string longest(maxChunkLineBytes, 'a');
  const std::string next = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const struct {
    std::string unread;
    std::size_t trailerRoom;
    bool stopped;  // the parser stopped at an error rather than wait for more
    int status;
  } cases[] = {
      {"", 100, false, 0},
      {"5;ext", 100, false, 0},
      {"\r\n5;ext", 100, false, 0},
      {"\r", 100, false, 0},
      {"1" + longest.substr(1), 100, false, 0},
      {"1" + longest, 100, false, 400},
      {"\r\n1" + longest.substr(1), 100, false, 0},
      {"\r\n1" + longest, 100, false, 400},
      // The CR of a line's CRLF, come ahead of its LF, is no byte of the line.
      {"1" + longest.substr(1) + "\r", 100, false, 0},
      {"\r\n1" + longest.substr(1) + "\r", 100, false, 0},
      {"1" + longest + "\r", 100, false, 400},
      // The last chunk's line, then its trailer section as far as it came.
      {"0\r\n", 0, false, 0},
      {"0\r\nX: 1\r\n", 6, false, 0},
      {"0\r\nX: 1\r\n", 5, false, 431},
      {"\r\n0;e=1\r\nX-Long: " + std::string(200, 'y'), 208, false, 0},
      {"\r\n0;e=1\r\nX-Long: " + std::string(200, 'y'), 207, false, 431},
      {"0\r\n\r", 0, false, 431},
      // Where the parser stopped at an error in a line: the line's length counts, up
      // to its first CR, ...
      {"1" + longest + "\r\nz\r\n", 100, true, 400},
      {"1;" + std::string(5000, 'e') + "\rX", 100, true, 400},
      {"1;e\rX" + std::string(5000, 'd') + "\r\n", 100, true, 0},
      // ... what follows a chunk's line is its data, ...
      {"5;bad ext\r\nhello\r\n" + std::string(300, 'd'), 10, true, 0},
      // ... and what follows the last chunk's line is its whole trailer section, up to
      // the empty line that ends it.
      {"0\r\nX: 1\r\n\r\n" + next, 8, true, 0},
      {"0\r\nX: 1\r\n\r\n" + next, 7, true, 431},
      {"\r\n00;bad ext\r\nX-Long: " + std::string(200, 'y') + "\r\n\r\n" + next, 212, true, 0},
      {"\r\n00;bad ext\r\nX-Long: " + std::string(200, 'y') + "\r\n\r\n" + next, 211, true, 431},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkFramingRefusal(c.unread, c.trailerRoom, c.stopped), c.status)
        << testing::PrintToString(c.unread.substr(0, 24)) << " (" << c.unread.size() << " bytes), room "
        << c.trailerRoom << (c.stopped ? ", stopped" : "");
  }
}

TEST(RequestChecks, ChunkLineLength) {
  const struct {
    std::string before;
    std::string extensions;
    std::size_t length;
  } cases[] = {
      {"5", "", 1},
      {"\r\n1f", ";a=b", 6},
      {"xyz\r\n" + std::string(5000, '0') + "1", "", 5001},
      {"data\r\nAbC", ";e", 5},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpserver::chunkLineLength(c.before, c.extensions), c.length) << testing::PrintToString(c.before);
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
