// The reply writer on its own: which headers a reply carries, and when they are fixed.
#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using httpserver::replyWriter;

std::string headersOf(const replyWriter& w) {
  std::string shown;
  for (const auto& h : w.headers()) shown += h.name + ": " + h.value + "\n";
  return shown;
}

TEST(ReplyWriter, HeaderNamesAreComparedIgnoringCase) {
  replyWriter w;
  w.setHeader("Content-Type", "text/plain");
  w.setHeader("X-A", "1");
  w.setHeader("content-type", "application/json");
  EXPECT_EQ(headersOf(w), "X-A: 1\ncontent-type: application/json\n");
  w.setHeader("Content-Length", "3");
  w.deleteHeader("CONTENT-LENGTH");
  w.deleteHeader("x-a");
  EXPECT_EQ(headersOf(w), "content-type: application/json\n");
  // A name that only begins like another is another name.
  w.deleteHeader("content-typ");
  w.deleteHeader("content-type-x");
  EXPECT_EQ(headersOf(w), "content-type: application/json\n");
}

TEST(ReplyWriter, TheFirstStatusOrBodyByteFixesTheHead) {
  replyWriter w;
  w.setHeader("X-A", "1");
  w.write("a");
  w.setHeader("X-B", "2");
  w.deleteHeader("X-A");
  w.writeStatus(404);
  w.write(std::string("bc"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(headersOf(w), "X-A: 1\n");
  EXPECT_EQ(w.body(), "abc");

  // Reset for the next request on the connection: nothing of the last reply stays.
  w.closeAfterReply();
  w.reset();
  EXPECT_EQ(headersOf(w), "");
  EXPECT_EQ(w.body(), "");
  EXPECT_FALSE(w.closeRequested());
  w.writeStatus(503);
  w.writeStatus(500);
  EXPECT_EQ(w.status(), 503);
}

TEST(ReplyWriter, EveryStatusHasASensibleReasonPhrase) {
  const struct {
    int status;
    std::string text;
  } cases[] = {
      {200, "200 OK"},
      {404, "404 Not Found"},
      {431, "431 Request Header Fields Too Large"},
      {599, "599 Network Connect Timeout Error"},
      // No registered phrase: the class's name.
      {103, "103 Informational"},
      {299, "299 Success"},
      {399, "399 Redirection"},
      {418, "418 Client Error"},
      {509, "509 Server Error"},
      {598, "598 Server Error"},
      // Outside every class: the number alone.
      {99, "99"},
      {600, "600"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpserver::statusText(c.status), c.text) << c.status;
}

}  // namespace
