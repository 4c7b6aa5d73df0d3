// Fuzz target for the JSON body reader and the writer's escapes.
// - Every input is read as a generic object and as a record with each kind of
//   binding. An object that reads holds only valid UTF-8; written back it must read
//   as the same object, and writing that again must give the same text.
// - Every input is also written as a JSON text and read back: the literal must be
//   valid UTF-8 with no raw control, HTML-special or line separator characters, and
//   must read back as the input itself when the input is valid UTF-8.
//
// Run: json_reader_fuzz -dict=fuzz/json.dict -max_len=24000 CORPUS_DIR SEED_DIR
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "support/json_equality.hpp"

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
  std::abort();
}

// Checked independently of the unit's own UTF-8 helper.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c < 0x80) continue;
    int more = 0;
    char32_t cp = 0, least = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    for (; more > 0; --more, ++i) {
      if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

void checkTexts(const json::object& root) {
  std::vector<const json::value*> pending;
  const auto visitObject = [&](const json::object& o) {
    for (const auto& [name, member] : o) {
      if (!validUtf8(name)) fail("a key read is not valid UTF-8");
      pending.push_back(&member);
    }
  };
  visitObject(root);
  while (!pending.empty()) {
    const json::value* v = pending.back();
    pending.pop_back();
    if (const std::string* s = v->asString()) {
      if (!validUtf8(*s)) fail("a text read is not valid UTF-8");
    } else if (const json::array* a = v->asArray()) {
      for (const json::value& e : *a) pending.push_back(&e);
    } else if (const json::object* o = v->asObject()) {
      visitObject(*o);
    }
  }
}

void checkQuoted(std::string_view text) {
  std::string body = "{\"s\":";
  json::appendQuoted(body, text);
  body += '}';
  const std::string_view literal = std::string_view(body).substr(5, body.size() - 6);
  if (!validUtf8(literal)) fail("quoted text is not valid UTF-8");
  for (std::size_t i = 0; i < literal.size(); ++i) {
    const auto c = static_cast<unsigned char>(literal[i]);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') fail("raw byte in quoted text");
    if (c == 0xE2 && i + 2 < literal.size() && static_cast<unsigned char>(literal[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(literal[i + 2]) & 0xFE) == 0xA8) {
      fail("raw line separator in quoted text");
    }
  }
  std::optional<json::object> back;
  if (!json::readObject(body, back) || !back) fail("quoted text does not read back");
  const std::string* s = back->at("s").asString();
  if (validUtf8(text) && *s != text) fail("quoted text reads back different");
}

std::string written(const json::object& o) {
  std::string out;
  json::writer w(out);
  w.genericObject(o);
  if (!w.ok()) fail("an object that was read cannot be written");
  return out;
}

void checkObject(std::string_view body) {
  std::optional<json::object> first;
  if (!json::readObject(body, first) || !first) return;
  checkTexts(*first);
  const std::string text = written(*first);
  std::optional<json::object> second;
  if (!json::readObject(text, second) || !second) fail("written object does not read back");
  if (*second != *first) fail("written object reads back different");
  if (written(*second) != text) fail("written object is not written the same way twice");
}

void checkRecord(std::string_view body) {
  std::string config, qrUUID, apiKey;
  std::optional<json::object> serviceInfo;
  std::optional<json::textList> protocols;
  const json::binding auth[] = {json::text("api_key", apiKey)};
  const json::binding fields[] = {
      json::text("config", config),
      json::text("qr_uuid", qrUUID),
      json::genericObject("service_info", serviceInfo),
      json::texts("supported_protocols", protocols),
      json::record("auth_data", auth),
  };
  if (!json::readRecord(body, fields)) return;
  if (serviceInfo) (void)written(*serviceInfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  checkObject(body);
  checkRecord(body);
  checkQuoted(body);
  return 0;
}
