#include "inspector_json.hpp"

#include "captcha/base64.hpp"
#include "json/utf8.hpp"

namespace gateway {

std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date(day);
  const hh_mm_ss<milliseconds> time(ms - day);
  // Written digit by digit: an event's times are made on the main port's threads.
  char text[] = "0000-00-00T00:00:00.000Z";
  const auto put = [&](std::size_t at, int digits, long long value) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) return "0000-00-00T00:00:00.000Z";
  put(0, 4, y);
  put(5, 2, static_cast<unsigned>(date.month()));
  put(8, 2, static_cast<unsigned>(date.day()));
  put(11, 2, time.hours().count());
  put(14, 2, time.minutes().count());
  put(17, 2, time.seconds().count());
  put(20, 3, time.subseconds().count());
  return text;
}

std::size_t validUTF8Prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  const auto* begin = p;
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = json::utf8::sequenceLength(p, end);
    if (n == 0) break;
    p += n;
  }
  return static_cast<std::size_t>(p - begin);
}

namespace {

// Whether `tail` is the start of a character that the keeping limit cut: a lead byte
// followed by fewer continuation bytes than it announces.
bool cutCharacter(std::string_view tail) noexcept {
  if (tail.empty() || tail.size() > 3) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  const std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
  if (need == 0 || tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    if ((static_cast<unsigned char>(tail[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> bodyText(std::string_view kept, std::uint64_t length) noexcept {
  const bool truncated = length > kept.size();
  const std::size_t valid = validUTF8Prefix(kept);
  if (valid == kept.size() || (truncated && cutCharacter(kept.substr(valid)))) return kept.substr(0, valid);
  return std::nullopt;
}

void writeBody(json::writer& out, std::string_view kept, std::uint64_t length) {
  const bool truncated = length > kept.size();
  out.beginObject();
  if (const auto text = bodyText(kept, length)) {
    out.key("text");
    out.string(*text);
  } else {
    out.key("base64");
    out.string(captcha::base64Encode(kept));
  }
  out.key("length");
  out.number(static_cast<double>(length));
  out.key("truncated");
  out.boolean(truncated);
  out.endObject();
}

std::string shownText(std::string_view text) {
  if (text.size() <= shownTextBytes) return std::string(text);
  // Back to the start of the character the bound falls in, so that what is kept stays
  // valid UTF-8 when the whole was.
  std::size_t end = shownTextBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string shown(text.substr(0, end));
  shown += "\u2026";
  return shown;
}

void writeShown(json::writer& out, std::string_view text) {
  if (text.size() <= shownTextBytes) {
    out.string(text);
  } else {
    out.string(shownText(text));
  }
}

void writeInspectorJSON(replyWriter& w, int status, std::string text) {
  w.setHeader("Cache-Control", "no-store");
  w.setHeader("X-Content-Type-Options", "nosniff");
  writeJSONText(w, status, std::move(text));
}

void writeInspectorError(replyWriter& w, int status, std::string_view error) {
  std::string text;
  json::writer out(text);
  out.beginObject();
  out.key("error");
  out.string(error);
  out.endObject();
  writeInspectorJSON(w, status, std::move(text));
}

}  // namespace gateway
