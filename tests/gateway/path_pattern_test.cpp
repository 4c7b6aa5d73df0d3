// Path patterns: which paths they match, which patterns they cover, and which texts are
// none.
#include "path_pattern.hpp"

#include <gtest/gtest.h>

namespace {

using gateway::pathPattern;

pathPattern pattern(std::string_view text) {
  auto p = pathPattern::read(text);
  EXPECT_TRUE(p) << text;
  return p ? *p : *pathPattern::read("/");
}

TEST(PathPattern, Matches) {
  struct row {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const row rows[] = {
      {"/v1/config", "/v1/config", true},
      {"/v1/config", "/v1/config/", false},
      {"/v1/config", "/v1/configx", false},  // never a prefix
      {"/v1/*", "/v1/config", true},
      {"/v1/*", "/v1/", true},
      {"/v1/*", "/v1/a/b", false},
      {"/v1/*", "/v1", false},
      {"/api/v1/*_qr", "/api/v1/scan_qr", true},
      {"/api/v1/*_qr", "/api/v1/qr", false},
      {"/api/*/scan_qr", "/api/v1/scan_qr", true},
      {"/*/*", "/v1/services", true},
      {"/**", "/", true},
      {"/**", "/api/v1/scan_qr", true},
      {"/v1/**", "/v1", true},
      {"/v1/**", "/v1/", true},
      {"/v1/**", "/v1/a/b/c", true},
      {"/v1/**", "/v2/a", false},
      {"/**/scan_qr", "/api/v1/scan_qr", true},
      {"/**/scan_qr", "/scan_qr", true},
      {"/**/scan_qr", "/api/v1/scan_qrx", false},
      {"/a/**/b/*", "/a/x/y/b/z", true},
      {"/a/**/b/*", "/a/b/z", true},
      {"/a/**/b/*", "/a/b", false},
      {"/*a*b*", "/xaxbx", true},
      {"/*a*b*", "/xbxax", false},
  };
  for (const row& r : rows) EXPECT_EQ(pattern(r.pattern).matches(r.path), r.matches) << r.pattern << " " << r.path;
}

TEST(PathPattern, RefusesWhatIsNeitherPathNorPattern) {
  for (const char* text : {"", "v1/config", "/v1//config", "/v1/./x", "/v1/../x", "/v1/a**", "/***", "/**x/y"}) {
    EXPECT_FALSE(pathPattern::read(text)) << text;
  }
  for (const char* text : {"/", "/v1/", "/v1/*", "/**", "/a/**/b", "/%2F"}) EXPECT_TRUE(pathPattern::read(text)) << text;
}

TEST(PathPattern, Covers) {
  struct row {
    const char* wider;
    const char* narrower;
    bool covers;
  };
  const row rows[] = {
      {"/v1/config", "/v1/config", true},
      {"/v1/*", "/v1/config", true},
      {"/v1/config", "/v1/*", false},
      {"/**", "/v1/*", true},
      {"/**", "/**", true},
      {"/v1/**", "/v1/*/x", true},
      {"/v1/*", "/v1/**", false},
      {"/*/config", "/v1/*", false},
      {"/v*", "/v1*", true},
      {"/v1*", "/v*", false},
      {"/*_qr", "/scan_qr", true},
      {"/*_qr", "/*qr", false},
      {"/a/**/b", "/a/**/x/b", true},
      {"/a/**/x/b", "/a/**/b", false},
  };
  for (const row& r : rows) {
    EXPECT_EQ(pattern(r.wider).covers(pattern(r.narrower)), r.covers) << r.wider << " covers " << r.narrower;
  }
}

}  // namespace
