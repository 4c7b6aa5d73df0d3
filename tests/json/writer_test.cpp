// The reply writer: escapes, ECMAScript number text, member order, structure.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  json::appendQuoted(out, text);
  return out;
}

std::string number(double d) {
  std::string out;
  json::appendNumber(out, d);
  return out;
}

TEST(JsonWriter, escapes) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1f"sv, R"("\u0000\u0001\u000b\u001f")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x80\x94 \xE2\x80\xA6 \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"\xE2\x80\x94 \xE2\x80\xA6 \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\x80", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                  // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},        // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},                  // cut short at the end
      {"\xE2\x82<", R"("\ufffd\ufffd\u003c")"},
      {"\xF0\x9F\x98\xE2\x82\xAC", "\"\\ufffd\\ufffd\\ufffd\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(quoted(c.text), c.written);
  }
}

// Long texts are scanned many bytes at a time: every byte that is escaped, and a
// multi-byte character, is found wherever it stands in one.
TEST(JsonWriter, escapesAnywhereInALongText) {
  const struct {
    std::string_view text;
    std::string_view written;
  } specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"},   {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\\ufffd"},
      {"\xE2\x80\xA8", "\\u2028"},
  };
  const std::string plain(40, 'x');
  for (const auto& s : specials) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string text = plain.substr(0, at) + std::string(s.text) + plain.substr(at);
      const std::string written = '"' + plain.substr(0, at) + std::string(s.written) + plain.substr(at) + '"';
      ASSERT_EQ(quoted(std::string_view(text)), written) << "at " << at;
    }
  }
}

TEST(JsonWriter, numbersInECMAScriptForm) {
  const struct {
    double d;
    const char* written;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100.0, "100"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e25, "1.2345e+25"},
      {1e300, "1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {2.225073858507201e-308, "2.225073858507201e-308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(number(c.d), c.written);
  }
}

// Whether `t` has the form -?(0|[1-9][0-9]*)(\.[0-9]*[1-9])? (plain) or
// -?[1-9](\.[0-9]*[1-9])?e[+-][1-9][0-9]* (exponent).
bool hasNumberForm(std::string_view t, bool plain) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i == t.size() || !digit(t[i])) return false;
  if (t[i] == '0' && (!plain || (i + 1 < t.size() && digit(t[i + 1])))) return false;
  ++i;
  if (plain) {
    while (i < t.size() && digit(t[i])) ++i;
  }
  if (i < t.size() && t[i] == '.') {
    const std::size_t start = ++i;
    while (i < t.size() && digit(t[i])) ++i;
    if (i == start || t[i - 1] == '0') return false;
  }
  if (plain) return i == t.size();
  if (i + 2 >= t.size() || t[i] != 'e' || (t[i + 1] != '+' && t[i + 1] != '-') || t[i + 2] == '0') return false;
  for (i += 2; i < t.size(); ++i) {
    if (!digit(t[i])) return false;
  }
  return true;
}

// Any finite double comes out in the ECMAScript grammar, with digits that read back
// to the very same double.
TEST(JsonWriter, numbersReadBackExactly) {
  ASSERT_TRUE(hasNumberForm("-120.05", true));
  ASSERT_FALSE(hasNumberForm("1.50", true));
  ASSERT_TRUE(hasNumberForm("1.5e-7", false));
  ASSERT_FALSE(hasNumberForm("1e-07", false));
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(random());
    if (!std::isfinite(d)) continue;
    if (i % 2 == 1) {  // whole numbers up to about 2^80, where the plain form ends
      d = std::trunc(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 81) - 53));
    }
    const std::string text = number(d);
    SCOPED_TRACE(text);
    double back = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_TRUE(ec == std::errc() && ptr == text.data() + text.size());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d));
    const double magnitude = std::fabs(d);
    const bool plainRange = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
    ASSERT_TRUE(hasNumberForm(text, plainRange));
  }
}

TEST(JsonWriter, nonFiniteNumbersCannotBeWritten) {
  for (const double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    std::string out;
    json::writer w(out);
    w.beginArray();
    w.number(1);
    EXPECT_TRUE(w.ok());
    w.number(d);
    w.endArray();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(json::toText(json::object{{"a", json::array{1, json::object{{"b", d}}}}}), std::nullopt);
  }
}

TEST(JsonWriter, membersInUnsignedByteOrder) {
  const json::object o = {
      {"z", 1}, {"\xC3\xA9", 2}, {"a", 3}, {"B", 4}, {"", 5}, {"aa", 6}, {"a\x7F", 7},
  };
  EXPECT_EQ(json::toText(o), "{\"\":5,\"B\":4,\"a\":3,\"aa\":6,\"a\x7F\":7,\"z\":1,\"\xC3\xA9\":2}");
  // At every depth, and keys are escaped like any text.
  const json::object nested = {{"k", json::array{json::object{{"y", true}, {"x<", false}}}}};
  EXPECT_EQ(json::toText(nested), R"({"k":[{"x\u003c":false,"y":true}]})");
}

TEST(JsonWriter, recordFieldByField) {
  std::string out;
  json::writer w(out);
  w.beginObject();
  w.key("config");
  w.string("");
  w.key("service_info");
  w.genericObject(std::optional<json::object>(json::object{{"b", 1.0}, {"a", "x"}}));
  w.key("absent_info");
  w.genericObject(std::nullopt);
  w.key("empty_info");
  w.genericObject(json::object{});
  w.key("supported_protocols");
  w.texts(std::optional<json::textList>(json::textList{"p", ""}));
  w.key("absent_list");
  w.texts(std::nullopt);
  w.key("empty_list");
  w.texts(json::textList{});
  w.key("nested");
  w.beginArray();
  w.beginArray();
  w.endArray();
  w.null();
  w.boolean(true);
  w.boolean(false);
  w.value(json::array{json::value(), json::object{}});
  w.endArray();
  w.endObject();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out,
            R"({"config":"","service_info":{"a":"x","b":1},"absent_info":null,"empty_info":{},)"
            R"("supported_protocols":["p",""],"absent_list":null,"empty_list":[],)"
            R"("nested":[[],null,true,false,[null,{}]]})");
}

TEST(JsonWriter, valuesOfEveryKind) {
  EXPECT_EQ(json::toText(json::value()), "null");
  EXPECT_EQ(json::toText(true), "true");
  EXPECT_EQ(json::toText(-0.5), "-0.5");
  EXPECT_EQ(json::toText("t"), R"("t")");
  EXPECT_EQ(json::toText(json::array{}), "[]");
  EXPECT_EQ(json::toText(json::object{}), "{}");
  // An array holding one array is spelt with json::value: `array{array{}}` alone is a copy
  // to clang and a one-element list to GCC.
  EXPECT_EQ(json::toText(json::array{json::array{json::value(json::array{})}, 1, json::object{{"a", json::array{}}}}),
            R"([[[]],1,{"a":[]}])");
}

}  // namespace
