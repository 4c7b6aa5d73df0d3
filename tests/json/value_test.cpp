// json::value: copies, comparison, assignment, and deep values on a small stack.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support.hpp"
#include "support/json_equality.hpp"

namespace {

TEST(JsonValue, kindsAndComparison) {
  EXPECT_EQ(json::value().type(), json::value::kind::null);
  EXPECT_EQ(json::value(1).type(), json::value::kind::number);  // integers are numbers, not bools
  EXPECT_EQ(json::value(true).type(), json::value::kind::boolean);
  EXPECT_EQ(json::value("s").type(), json::value::kind::string);
  EXPECT_EQ(json::value(1), json::value(1.0));
  EXPECT_NE(json::value(1), json::value(true));
  EXPECT_NE(json::value(0), json::value());
  EXPECT_NE(json::value("1"), json::value(1));
  EXPECT_NE(json::value(json::array{1, 2}), json::value(json::array{2, 1}));
  EXPECT_NE(json::value(json::array{1}), json::value(json::array{1, 1}));
  EXPECT_NE(json::value(json::object{{"a", 1}}), json::value(json::object{{"b", 1}}));
  EXPECT_NE(json::value(json::object{{"a", json::array{}}}), json::value(json::object{{"a", json::object{}}}));
  EXPECT_EQ(json::value(json::object{{"a", json::array{json::object{{"b", "c"}}}}}),
            json::value(json::object{{"a", json::array{json::object{{"b", "c"}}}}}));
}

TEST(JsonValue, copiesAreIndependent) {
  json::value original = json::object{{"a", json::array{1, json::object{{"b", "x"}}}}, {"c", true}};
  json::value copy = original;
  ASSERT_EQ(copy, original);
  (*copy.asObject())["a"].asArray()->push_back(2);
  EXPECT_NE(copy, original);
  EXPECT_EQ(json::toText(original), R"({"a":[1,{"b":"x"}],"c":true})");
  copy = original;
  EXPECT_EQ(copy, original);
}

// Moving a part of a value into the value itself must not destroy the part first.
TEST(JsonValue, assignFromOwnMember) {
  json::value v = json::array{json::object{{"keep", json::array{"me"}}}, 2};
  v = std::move((*v.asArray())[0]);
  EXPECT_EQ(json::toText(v), R"({"keep":["me"]})");
  v = (*v.asObject())["keep"];  // copy assignment from a member
  EXPECT_EQ(json::toText(v), R"(["me"])");
}

// Reading, copying, comparing, writing, assigning and destroying a value nested as
// deep as the reader allows, on a stack far too small for recursion on its depth.
TEST(JsonValue, deepValuesNeverRecurse) {
  for (const std::string& text : {jsontest::nestedArrays(10000), jsontest::nestedObjects(10000)}) {
    bool readOk = false, equal = false, differs = false;
    std::optional<std::string> written;
    jsontest::onSmallStack([&] {
      std::optional<json::object> out;
      readOk = json::readObject(text, out);
      if (!readOk) return;
      json::value v = std::move(*out);
      json::value copy = v;
      equal = copy == v;
      written = json::toText(copy);
      json::value other = json::object{{"v", 1}};
      differs = other != v;
      other = copy;  // replaces a small value with a deep one
      copy = json::value();  // and a deep one with a leaf
      v = std::move(other);
    });
    ASSERT_TRUE(readOk);
    EXPECT_TRUE(equal);
    EXPECT_TRUE(differs);
    EXPECT_EQ(written, text);
  }
}

TEST(JsonValue, wideValues) {
  json::array wide(200000, json::object{{"a", json::array{1, "x"}}});
  json::value v = std::move(wide);
  json::value copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_EQ(json::toText(v)->size(), 200000 * std::string(R"({"a":[1,"x"]},)").size() + 1);
}

}  // namespace
