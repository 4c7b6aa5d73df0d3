#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/timestamp.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(DurationText, ReadsLikeTheLogExpects) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},         {999ns, "999ns"},     {1500ns, "1.5µs"},       {5ms, "5ms"},
      {1500us, "1.5ms"},   {1s, "1s"},           {1500ms, "1.5s"},        {59s, "59s"},
      {120s, "2m0s"},      {3600s, "1h0m0s"},    {3661s + 500ms, "1h1m1.5s"}, {-5ms, "-5ms"},
      {-120s, "-2m0s"},    {1000s, "16m40s"},    {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::durationText(c.d), c.text) << c.d.count();
}

TEST(FormatMessage, SubstitutesVerbsLeftToRight) {
  EXPECT_EQ(logging::message("captcha ISSUED id=%s uuid=%s", "abc", "anonymous"), "captcha ISSUED id=abc uuid=anonymous");
  EXPECT_EQ(logging::message("len=%d", 7), "len=7");
  EXPECT_EQ(logging::message("len=%d", -12), "len=-12");
  EXPECT_EQ(logging::message("len=%d", std::size_t{1} << 40), "len=1099511627776");
  EXPECT_EQ(logging::message("ttl=%s", 120s), "ttl=2m0s");
  EXPECT_EQ(logging::message("100%% sure"), "100% sure");
  EXPECT_EQ(logging::message("%s%d%s", std::string("a"), 1, std::string_view("b")), "a1b");
  EXPECT_EQ(logging::message("utf8=%s", "\xE2\x80\xA6\xC3\xA9"), "utf8=\xE2\x80\xA6\xC3\xA9");
}

// Formats are checked against their values when the program is compiled; a format
// that does not fit them does not compile (the build's format_mismatch test).
TEST(FormatMessage, FormatsFitTheirValues) {
  using namespace std::chrono;
  static_assert(logging::formatFits<>("plain"));
  static_assert(logging::formatFits<>("100%% sure\n"));
  static_assert(logging::formatFits<std::string, int>("id=%s n=%d"));
  static_assert(logging::formatFits<const char*, std::string_view, std::size_t>("%s%s%d"));
  static_assert(logging::formatFits<milliseconds>("ttl=%s"));
  static_assert(logging::formatFits<char[4]>("%s"));
  static_assert(!logging::formatFits<std::string>("a=%s b=%s"));  // a verb without a value
  static_assert(!logging::formatFits<std::string, std::string>("a=%s"));  // a value without a verb
  static_assert(!logging::formatFits<>("trailing %"));
  static_assert(!logging::formatFits<int>("%x"));
  static_assert(!logging::formatFits<int>("%s"));  // an integer takes %d
  static_assert(!logging::formatFits<std::string>("%d"));
  static_assert(!logging::formatFits<seconds>("%d"));
  static_assert(!logging::formatFits<bool>("%d"));
  static_assert(!logging::formatFits<char>("%d"));
  static_assert(!logging::formatFits<double>("%d"));
  static_assert(!logging::formatFits<double>("%s"));
}

// A value can never break a line: control bytes come out escaped, so a client cannot
// forge a second log line through an id it sends.
TEST(FormatMessage, EscapesControlBytesInValuesOnly) {
  const struct {
    std::string value;
    const char* written;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\t", "\\t"},
      {std::string("\0", 1), "\\x00"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\x7f", "\\x7f"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"x\n2026/01/01 00:00:00 captcha VERIFIED id=forged", "x\\n2026/01/01 00:00:00 captcha VERIFIED id=forged"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::message("id=%s", c.value), std::string("id=") + c.written);
  }
  EXPECT_EQ(logging::message("line one\n"), "line one\n");
}

TEST(Logger, EveryLineHasTimestampAndOneLineFeed) {
  testing_support::logCapture capture;
  capture.log().line("first %s", "x");
  capture.log().line("ends with its own line feed\n");
  capture.log().line("evil=%s", "a\nb");
  const std::string text = capture.text();
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << text;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << text;
  for (const auto& l : lines) EXPECT_TRUE(testing_support::isTimestamp(std::string_view(l).substr(0, 20))) << l;
  EXPECT_EQ(lines[0].substr(20), "first x\n");
  EXPECT_EQ(lines[1].substr(20), "ends with its own line feed\n");
  EXPECT_EQ(lines[2].substr(20), "evil=a\\nb\n");
  EXPECT_EQ(lines[0].size() + lines[1].size() + lines[2].size(), text.size());
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  testing_support::logCapture capture;
  constexpr int threads = 8, perThread = 500;
  std::vector<std::thread> writers;
  const std::string payload(300, 'p');
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) capture.log().line("writer=%d n=%d %s", t, i, payload);
    });
  }
  for (auto& w : writers) w.join();
  std::set<std::string> seen;
  for (const auto& m : capture.messages()) {
    // Each line whole: "writer=T n=I " and exactly the payload, nothing of another line.
    const std::size_t payloadAt = m.find(' ', m.find("n="));
    ASSERT_EQ(m.rfind("writer=", 0), 0u) << m.substr(0, 80);
    ASSERT_NE(payloadAt, std::string::npos) << m.substr(0, 80);
    ASSERT_EQ(m.substr(payloadAt + 1), payload) << m.substr(0, 80);
    seen.insert(m.substr(0, payloadAt));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
}

}  // namespace
