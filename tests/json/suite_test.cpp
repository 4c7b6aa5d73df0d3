// The public JSON parsing test suite, each file read as the value of a member:
// `{"v":` + file + `}`. y_ files must be read, n_ files refused, and i_ files (where
// parsers may differ) must come out as our rules say, once into a generic object
// (numbers converted) and once into a record that skips the member (numbers only
// checked against the grammar).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/json_equality.hpp"

namespace {

namespace fs = std::filesystem;

struct outcome {
  bool object;   // readObject
  bool skipped;  // readRecord with no binding for "v"
};

// Our decision for every i_ file.
const std::map<std::string, outcome> implementationDefined = {
    // Numbers: too large for a double fails where it is stored, not where skipped;
    // too small reads as zero; large integers that fit a double are fine.
    {"i_number_double_huge_neg_exp.json", {true, true}},
    {"i_number_huge_exp.json", {false, true}},
    {"i_number_neg_int_huge_exp.json", {false, true}},
    {"i_number_pos_double_huge_exp.json", {false, true}},
    {"i_number_real_neg_overflow.json", {false, true}},
    {"i_number_real_pos_overflow.json", {false, true}},
    {"i_number_real_underflow.json", {true, true}},
    {"i_number_too_big_neg_int.json", {true, true}},
    {"i_number_too_big_pos_int.json", {true, true}},
    {"i_number_very_big_negative_int.json", {true, true}},
    // Lone and mismatched surrogate escapes become U+FFFD.
    {"i_object_key_lone_2nd_surrogate.json", {true, true}},
    {"i_string_1st_surrogate_but_2nd_missing.json", {true, true}},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", {true, true}},
    {"i_string_incomplete_surrogate_and_escape_valid.json", {true, true}},
    {"i_string_incomplete_surrogate_pair.json", {true, true}},
    {"i_string_incomplete_surrogates_escape_valid.json", {true, true}},
    {"i_string_invalid_lonely_surrogate.json", {true, true}},
    {"i_string_invalid_surrogate.json", {true, true}},
    {"i_string_inverted_surrogates_U+1D11E.json", {true, true}},
    {"i_string_lone_second_surrogate.json", {true, true}},
    // Bytes that are not valid UTF-8 inside a text become U+FFFD, one per byte.
    {"i_string_UTF-8_invalid_sequence.json", {true, true}},
    {"i_string_UTF8_surrogate_U+D800.json", {true, true}},
    {"i_string_invalid_utf-8.json", {true, true}},
    {"i_string_iso_latin_1.json", {true, true}},
    {"i_string_lone_utf8_continuation_byte.json", {true, true}},
    {"i_string_not_in_unicode_range.json", {true, true}},
    {"i_string_overlong_sequence_2_bytes.json", {true, true}},
    {"i_string_overlong_sequence_6_bytes.json", {true, true}},
    {"i_string_overlong_sequence_6_bytes_null.json", {true, true}},
    {"i_string_truncated-utf-8.json", {true, true}},
    // Only UTF-8 bodies: UTF-16 text and byte-order marks are not JSON tokens.
    {"i_string_UTF-16LE_with_BOM.json", {false, false}},
    {"i_string_utf16BE_no_BOM.json", {false, false}},
    {"i_string_utf16LE_no_BOM.json", {false, false}},
    {"i_structure_UTF-8_BOM_empty_object.json", {false, false}},
    // 501 levels with the wrapper, far below the limit.
    {"i_structure_500_nested_arrays.json", {true, true}},
};

// Its extra "}" closes the wrapper, so the file's last byte is trailing data.
const std::string closedByTheWrapper = "n_structure_object_followed_by_closing_object.json";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool readSkipped(std::string_view body) {
  std::string unused;
  return json::readRecord(body, {json::text("other", unused)});
}

struct suiteFile {
  std::string name;
  std::string body;
};

std::vector<suiteFile> suiteFiles() {
  std::vector<suiteFile> files;
  for (const auto& entry : fs::directory_iterator(LG_JSON_SUITE_DIR)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    files.push_back({entry.path().filename().string(), "{\"v\":" + readFile(entry.path()) + "}"});
  }
  return files;
}

class JsonSuite : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(LG_JSON_SUITE_DIR)) {
      // A developer's clone may sit where the suite is not; CI always has it beside.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") {
        FAIL() << "no JSON test suite at " << LG_JSON_SUITE_DIR << " (CI=true: it must be there)";
      }
      GTEST_SKIP() << "no JSON test suite at " << LG_JSON_SUITE_DIR;
    }
    files_ = suiteFiles();
  }
  std::vector<suiteFile> files_;
};

TEST_F(JsonSuite, acceptedFilesReadAndWriteBackTheSame) {
  for (const suiteFile& f : files_) {
    if (!f.name.starts_with("y_")) continue;
    SCOPED_TRACE(f.name);
    std::optional<json::object> out;
    ASSERT_TRUE(json::readObject(f.body, out));
    EXPECT_TRUE(readSkipped(f.body));
    // Written back, it reads as the same object.
    const std::optional<std::string> text = json::toText(*out);
    ASSERT_TRUE(text.has_value());
    std::optional<json::object> back;
    ASSERT_TRUE(json::readObject(*text, back));
    EXPECT_EQ(back, out);
    // Cut anywhere before its last byte, the body ends inside the value.
    for (std::size_t cut = 0; cut + 1 < f.body.size(); ++cut) {
      if (json::readObject(std::string_view(f.body).substr(0, cut), out)) {
        ADD_FAILURE() << "read when cut after " << cut << " bytes";
        break;
      }
    }
  }
}

TEST_F(JsonSuite, refusedFilesFail) {
  for (const suiteFile& f : files_) {
    if (!f.name.starts_with("n_")) continue;
    SCOPED_TRACE(f.name);
    const bool expected = f.name == closedByTheWrapper;
    std::optional<json::object> out;
    EXPECT_EQ(json::readObject(f.body, out), expected);
    EXPECT_EQ(readSkipped(f.body), expected);
  }
}

TEST_F(JsonSuite, implementationDefinedFilesFollowOurRules) {
  for (const suiteFile& f : files_) {
    if (!f.name.starts_with("i_")) continue;
    SCOPED_TRACE(f.name);
    const auto decision = implementationDefined.find(f.name);
    ASSERT_NE(decision, implementationDefined.end()) << "no decision for this file";
    std::optional<json::object> out;
    EXPECT_EQ(json::readObject(f.body, out), decision->second.object);
    EXPECT_EQ(readSkipped(f.body), decision->second.skipped);
  }
}

}  // namespace
