// The body reader: generic objects, records, and every body cut at every byte.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support.hpp"
#include "support/json_equality.hpp"

namespace {

using jsontest::readAsText;
#define R "\xEF\xBF\xBD"  // U+FFFD, for the expected texts below

// A body is `value` followed by `trailing`, which the reader must never look at.
// `expected` is "fail", "absent" or the object as the writer gives it back.
struct readCase {
  const char* name;
  std::string value;
  std::string trailing;
  std::string expected;
};


// Shape of the body, white space, trailing data, top-level kinds, duplicates.
const std::vector<readCase> structureCases = {
    {"members sorted", R"({"b":1,"a":"x"})", "", R"({"a":"x","b":1})"},
    {"all four white space bytes", " \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\n[ 1 , 2 ] \t\r\n}", "",
     R"({"a":[1,2]})"},
    {"nested containers", R"({"a":{"b":{"c":[[],{},[{}]]}},"e":[]})", "",
     R"({"a":{"b":{"c":[[],{},[{}]]}},"e":[]})"},
    {"all kinds", R"({"s":"x","n":-1.5,"t":true,"f":false,"z":null,"l":[1,"a",null]})", "",
     R"({"f":false,"l":[1,"a",null],"n":-1.5,"s":"x","t":true,"z":null})"},
    {"empty key", R"({"":1})", "", R"({"":1})"},
    {"keys are case-sensitive", R"({"a":1,"A":2})", "", R"({"A":2,"a":1})"},
    {"later duplicate wins", R"({"a":1,"b":0,"a":2})", "", R"({"a":2,"b":0})"},
    {"duplicate object replaced, not merged", R"({"a":{"x":1},"a":{"y":2}})", "",
     R"({"a":{"y":2}})"},
    {"trailing object", R"({"a":1})", R"({"b":2})", R"({"a":1})"},
    {"trailing garbage", R"({"a":1})", " garbage \x01\xFF", R"({"a":1})"},
    {"trailing closing brace", R"({"a":1})", "}", R"({"a":1})"},
    {"trailing comma", R"({"a":1})", ",", R"({"a":1})"},
    {"top-level null", "null", "", "absent"},
    {"top-level null, spaces and garbage after", "  null", " x", "absent"},
    {"top-level null glued to more", "null", "x", "absent"},
    {"empty object", "{}", "", "{}"},
    {"empty body", "", "", "fail"},
    {"white space only", " \t\r\n", "", "fail"},
    {"top-level array", "[]", "", "fail"},
    {"top-level string", R"("x")", "", "fail"},
    {"top-level number", "1", "", "fail"},
    {"top-level true", "true", "", "fail"},
    {"top-level false", "false", "", "fail"},
    {"null cut short", "nul", "", "fail"},
};

const std::vector<readCase> malformedCases = {
    {"byte-order mark", "\xEF\xBB\xBF{}", "", "fail"},
    {"single-quoted key", "{'a':1}", "", "fail"},
    {"single-quoted value", "{\"a\":'x'}", "", "fail"},
    {"unquoted key", "{a:1}", "", "fail"},
    {"trailing comma in object", R"({"a":1,})", "", "fail"},
    {"trailing comma in array", R"({"a":[1,]})", "", "fail"},
    {"lone comma in object", "{,}", "", "fail"},
    {"missing colon", R"({"a" 1})", "", "fail"},
    {"missing comma", R"({"a":1 "b":2})", "", "fail"},
    {"missing value", R"({"a":})", "", "fail"},
    {"block comment", R"({"a":1/**/})", "", "fail"},
    {"line comment", "{\"a\"//x\n:1}", "", "fail"},
    {"mismatched bracket", R"({"a":[1}})", "", "fail"},
    {"capitalized literal", R"({"a":True})", "", "fail"},
    {"literal cut short", R"({"a":tru})", "", "fail"},
    {"vertical tab is not white space", "{\"a\":\v1}", "", "fail"},
    {"form feed is not white space", "{\"a\":\f1}", "", "fail"},
    {"no-break space is not white space", "{\"a\":\xC2\xA0" "1}", "", "fail"},
    {"raw control character in string", "{\"a\":\"\x01\"}", "", "fail"},
    {"raw tab in string", "{\"a\":\"\t\"}", "", "fail"},
    {"raw line feed in key", "{\"\n\":1}", "", "fail"},
    {"undefined escape", R"({"a":"\x41"})", "", "fail"},
    {"escaped apostrophe", R"({"a":"\'"})", "", "fail"},
    {"capital U escape", R"({"a":"\U0041"})", "", "fail"},
    {"short unicode escape", R"({"a":"\u041"})", "", "fail"},
    {"non-hex unicode escape", R"({"a":"\u00G1"})", "", "fail"},
    {"leading zero", R"({"a":01})", "", "fail"},
    {"negative leading zero", R"({"a":-01})", "", "fail"},
    {"point without fraction", R"({"a":1.})", "", "fail"},
    {"fraction without integer", R"({"a":.5})", "", "fail"},
    {"plus sign", R"({"a":+1})", "", "fail"},
    {"lone minus", R"({"a":-})", "", "fail"},
    {"exponent without digits", R"({"a":1e+})", "", "fail"},
    {"hex number", R"({"a":0x10})", "", "fail"},
    {"NaN", R"({"a":NaN})", "", "fail"},
    {"Infinity", R"({"a":-Infinity})", "", "fail"},
};

// Escapes, surrogates and invalid UTF-8 (R stands for one U+FFFD).
const std::vector<readCase> textCases = {
    {"all short escapes", R"({"s":"\"\\\/\b\f\n\r\t"})", "", R"({"s":"\"\\/\b\f\n\r\t"})"},
    {"unicode escapes", R"({"s":"\u00e9\u00C9\u20AC\u0000"})", "",
     "{\"s\":\"\xC3\xA9\xC3\x89\xE2\x82\xAC\\u0000\"}"},
    {"surrogate pair", R"({"s":"\ud83d\ude00"})", "", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
    {"escaped key", R"({"\u0061\n":1})", "", R"({"a\n":1})"},
    {"lone high surrogate", R"({"s":"\ud800"})", "", "{\"s\":\"" R "\"}"},
    {"lone low surrogate", R"({"s":"\udc00x"})", "", "{\"s\":\"" R "x\"}"},
    {"high surrogate then text", R"({"s":"\ud800abc"})", "", "{\"s\":\"" R "abc\"}"},
    {"high surrogate then other escape", R"({"s":"\ud800\u0041\n"})", "",
     "{\"s\":\"" R "A\\n\"}"},
    {"two high surrogates then a low one", R"({"s":"\ud800\ud800\udc00"})", "",
     "{\"s\":\"" R "\xF0\x90\x80\x80\"}"},
    {"inverted surrogates", R"({"s":"\udc00\ud800"})", "", "{\"s\":\"" R R "\"}"},
    {"high surrogate then bad escape", R"({"s":"\ud800\x"})", "", "fail"},
    {"valid multi-byte UTF-8", "{\"s\":\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\x7F\"}", "",
     "{\"s\":\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\x7F\"}"},
    {"invalid byte", "{\"s\":\"a\xFF" "b\"}", "", "{\"s\":\"a" R "b\"}"},
    {"lone continuation byte", "{\"s\":\"\x80\"}", "", "{\"s\":\"" R "\"}"},
    {"overlong form, one per byte", "{\"s\":\"\xC0\xAF\"}", "", "{\"s\":\"" R R "\"}"},
    {"UTF-8 surrogate, one per byte", "{\"s\":\"\xED\xA0\x80\"}", "", "{\"s\":\"" R R R "\"}"},
    {"above U+10FFFF, one per byte", "{\"s\":\"\xF4\x90\x80\x80\"}", "",
     "{\"s\":\"" R R R R "\"}"},
    {"truncated sequence, one per byte", "{\"s\":\"\xE2\x82" "a\"}", "", "{\"s\":\"" R R "a\"}"},
    {"truncated sequence before quote", "{\"s\":\"\xF0\x9F\x98\"}", "", "{\"s\":\"" R R R "\"}"},
    {"invalid byte in key", "{\"\xFF\":1}", "", "{\"" R "\":1}"},
    {"escape next to invalid byte", "{\"s\":\"\\n\xFE\"}", "", "{\"s\":\"\\n" R "\"}"},
};

// Numbers: correctly rounded, underflow reads as zero with its sign, overflow fails.
const std::vector<readCase> numberCases = {
    {"whole numbers lose the point", R"({"a":1.0,"b":1e2,"c":2.50})", "", R"({"a":1,"b":100,"c":2.5})"},
    {"capital exponent", R"({"a":1E+2,"b":1E-2})", "", R"({"a":100,"b":0.01})"},
    {"negative zero", R"({"a":-0,"b":-0.0,"c":0e+1})", "", R"({"a":-0,"b":-0,"c":0})"},
    {"above 2^53", R"({"a":9007199254740993})", "", R"({"a":9007199254740992})"},
    {"large integer", R"({"a":123456789012345678901234567890})", "", R"({"a":1.2345678901234568e+29})"},
    {"underflow reads zero", R"({"a":1e-400,"b":-1e-400,"c":123.456e-789})", "", R"({"a":0,"b":-0,"c":0})"},
    {"underflow below half the smallest subnormal", R"({"a":2e-324})", "", R"({"a":0})"},
    {"smallest subnormal", R"({"a":4.9e-324})", "", R"({"a":5e-324})"},
    {"largest double", R"({"a":1.7976931348623157e308})", "", R"({"a":1.7976931348623157e+308})"},
    {"just above the largest double", R"({"a":1.7976931348623159e308})", "", "fail"},
    {"overflow", R"({"a":1e400})", "", "fail"},
    {"negative overflow", R"({"a":-1e400})", "", "fail"},
    {"overflow by long mantissa", R"({"a":)" + std::string(400, '9') + "}", "", "fail"},
    {"overflow deep inside", R"({"a":[{"b":[1e400]}]})", "", "fail"},
    {"zero with huge exponent", R"({"a":0e99999999999999999999,"b":-0.0e-99999999999999999999})", "",
     R"({"a":0,"b":-0})"},
};


// Reads the whole body and every prefix of it: a prefix that ends inside the value
// must fail, one that holds the whole value must read as the whole body does.
void checkWithEveryCut(const readCase& c, std::string (*read)(std::string_view)) {
  SCOPED_TRACE(c.name);
  const std::string body = c.value + c.trailing;
  EXPECT_EQ(read(body), c.expected);
  for (std::size_t cut = 0; cut < body.size(); ++cut) {
    const std::string expected = cut < c.value.size() ? "fail" : c.expected;
    const std::string got = read(std::string_view(body).substr(0, cut));
    if (got != expected) {
      ADD_FAILURE() << "body cut after " << cut << " bytes: got " << got << ", expected " << expected;
      break;
    }
  }
}

TEST(JsonObjectRead, structure) {
  for (const readCase& c : structureCases) checkWithEveryCut(c, readAsText);
}

TEST(JsonObjectRead, malformed) {
  for (const readCase& c : malformedCases) checkWithEveryCut(c, readAsText);
}

TEST(JsonObjectRead, texts) {
  for (const readCase& c : textCases) checkWithEveryCut(c, readAsText);
}

TEST(JsonObjectRead, numbers) {
  for (const readCase& c : numberCases) checkWithEveryCut(c, readAsText);
}

TEST(JsonObjectRead, numbersAreCorrectlyRoundedToTheBit) {
  const struct {
    const char* text;
    std::uint64_t bits;
  } cases[] = {
      {"2.2250738585072011e-308", 0x000FFFFFFFFFFFFF},  // largest subnormal
      {"2.2250738585072012e-308", 0x0010000000000000},  // smallest normal
      {"0.1", 0x3FB999999999999A},
      {"9007199254740993", 0x4340000000000000},  // halfway: to even
      {"9007199254740993.000000000000000000001", 0x4340000000000001},
      {"4.9406564584124654e-324", 1},
      {"2.4703282292062328e-324", 1},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0},  // just below: underflow
      {"1e-400", 0},
      {"-1e-400", 0x8000000000000000},
      {"-0", 0x8000000000000000},
      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<json::object> out;
    ASSERT_TRUE(json::readObject(std::string("{\"n\":") + c.text + "}", out));
    const double* n = out->at("n").asNumber();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*n), c.bits);
  }
}

TEST(JsonObjectRead, failureLeavesTheTargetAsItWas) {
  std::optional<json::object> out = json::object{{"keep", 1}};
  const std::optional<json::object> before = out;
  EXPECT_FALSE(json::readObject(R"({"a":1e400})", out));
  EXPECT_FALSE(json::readObject(R"({"a":)", out));
  EXPECT_EQ(out, before);
  EXPECT_TRUE(json::readObject("null", out));
  EXPECT_FALSE(out.has_value());
}

TEST(JsonObjectRead, nestingUpTo10000) {
  EXPECT_NE(readAsText(jsontest::nestedArrays(10000)), "fail");
  EXPECT_EQ(readAsText(jsontest::nestedArrays(10001)), "fail");
  EXPECT_NE(readAsText(jsontest::nestedObjects(10000)), "fail");
  EXPECT_EQ(readAsText(jsontest::nestedObjects(10001)), "fail");
  // Far deeper than allowed, and never closed: fails at the limit, not at the end.
  EXPECT_EQ(readAsText("{\"v\":" + std::string(1'000'000, '[')), "fail");
}

// ---------------------------------------------------------------------------
// Records: a scan request with every kind of binding.

struct scanRequest {
  std::string config;
  std::string qrUUID;
  std::optional<json::object> serviceInfo;
  std::optional<json::textList> protocols;
  std::string apiKey;
};

bool readScan(std::string_view body, scanRequest& r) {
  const json::binding auth[] = {json::text("api_key", r.apiKey)};
  const json::binding fields[] = {
      json::text("config", r.config),
      json::text("qr_uuid", r.qrUUID),
      json::genericObject("service_info", r.serviceInfo),
      json::texts("supported_protocols", r.protocols),
      json::record("auth_data", auth),
  };
  return json::readRecord(body, fields);
}

// The record as JSON, leaving out empty texts and absent lists and objects.
std::string render(const scanRequest& r) {
  std::string out;
  json::writer w(out);
  w.beginObject();
  if (!r.config.empty()) w.key("config"), w.string(r.config);
  if (!r.qrUUID.empty()) w.key("qr_uuid"), w.string(r.qrUUID);
  if (r.serviceInfo) w.key("service_info"), w.genericObject(r.serviceInfo);
  if (r.protocols) w.key("supported_protocols"), w.texts(r.protocols);
  if (!r.apiKey.empty()) {
    w.key("auth_data");
    w.beginObject();
    w.key("api_key");
    w.string(r.apiKey);
    w.endObject();
  }
  w.endObject();
  return out;
}

std::string readScanAsText(std::string_view body) {
  scanRequest r;
  return readScan(body, r) ? render(r) : "fail";
}

const std::vector<readCase> recordCases = {
    {"every field", R"({"config":"c","qr_uuid":"q","service_info":{"b":1,"a":[true]},)"
                    R"("supported_protocols":["x","y"],"auth_data":{"api_key":"k"}})",
     "", R"({"config":"c","qr_uuid":"q","service_info":{"a":[true],"b":1},)"
         R"("supported_protocols":["x","y"],"auth_data":{"api_key":"k"}})"},
    {"trailing data", R"({"qr_uuid":"q"})", R"(,"config":"c"})", R"({"qr_uuid":"q"})"},
    {"top-level null", "null", "", "{}"},
    {"empty object", "{}", "", "{}"},
    {"empty list and object are present", R"({"service_info":{},"supported_protocols":[]})", "",
     R"({"service_info":{},"supported_protocols":[]})"},
    {"null elements read as empty texts", R"({"supported_protocols":[null,"a",null]})", "",
     R"({"supported_protocols":["","a",""]})"},
    {"key decoded before matching", R"({"qr\u005fuuid":"q"})", "", R"({"qr_uuid":"q"})"},
    {"text decoded", R"({"config":"a\"\u00e9\ud800"})", "", "{\"config\":\"a\\\"\xC3\xA9" R "\"}"},
    {"service info keeps every kind and case", R"({"service_info":{"B":1,"b":null,"a":{"A":[1,"x"]}}})",
     "", R"({"service_info":{"B":1,"a":{"A":[1,"x"]},"b":null}})"},

    // Matching keys to bindings.
    {"capitals", R"({"QR_UUID":"q","Config":"c"})", "", R"({"config":"c","qr_uuid":"q"})"},
    {"mixed case in nested record", R"({"AUTH_DATA":{"Api_Key":"k"}})", "", R"({"auth_data":{"api_key":"k"}})"},
    {"Kelvin sign folds to k", R"({"auth_data":{"api_\u212Aey":"k"}})", "", R"({"auth_data":{"api_key":"k"}})"},
    {"raw Kelvin sign", "{\"auth_data\":{\"API_\xE2\x84\xAA" "EY\":\"k\"}}", "",
     R"({"auth_data":{"api_key":"k"}})"},
    {"long s folds to s", R"({"\u017Fupported_protocol\u017F":["x"]})", "",
     R"({"supported_protocols":["x"]})"},
    {"Kelvin sign is no c", R"({"\u212Aonfig":"c"})", "", "{}"},
    {"dotless i does not fold to i", R"({"qr_uu\u0131d":"q"})", "", "{}"},
    {"dotted capital I does not fold to i", R"({"qr_uu\u0130d":"q"})", "", "{}"},
    {"longer key", R"({"qr_uuidd":"q","qr_uuid ":"q"})", "", "{}"},
    {"shorter key", R"({"qr_uui":"q","":"q"})", "", "{}"},
    {"dash for underscore", R"({"qr-uuid":"q"})", "", "{}"},
    {"nested names only in their record", R"({"api_key":"k","auth_data":{"config":"c"}})", "", "{}"},

    // Unmatched members are skipped whatever their value, as long as it is well-formed.
    {"skipped values of every kind", R"({"x":[1,{"a":[true,null,"s"]},{}],"y":5,"z":{"q":[]},"qr_uuid":"q"})", "",
     R"({"qr_uuid":"q"})"},
    {"skipped numbers are not converted", R"({"x":1e400,"auth_data":{"y":[-1e99999]}})", "", "{}"},
    {"skipped value must be well-formed", R"({"x":[1,]})", "", "fail"},
    {"skipped number must be well-formed", R"({"x":01})", "", "fail"},
    {"skipped text must be well-formed", "{\"x\":\"\x01\"}", "", "fail"},

    // Values that do not fit their field.
    {"number for text", R"({"qr_uuid":5})", "", "fail"},
    {"true for text", R"({"qr_uuid":true})", "", "fail"},
    {"list for text", R"({"qr_uuid":[]})", "", "fail"},
    {"object for text", R"({"qr_uuid":{}})", "", "fail"},
    {"misfit fails though the rest is fine", R"({"qr_uuid":5,"config":"c"})", "", "fail"},
    {"misfit under a folded key", R"({"QR_UUID":false})", "", "fail"},
    {"text for list", R"({"supported_protocols":"x"})", "", "fail"},
    {"object for list", R"({"supported_protocols":{}})", "", "fail"},
    {"number in list", R"({"supported_protocols":["a",1]})", "", "fail"},
    {"false in list", R"({"supported_protocols":[false]})", "", "fail"},
    {"list in list", R"({"supported_protocols":[["a"]]})", "", "fail"},
    {"object in list", R"({"supported_protocols":[{}]})", "", "fail"},
    {"list for object", R"({"service_info":[]})", "", "fail"},
    {"text for object", R"({"service_info":"x"})", "", "fail"},
    {"number for object", R"({"service_info":1})", "", "fail"},
    {"text for nested record", R"({"auth_data":"k"})", "", "fail"},
    {"list for nested record", R"({"auth_data":[]})", "", "fail"},
    {"number in nested record", R"({"auth_data":{"api_key":1}})", "", "fail"},
    {"overflow in service info", R"({"service_info":{"a":[1e400]}})", "", "fail"},
    {"underflow in service info", R"({"service_info":{"a":-1e-400}})", "", R"({"service_info":{"a":-0}})"},
    {"top-level list", R"([{"qr_uuid":"q"}])", "", "fail"},
    {"top-level text", R"("q")", "", "fail"},
    {"top-level number", "0", "", "fail"},
    {"empty body", "  ", "", "fail"},

    // null and repeated members.
    {"null leaves a text", R"({"qr_uuid":"q","qr_uuid":null})", "", R"({"qr_uuid":"q"})"},
    {"null leaves a nested record", R"({"auth_data":{"api_key":"k"},"auth_data":null})", "",
     R"({"auth_data":{"api_key":"k"}})"},
    {"null makes a list absent", R"({"supported_protocols":["x"],"supported_protocols":null})", "", "{}"},
    {"null makes an object absent", R"({"service_info":{"a":1},"service_info":null})", "", "{}"},
    {"later text wins", R"({"qr_uuid":"a","qr_uuid":"b"})", "", R"({"qr_uuid":"b"})"},
    {"later text wins under a folded key", R"({"qr_uuid":"a","QR_UUID":"b"})", "", R"({"qr_uuid":"b"})"},
    {"later list replaces", R"({"supported_protocols":["a","b"],"supported_protocols":["c"]})", "",
     R"({"supported_protocols":["c"]})"},
    {"later empty list replaces", R"({"supported_protocols":["a"],"supported_protocols":[]})", "",
     R"({"supported_protocols":[]})"},
    {"repeated object merges", R"({"service_info":{"a":1,"b":1},"service_info":{"b":2,"c":3}})", "",
     R"({"service_info":{"a":1,"b":2,"c":3}})"},
    {"repeated object merges only at its own level", R"({"service_info":{"a":{"x":1}},"service_info":{"a":{"y":2}}})",
     "", R"({"service_info":{"a":{"y":2}}})"},
    {"repeated empty object keeps", R"({"service_info":{"a":1},"service_info":{}})", "",
     R"({"service_info":{"a":1}})"},
    {"object after null starts afresh", R"({"service_info":{"a":1},"service_info":null,"service_info":{"b":2}})",
     "", R"({"service_info":{"b":2}})"},
    {"repeated nested record keeps", R"({"auth_data":{"api_key":"k"},"auth_data":{}})", "",
     R"({"auth_data":{"api_key":"k"}})"},
    {"repeated nested record refills", R"({"auth_data":{"api_key":"k"},"auth_data":{"api_key":"j"}})", "",
     R"({"auth_data":{"api_key":"j"}})"},
};

TEST(JsonRecordRead, cases) {
  for (const readCase& c : recordCases) checkWithEveryCut(c, readScanAsText);
}

TEST(JsonRecordRead, exactNameWinsOverFoldedName) {
  const struct {
    const char* body;
    const char* lower;
    const char* upper;
  } cases[] = {
      {R"({"ID":"x"})", "", "x"},   // exact match with the second binding
      {R"({"id":"x"})", "x", ""},
      {R"({"Id":"x"})", "x", ""},   // folded: the first binding that matches
      {R"({"iD":"x","ID":"y"})", "x", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string lower, upper;
    ASSERT_TRUE(json::readRecord(c.body, {json::text("id", lower), json::text("ID", upper)}));
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
  }
}

TEST(JsonRecordRead, fieldsNotNamedStayAsTheyWere) {
  scanRequest r{"c", "q", json::object{{"a", 1}}, json::textList{"p"}, "k"};
  const std::string before = render(r);
  ASSERT_TRUE(readScan("null", r));
  EXPECT_EQ(render(r), before);
  ASSERT_TRUE(readScan(R"({"other":1,"auth_data":{}})", r));
  EXPECT_EQ(render(r), before);
}

TEST(JsonRecordRead, nestingUpTo10000) {
  const auto skipped = [](std::size_t depth) {  // the record itself is one level
    return "{\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const auto inServiceInfo = [](std::size_t depth) {
    return "{\"service_info\":" + jsontest::nestedObjects(depth - 1) + "}";
  };
  const auto inNestedRecord = [](std::size_t depth) {
    return "{\"auth_data\":{\"x\":" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  EXPECT_NE(readScanAsText(skipped(10000)), "fail");
  EXPECT_EQ(readScanAsText(skipped(10001)), "fail");
  EXPECT_NE(readScanAsText(inServiceInfo(10000)), "fail");
  EXPECT_EQ(readScanAsText(inServiceInfo(10001)), "fail");
  EXPECT_NE(readScanAsText(inNestedRecord(10000)), "fail");
  EXPECT_EQ(readScanAsText(inNestedRecord(10001)), "fail");
}


// ---------------------------------------------------------------------------
// What a read may allocate: bodies of tiny values fail as too costly, long texts of
// the same size read, and a failure of the body itself is told apart.

TEST(JsonReadBudget, bodiesOfTinyValuesFailAsTooCostly) {
  constexpr std::size_t size = 1u << 20;
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"array of zeros", jsontest::repeatedBody(size, R"({"a":[0)", ",0", "]}")},
      {"array of empty arrays", jsontest::repeatedBody(size, R"({"a":[[])", ",[]", "]}")},
      {"array of empty objects", jsontest::repeatedBody(size, R"({"a":[{})", ",{}", "]}")},
      {"array of empty texts", jsontest::repeatedBody(size, R"({"a":["")", R"(,"")", "]}")},
      {"array of nulls", jsontest::repeatedBody(size, R"({"a":[null)", ",null", "]}")},
      {"arrays nested in turn", jsontest::repeatedBody(size, R"({"a":[[[[0]]])", ",[[[0]]]", "]}")},
  };
  for (const auto& c : cases) {
    std::optional<json::object> out = json::object{{"kept", 1}};
    json::readFailure why = json::readFailure::none;
    EXPECT_FALSE(json::readObject(c.body, out, &why)) << c.name;
    EXPECT_EQ(why, json::readFailure::tooCostly) << c.name;
    EXPECT_EQ(out, (json::object{{"kept", 1}})) << c.name;
  }

  // Many short keys, and a record's list of texts.
  const std::string keys = jsontest::manyKeys(size, "0");
  json::readFailure why = json::readFailure::none;
  std::optional<json::object> out;
  EXPECT_FALSE(json::readObject(keys, out, &why));
  EXPECT_EQ(why, json::readFailure::tooCostly);
  std::optional<json::textList> list;
  std::optional<json::object> info;
  for (const std::string& body : {jsontest::repeatedBody(size, R"({"l":["")", R"(,"")", "]}"),
                                  jsontest::repeatedBody(size, R"({"i":{"a":[0)", ",0", "]}}")}) {
    why = json::readFailure::none;
    EXPECT_FALSE(json::readRecord(body, {json::texts("l", list), json::genericObject("i", info)}, &why));
    EXPECT_EQ(why, json::readFailure::tooCostly) << body.substr(0, 12);
  }
}

TEST(JsonReadBudget, costlyValuesReadInSmallerBodies) {
  // 32 KiB of zeros takes about a MiB: within the allowance.
  const std::string body = jsontest::repeatedBody(32u << 10, R"({"a":[0)", ",0", "]}");
  std::optional<json::object> out;
  json::readFailure why = json::readFailure::tooCostly;
  ASSERT_TRUE(json::readObject(body, out, &why));
  EXPECT_EQ(why, json::readFailure::none);
  EXPECT_EQ(out->at("a").asArray()->size(), (body.size() - 7) / 2);
}

TEST(JsonReadBudget, longTextsRead) {
  constexpr std::size_t size = 1u << 20;
  const std::string plain(size - 16, 'x');
  const struct {
    const char* name;
    std::string body;
    std::size_t decoded;
  } cases[] = {
      {"plain text", "{\"a\":\"" + plain + "\"}", plain.size()},
      {"escapes", jsontest::repeatedBody(size, R"({"a":")", R"(\u00e9)", R"("})"), (size - 8) / 6 * 2},
      {"invalid UTF-8, each byte tripled", jsontest::repeatedBody(size, R"({"a":")", "\xFF", R"("})"), (size - 8) * 3},
      {"many texts of 40 bytes", jsontest::repeatedBody(size, R"({"a":[)", R"("0123456789012345678901234567890123456789",)", R"(""]})"),
       0},
  };
  for (const auto& c : cases) {
    std::optional<json::object> out;
    json::readFailure why = json::readFailure::tooCostly;
    ASSERT_TRUE(json::readObject(c.body, out, &why)) << c.name;
    EXPECT_EQ(why, json::readFailure::none) << c.name;
    if (c.decoded != 0) {
      EXPECT_EQ(out->at("a").asString()->size(), c.decoded) << c.name;
    }
  }
  std::string config;
  json::readFailure why = json::readFailure::tooCostly;
  EXPECT_TRUE(json::readRecord("{\"config\":\"" + plain + "\"}", {json::text("config", config)}, &why));
  EXPECT_EQ(config, plain);
  EXPECT_EQ(why, json::readFailure::none);
}

TEST(JsonReadBudget, badBodiesFailAsInvalid) {
  for (const char* body : {"", "[]", R"({"a":)", R"({"a":1e400})", R"({"a":[0,0,]})"}) {
    std::optional<json::object> out;
    json::readFailure why = json::readFailure::none;
    EXPECT_FALSE(json::readObject(body, out, &why)) << body;
    EXPECT_EQ(why, json::readFailure::invalid) << body;
  }
  std::string text;
  json::readFailure why = json::readFailure::none;
  EXPECT_FALSE(json::readRecord(R"({"t":5})", {json::text("t", text)}, &why));
  EXPECT_EQ(why, json::readFailure::invalid);
}

}  // namespace
