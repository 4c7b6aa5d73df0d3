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
