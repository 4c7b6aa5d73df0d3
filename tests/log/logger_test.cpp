#include "log/logger.hpp"
#include "support/log_capture.hpp"
#include "support/stalled_pipe.hpp"
#include "support/timestamp.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>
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

// The time stamp is the local time of the instant given, to the second, whichever
// seconds come one after another.
TEST(Timestamp, IsTheLocalTimeOfEachSecond) {
  const auto base = std::chrono::system_clock::from_time_t(1767225599);  // a second before a new year in UTC
  const std::chrono::system_clock::duration offsets[] = {0s, 0s, 999ms, 1s, 1500ms, 0s, 3600s, -86400s, 1s};
  for (const auto offset : offsets) {
    const auto t = base + offset;
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char expected[32];
    const std::size_t n = std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S ", &local);
    std::string out = "x";
    logging::appendTimestamp(out, t);
    EXPECT_EQ(out, "x" + std::string(expected, n)) << offset.count();
  }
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

// A value can never break a line, nor read as another value: control bytes, the
// backslash, and the characters that read as line breaks or reorder text come out
// escaped; everything else, bytes that are not well-formed UTF-8 included, as it came.
TEST(FormatMessage, EscapesWhatCouldBreakOrForgeALine) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"a\nb", R"(a\nb)"},
      {"a\r\nb", R"(a\r\nb)"},
      {"\t", R"(\t)"},
      {std::string("\0", 1), R"(\x00)"},
      {"\x1b[31m", R"(\x1b[31m)"},
      {"\x7f", R"(\x7f)"},
      {"x\n2026/01/01 00:00:00 captcha VERIFIED id=forged", R"(x\n2026/01/01 00:00:00 captcha VERIFIED id=forged)"},
      // A backslash is escaped, so that a real line feed and the text \n differ.
      {R"(back\slash "quoted")", R"(back\\slash "quoted")"},
      {R"(a\nb)", R"(a\\nb)"},
      {"\\", R"(\\)"},
      // Line and paragraph separators, NEL and the other C1 controls.
      {"a\xE2\x80\xA8" "b", R"(a\u2028b)"},
      {"\xE2\x80\xA9", R"(\u2029)"},
      {"\xC2\x85", R"(\u0085)"},
      {"\xC2\x80", R"(\u0080)"},
      {"\xC2\x9F", R"(\u009f)"},
      // Bidirectional controls, both ranges and their ends.
      {"\xE2\x80\xAA", R"(\u202a)"},
      {"\xE2\x80\xAE" "evil", R"(\u202eevil)"},
      {"\xE2\x81\xA6", R"(\u2066)"},
      {"\xE2\x81\xA9", R"(\u2069)"},
      // The direction marks: left-to-right, right-to-left, Arabic letter mark.
      {"a\xE2\x80\x8E" "b", R"(a\u200eb)"},
      {"\xE2\x80\x8F", R"(\u200f)"},
      {"\xD8\x9C", R"(\u061c)"},
      // Their neighbours pass as they are.
      {"\xE2\x80\x8D", "\xE2\x80\x8D"},    // U+200D
      {"\xE2\x80\x90", "\xE2\x80\x90"},    // U+2010
      {"\xD8\x9B", "\xD8\x9B"},            // U+061B
      {"\xD8\x9D", "\xD8\x9D"},            // U+061D
      {"\xC2\xA0", "\xC2\xA0"},            // U+00A0
      {"\xE2\x80\xA7", "\xE2\x80\xA7"},    // U+2027
      {"\xE2\x80\xAF", "\xE2\x80\xAF"},    // U+202F
      {"\xE2\x81\xA5", "\xE2\x81\xA5"},    // U+2065
      {"\xE2\x81\xAA", "\xE2\x81\xAA"},    // U+206A
      {"\xE2\x80\xA6\xC3\xA9\xF0\x9F\x98\x80", "\xE2\x80\xA6\xC3\xA9\xF0\x9F\x98\x80"},
      // Bytes that are not well-formed UTF-8, as they came, byte by byte.
      {"\x85", "\x85"},                        // a lone continuation byte
      {"\xC2", "\xC2"},                        // a sequence cut short by the end
      {"\xC2" "A", "\xC2" "A"},                // ... or by an ASCII byte
      {"\xE2\x80", "\xE2\x80"},
      {"\xE2\x80\xC2\x85", "\xE2\x80" R"(\u0085)"},  // a good sequence right after a broken one
      {"\xC1\x85", "\xC1\x85"},                // overlong forms, NEL's included
      {"\xE0\x82\x85", "\xE0\x82\x85"},
      {"\xE0\x80\xA8", "\xE0\x80\xA8"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},        // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},  // above U+10FFFF
      {"\xFF\xFE", "\xFF\xFE"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::message("id=%s", c.value), "id=" + c.written) << c.written;
  EXPECT_EQ(logging::message("line one\n"), "line one\n");
}

// Reads an escaped value back: the inverse of the escaping, for the round-trip test.
std::string unescaped(std::string_view text) {
  std::string out;
  const auto hexValue = [&](std::size_t at, std::size_t n) {
    return static_cast<char32_t>(std::stoul(std::string(text.substr(at, n)), nullptr, 16));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    switch (text.at(++i)) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        out.push_back(static_cast<char>(hexValue(i + 1, 2)));
        i += 2;
        break;
      case 'u': {
        const char32_t cp = hexValue(i + 1, 4);
        if (cp < 0x800) {
          out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        } else {
          out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
          out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        }
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        i += 4;
        break;
      }
      default: ADD_FAILURE() << "unknown escape in " << text; return out;
    }
  }
  return out;
}

// Every logged value reads back to exactly the bytes that were logged, and no escaped
// value holds a control byte: random values drawn from the bytes that escaping cares
// about.
TEST(FormatMessage, EveryEscapedValueReadsBackToItsBytes) {
  const std::string alphabet = std::string("\\nxu0a2f8 \n\r\t\x01\x7f\0", 16) + "\x80\x81\x85\x9f\xa0\xa8\xa6\xa9\xaa\xae\xbf\xc1\xc2\xe0\xe2\xed\xf0\xf4\xff";
  std::mt19937 random(2718);
  for (int round = 0; round < 20000; ++round) {
    std::string value(random() % 64, ' ');  // short enough never to be cut
    for (char& c : value) c = alphabet[random() % alphabet.size()];
    const std::string written = logging::message("%s", value);
    ASSERT_EQ(unescaped(written), value) << written;
    for (const char c : written) ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) << written;
  }
}

// A value's escaped form is written whole up to 256 bytes; beyond, it is cut after
// its last whole escape or character within them and followed by its whole length.
TEST(FormatMessage, LongValuesAreCutAtAWholeUnitAndGiveTheirLength) {
  const std::string a250(250, 'a');
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "\xE2\x80\xA6(257 bytes)"},
      {std::string(128, '\\'), std::string(256, '\\')},
      {std::string(129, '\\'), std::string(256, '\\') + "\xE2\x80\xA6(129 bytes)"},
      // The unit that crosses the bound is left out whole.
      {a250 + "aaaaa\n", a250 + "aaaaa\xE2\x80\xA6(256 bytes)"},
      {a250 + "aaaa\x01", a250 + "aaaa\xE2\x80\xA6(255 bytes)"},
      {a250 + "aa\x01", a250 + "aa\\x01"},
      {a250 + "aaaaa\xC3\xA9", a250 + "aaaaa\xE2\x80\xA6(257 bytes)"},
      {a250 + "aaaa\xC3\xA9", a250 + "aaaa\xC3\xA9"},
      {a250 + "aaa\xF0\x9F\x98\x80", a250 + "aaa\xE2\x80\xA6(257 bytes)"},
      {a250 + "a\xE2\x80\xA8", a250 + "a\xE2\x80\xA6(254 bytes)"},
      {a250 + "\xE2\x80\xA8", a250 + "\\u2028"},
      // The length is the value's own, however long its escaped form.
      {std::string(100, '\x01'), []{ std::string s; for (int i = 0; i < 64; ++i) s += "\\x01"; return s; }() + "\xE2\x80\xA6(100 bytes)"},
      {std::string(20 * 1024 * 1024, '\xff'), std::string(256, '\xff') + "\xE2\x80\xA6(20971520 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::message("id=%s.", c.value), "id=" + c.written + ".") << c.value.size();
  }
  // Each value of a line is bounded on its own.
  EXPECT_EQ(logging::message("%s %s", std::string(300, 'x'), std::string(3, 'y')),
            std::string(256, 'x') + "\xE2\x80\xA6(300 bytes) yyy");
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

// Lines of several threads come out whole, and each thread's in the order it logged
// them.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  testing_support::logCapture capture;
  // Few enough lines, and bytes, for the queue to hold them all whatever the writer's pace.
  constexpr int threads = 8, perThread = 300;
  std::vector<std::thread> writers;
  const std::string payload(250, 'p');
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) capture.log().line("writer=%d n=%d %s", t, i, payload);
    });
  }
  for (auto& w : writers) w.join();
  std::vector<int> next(threads, 0);
  for (const auto& m : capture.messages()) {
    // Each line whole: "writer=T n=I " and exactly the payload, nothing of another line.
    const std::size_t payloadAt = m.find(' ', m.find("n="));
    ASSERT_EQ(m.rfind("writer=", 0), 0u) << m.substr(0, 80);
    ASSERT_NE(payloadAt, std::string::npos) << m.substr(0, 80);
    ASSERT_EQ(m.substr(payloadAt + 1), payload) << m.substr(0, 80);
    const int t = std::stoi(m.substr(7));
    ASSERT_TRUE(t >= 0 && t < threads) << m.substr(0, 80);
    EXPECT_EQ(m.substr(0, payloadAt), "writer=" + std::to_string(t) + " n=" + std::to_string(next[t]));
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(threads, perThread));
}

// The messages of a log's text, each line checked for its time stamp.
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without its line feed: " << text.substr(start, 80);
      end = text.size();
    }
    const std::string_view line = std::string_view(text).substr(start, end - start);
    EXPECT_TRUE(line.size() >= 20 && testing_support::isTimestamp(line.substr(0, 20))) << line.substr(0, 80);
    out.emplace_back(line.substr(std::min<std::size_t>(20, line.size())));
    start = end + 1;
  }
  return out;
}

// A sink that is not read holds up nobody: as many lines as the queue takes are logged
// at once, and once the sink is read again every one of them comes out, in order.
TEST(Logger, AStalledSinkHoldsNoCallerAndLosesNothingTheQueueHolds) {
  testing_support::stalledPipe pipe;
  ASSERT_TRUE(pipe.valid());
  logging::logger log(pipe.fd());
  const std::size_t count = logging::logger::limits{}.lines;
  std::atomic<bool> logged{false};
  std::thread caller([&] {
    for (std::size_t i = 0; i < count; ++i) log.line("line %d", i);
    logged = true;
  });
  // A caller that waited on the sink would wait for good; the sink is let go after
  // a generous while so that the test ends either way.
  for (auto until = std::chrono::steady_clock::now() + 20s; !logged && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(logged) << "a caller waited on the sink";
  pipe.release();
  caller.join();
  const auto lines = messagesOf(pipe.written(log));
  ASSERT_EQ(lines.size(), count);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
  EXPECT_EQ(log.droppedLines(), 0u);
}

// Beyond what the queue holds, lines are dropped and counted to the line; the count
// stands where the lines are missing, as a line of its own: before the next line that
// was queued, or, when none was, as soon as the writer has caught up.
TEST(Logger, LinesBeyondTheQueueAreDroppedAndTheirCountToldInTheirPlace) {
  // A message that makes a line of `size` bytes.
  const auto sized = [](std::size_t i, std::size_t size) {
    const std::string head = "line " + std::to_string(i) + " ";
    return head + std::string(size - 20 - 1 - head.size(), '.');
  };
  struct logged {
    std::string message;
    bool held;  // whether the queue takes it
  };
  struct scenario {
    const char* name;
    logging::logger::limits bounds;
    std::vector<logged> lines;
    std::vector<std::string> expected;
  };
  std::vector<scenario> scenarios;
  {
    scenario s{"the default bound on lines", {}, {}, {}};
    const std::size_t held = logging::logger::limits{}.lines;
    for (std::size_t i = 0; i < held + 1234; ++i) s.lines.push_back({"line " + std::to_string(i), i < held});
    scenarios.push_back(std::move(s));
  }
  {
    // Room for 64 lines of 100 bytes, and not a byte more.
    scenario s{"the bound on bytes", {1000, 64 * 100 + 99}, {}, {}};
    for (std::size_t i = 0; i < 64 + 1234; ++i) s.lines.push_back({sized(i, 100), i < 64});
    scenarios.push_back(std::move(s));
  }
  {
    // A line too long for the room left is dropped, a shorter one after it is not.
    scenario s{"a line queued after a drop", {1000, 64 * 100 + 99}, {}, {}};
    for (std::size_t i = 0; i < 63; ++i) s.lines.push_back({sized(i, 100), true});
    s.lines.push_back({sized(63, 300), false});
    s.lines.push_back({sized(64, 100), true});
    s.lines.push_back({sized(65, 200), false});
    s.lines.push_back({sized(66, 200), false});
    scenarios.push_back(std::move(s));
  }
  for (auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    std::uint64_t dropped = 0, run = 0;
    for (const logged& l : sc.lines) {
      if (l.held) {
        if (run > 0) sc.expected.push_back("log: " + std::to_string(run) + " lines dropped");
        sc.expected.push_back(l.message);
        run = 0;
      } else {
        ++dropped;
        ++run;
      }
    }
    if (run > 0) sc.expected.push_back("log: " + std::to_string(run) + " lines dropped");

    testing_support::stalledPipe pipe;
    ASSERT_TRUE(pipe.valid());
    logging::logger log(pipe.fd(), sc.bounds);
    for (const logged& l : sc.lines) log.line("%s", l.message);
    EXPECT_EQ(log.droppedLines(), dropped);
    pipe.release();
    log.flush();
    // Once the writer has caught up, every line is queued again.
    log.line("after");
    sc.expected.push_back("after");
    EXPECT_EQ(messagesOf(pipe.written(log)), sc.expected);
    EXPECT_EQ(log.droppedLines(), dropped);
  }
}

// For a process about to end: finish() writes what the queue holds and the count of
// what it dropped, then takes no more lines; on a sink that takes nothing it gives up
// once its limit has passed.
TEST(Logger, FinishWritesTheQueueAndItsDropsThenTakesNoMore) {
  testing_support::stalledPipe pipe;
  ASSERT_TRUE(pipe.valid());
  logging::logger log(pipe.fd(), {16, 1u << 20});
  for (int i = 0; i < 20; ++i) log.line("line %d", i);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(log.finish(200ms)) << "the sink took nothing";
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);

  log.line("after the first finish");
  pipe.release();
  EXPECT_TRUE(log.finish(10s));
  log.line("after the second");
  std::vector<std::string> expected;
  for (int i = 0; i < 16; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("log: 4 lines dropped");
  EXPECT_EQ(messagesOf(pipe.written(log)), expected);
}

// A fatal line comes after every line queued before it, is the log's last, and the
// process ends with status 1.
TEST(Logger, FatalWritesTheQueuedLinesThenItsOwnAndExitsWithStatus1) {
  const int file = ::memfd_create("fatal", 0);
  ASSERT_GE(file, 0);
  constexpr int count = 3000;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    logging::logger log(file);
    for (int i = 0; i < count; ++i) log.line("line %d", i);
    log.fatal("listen tcp4 0.0.0.0:8080: bind: address already in use\n");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::pread(file, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(file);
  const auto lines = messagesOf(text);
  ASSERT_EQ(lines.size(), count + 1u);
  for (int i = 0; i < count; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i)], "line " + std::to_string(i));
  EXPECT_EQ(lines.back(), "listen tcp4 0.0.0.0:8080: bind: address already in use\\n");
}

}  // namespace
