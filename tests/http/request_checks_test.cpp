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
  const struct {
    std::string unread;
    std::size_t trailerRoom;
    int status;
  } cases[] = {
      {"", 100, 0},
      {"5;ext", 100, 0},
      {"\r\n5;ext", 100, 0},
      {"\r", 100, 0},
      {"1" + longest.substr(1), 100, 0},
      {"1" + longest, 100, 400},
      {"\r\n1" + longest.substr(1), 100, 0},
      {"\r\n1" + longest, 100, 400},
      {"1" + longest + "\r\n", 100, 400},
      // The last chunk's line, then its trailer section.
      {"0\r\n", 0, 0},
      {"0\r\nX: 1\r\n", 6, 0},
      {"0\r\nX: 1\r\n", 5, 431},
      {"\r\n0;e=1\r\nX-Long: " + std::string(200, 'y'), 208, 0},
      {"\r\n0;e=1\r\nX-Long: " + std::string(200, 'y'), 207, 431},
      {"0\r\n\r", 0, 431},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkFramingRefusal(c.unread, c.trailerRoom), c.status)
        << testing::PrintToString(c.unread.substr(0, 24)) << " (" << c.unread.size() << " bytes), room "
        << c.trailerRoom;
  }
}

}  // namespace
