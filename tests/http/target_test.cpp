#include "http/target.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using httpserver::canonicalPath;
using httpserver::parseTarget;

struct canonicalCase {
  const char* path;
  const char* canonical;
};

const canonicalCase canonicalCases[] = {
    {"", "/"},
    {"/", "/"},
    {"//", "/"},
    {"///", "/"},
    {"//v1/config", "/v1/config"},
    {"/v1//config", "/v1/config"},
    {"/v1/./config", "/v1/config"},
    {"/v1/../config", "/config"},
    // ".." above the root, an odd and an even number of times.
    {"/..", "/"},
    {"/../", "/"},
    {"/../v1/config", "/v1/config"},
    {"/../..", "/"},
    {"/../../v1", "/v1"},
    {"/../../../v1/", "/v1/"},
    {"/a/../..", "/"},
    {"/a/../../b", "/b"},
    {"/a/b/", "/a/b/"},
    {"/a//b//", "/a/b/"},
    {"/a/.", "/a"},
    {"/a/./", "/a/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/.", "/"},
    {"/./", "/"},
    {"/.a/..b/...", "/.a/..b/..."},
    {"/a/b/../../c/./d/", "/c/d/"},
    {"a/b", "/a/b"},
    {"/v1/config", "/v1/config"},
};

TEST(CanonicalPath, Table) {
  for (const auto& c : canonicalCases) {
    EXPECT_EQ(canonicalPath(c.path), c.canonical) << '"' << c.path << '"';
    EXPECT_EQ(httpserver::isCanonical(c.path), std::string_view(c.path) == c.canonical) << '"' << c.path << '"';
  }
}

// What the redirect names is canonical itself: following it never redirects again.
TEST(CanonicalPath, IsIdempotent) {
  std::vector<std::string> paths = {"/a/../b/./c//", "//x/..", "/./.././a", "/a/b/c/../../.."};
  for (const auto& c : canonicalCases) paths.emplace_back(c.path);
  for (const std::string& p : paths) {
    const std::string once = canonicalPath(p);
    EXPECT_EQ(canonicalPath(once), once) << '"' << p << '"';
    EXPECT_TRUE(httpserver::isCanonical(once)) << '"' << p << "\" gives \"" << once << '"';
  }
}

TEST(ParseTarget, Table) {
  const struct {
    const char* method;
    const char* raw;
    bool ok;
    const char* path;
    bool hasQuery;
    const char* query;
  } cases[] = {
      {"GET", "/", true, "/", false, ""},
      {"POST", "/v1/config?x=1&y=2", true, "/v1/config", true, "x=1&y=2"},
      {"POST", "/v1/config?", true, "/v1/config", true, ""},
      {"POST", "/v1/%63onfig", true, "/v1/config", false, ""},
      {"POST", "/v1/%63onfig?%20", true, "/v1/config", true, "%20"},
      {"GET", "/a?b?c", true, "/a", true, "b?c"},
      {"GET", "/a%2Fb", true, "/a/b", false, ""},
      {"GET", "/%zz", false, "", false, ""},
      {"GET", "/%4", false, "", false, ""},
      {"GET", "/%", false, "", false, ""},
      {"POST", "http://localhost:8080/v1/config?q", true, "/v1/config", true, "q"},
      {"POST", "HTTP://host//v1/config", true, "//v1/config", false, ""},
      {"GET", "http://host", true, "", false, ""},
      {"GET", "http://host?x", true, "", true, "x"},
      {"GET", "foo", false, "", false, ""},
      {"GET", "host:443", false, "", false, ""},
      {"CONNECT", "host:443", true, "", false, ""},
      {"CONNECT", "/v1/config", true, "/v1/config", false, ""},
  };
  for (const auto& c : cases) {
    const auto t = parseTarget(c.method, c.raw);
    ASSERT_EQ(t.has_value(), c.ok) << c.raw;
    if (!t) continue;
    EXPECT_FALSE(t->asterisk);
    EXPECT_EQ(t->path, c.path) << c.raw;
    EXPECT_EQ(t->hasQuery, c.hasQuery) << c.raw;
    EXPECT_EQ(t->query, c.query) << c.raw;
  }
  const auto star = parseTarget("OPTIONS", "*");
  ASSERT_TRUE(star);
  EXPECT_TRUE(star->asterisk);
}

// A text that ends inside an escape is malformed, whatever lies past its end: each text
// is read once from a buffer of its exact size, where a read past the end is one past
// the allocation, and once where the bytes after it would complete the escape.
TEST(PercentDecode, AnEscapeCutOffByTheEndOfTheTextIsMalformed) {
  const struct {
    std::string_view text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"%", std::nullopt},   {"%4", std::nullopt},     {"/a%", std::nullopt},
      {"/a%4", std::nullopt}, {"%41%4", std::nullopt}, {"/a%41", "/aA"},
  };
  for (const auto& c : cases) {
    const auto exact = std::make_unique<char[]>(c.text.size());
    std::memcpy(exact.get(), c.text.data(), c.text.size());
    EXPECT_EQ(httpserver::percentDecode(std::string_view(exact.get(), c.text.size())), c.decoded) << c.text;
    const std::string followed = std::string(c.text) + "41";
    EXPECT_EQ(httpserver::percentDecode(std::string_view(followed).substr(0, c.text.size())), c.decoded) << c.text;
  }
}

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRest) {
  const struct {
    const char* path;
    const char* escaped;
  } cases[] = {
      {"/v1/config", "/v1/config"},
      {"/a b", "/a%20b"},
      {"/\xC3\xBC", "/%C3%BC"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~"},
      {"/!*'()\"<>", "/%21%2A%27%28%29%22%3C%3E"},
      {"/%", "/%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpserver::escapePath(c.path), c.escaped);
  EXPECT_EQ(httpserver::escapePath(std::string("/\0\x7f", 3)), "/%00%7F");
}

TEST(HtmlEscape, EscapesTheFiveSpecials) {
  EXPECT_EQ(httpserver::htmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
}

}  // namespace
