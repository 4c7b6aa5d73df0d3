// The inspector's page as the program carries it: every file of inspector_page/ served
// byte for byte with its type and the headers that keep it to its own origin.
#include "page_assets.hpp"

#include "http/exchange.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string header(const httpserver::replyWriter& w, std::string_view name) {
  for (const auto& h : w.headers())
    if (h.name == name) return h.value;
  return "(absent)";
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PageAssets, EveryFileOfThePageIsServedAsItIsInTheTree) {
  const std::filesystem::path dir = LG_PAGE_DIR;
  std::size_t onDisk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ++onDisk;
    const std::string name = entry.path().filename().string();
    httpserver::replyWriter w;
    ASSERT_TRUE(gateway::writePageAsset(w, "/" + name)) << name << " is not built into the program";
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), readFile(entry.path())) << name;
    EXPECT_EQ(header(w, "Content-Security-Policy"), gateway::pageSecurityPolicy);
    EXPECT_EQ(header(w, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(w, "Cache-Control"), "no-store");
  }
  EXPECT_EQ(gateway::pageFiles().size(), onDisk);
}

TEST(PageAssets, TypesAndTheRoot) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/page.js", "text/javascript; charset=utf-8"},
      {"/format.mjs", "text/javascript; charset=utf-8"},
      {"/page.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    httpserver::replyWriter w;
    ASSERT_TRUE(gateway::writePageAsset(w, c.path)) << c.path;
    EXPECT_EQ(header(w, "Content-Type"), c.type) << c.path;
  }
  httpserver::replyWriter root, index;
  gateway::writePageAsset(root, "/");
  gateway::writePageAsset(index, "/index.html");
  EXPECT_EQ(root.body(), index.body());
}

TEST(PageAssets, NoSuchFileWritesNothing) {
  for (const char* path : {"", "page.js", "/nope", "/page.js/", "//page.js", "/../page.js", "/PAGE.JS",
                           "/inspector_page/page.js", "/page.js?x=1"}) {
    httpserver::replyWriter w;
    EXPECT_FALSE(gateway::writePageAsset(w, path)) << path;
    EXPECT_TRUE(w.headers().empty()) << path;
    EXPECT_TRUE(w.body().empty()) << path;
  }
}

// The policy forbids inline code: every script and style must come from a file, and
// every file the page names must be one the program serves.
TEST(PageAssets, ThePageNamesOnlyItsOwnFilesAndHasNoInlineCode) {
  httpserver::replyWriter w;
  ASSERT_TRUE(gateway::writePageAsset(w, "/"));
  const std::string html(w.body());
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(std::regex_search(html, std::regex(R"(\sstyle\s*=)")), false);
  EXPECT_EQ(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)")), false);
  EXPECT_EQ(std::regex_search(html, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)")), false);
  const std::regex reference(R"((?:src|href)="([^"]*)\")");
  std::size_t named = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    ++named;
    ASSERT_TRUE(target.starts_with('/') && !target.starts_with("//")) << target << " is not of this origin";
    httpserver::replyWriter file;
    EXPECT_TRUE(gateway::writePageAsset(file, target)) << target;
  }
  EXPECT_GE(named, 3u);
}

}  // namespace
