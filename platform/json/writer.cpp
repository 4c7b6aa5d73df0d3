// The writer: compact JSON with the reply escapes and ECMAScript number text.
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

namespace {

// ASCII bytes written as they are inside a string literal.
constexpr std::array<bool, 256> rawStringBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[static_cast<std::size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

// How many bytes from `p` on are written as they are. Long texts are mostly such runs
// (a CAPTCHA picture's base64 is one of 3.4 KB), so the scan looks at sixteen bytes at
// a time where the processor can: about five times faster than byte by byte.
std::size_t rawRun(const unsigned char* p, const unsigned char* end) {
  const unsigned char* const start = p;
#if defined(__SSE2__)
  // A byte is raw unless it is below 0x20 or at least 0x80 (together: below 0x20 as a
  // signed byte) or one of the five escaped characters.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i escaped = _mm_cmpgt_epi8(space, v);
    escaped = _mm_or_si128(escaped, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    escaped = _mm_or_si128(escaped, _mm_or_si128(_mm_cmpeq_epi8(v, less), _mm_cmpeq_epi8(v, greater)));
    escaped = _mm_or_si128(escaped, _mm_cmpeq_epi8(v, ampersand));
    if (const int mask = _mm_movemask_epi8(escaped); mask != 0) {
      return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
    p += 16;
  }
#endif
  while (p != end && rawStringBytes[*p]) ++p;
  return static_cast<std::size_t>(p - start);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out += '"';
  while (p != end) {
    const auto* const run = p;
    p += rawRun(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // '<', '>', '&' and the other control characters
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
      }
      ++p;
      continue;
    }
    const std::size_t n = utf8::sequenceLength(p, end);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
}

void appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // no JSON text for it; writer::number reports it through ok()
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits, taken from the scientific form "d.ddde±x".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  char digits[20];
  int k = 0;  // number of significant digits
  for (std::size_t i = d < 0 ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int n = exponent + 1;  // the decimal point stands after n digits
  const std::string_view s(digits, static_cast<std::size_t>(k));

  if (d < 0) out += '-';
  if (k <= n && n <= 21) {  // whole number
    out += s;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += s.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += s.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += s;
  } else {
    out += s[0];
    if (k > 1) {
      out += '.';
      out += s.substr(1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    char expDigits[8];
    const auto written = std::to_chars(expDigits, expDigits + sizeof expDigits, n - 1 < 0 ? 1 - n : n - 1);
    out.append(expDigits, written.ptr);
  }
}

void writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!needComma_.empty()) {
    if (needComma_.back()) out_ += ',';
    needComma_.back() = true;
  }
}

void writer::beginObject() {
  separate();
  out_ += '{';
  needComma_.push_back(false);
}

void writer::endObject() {
  out_ += '}';
  needComma_.pop_back();
}

void writer::beginArray() {
  separate();
  out_ += '[';
  needComma_.push_back(false);
}

void writer::endArray() {
  out_ += ']';
  needComma_.pop_back();
}

void writer::key(std::string_view name) {
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void writer::string(std::string_view text) {
  separate();
  appendQuoted(out_, text);
}

void writer::number(double d) {
  separate();
  if (!std::isfinite(d)) ok_ = false;
  appendNumber(out_, d);
}

void writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void writer::null() {
  separate();
  out_ += "null";
}

void writer::value(const json::value& v) {
  // One frame per open container, on the heap: the depth of `v` never reaches the
  // call stack.
  struct frame {
    const array* arr;
    const object* obj;
    std::size_t index = 0;
    object::const_iterator member = {};
  };
  std::vector<frame> stack;
  const auto write = [&](const json::value& x) {
    switch (x.type()) {
      case json::value::kind::null: null(); break;
      case json::value::kind::boolean: boolean(*x.asBool()); break;
      case json::value::kind::number: number(*x.asNumber()); break;
      case json::value::kind::string: string(*x.asString()); break;
      case json::value::kind::array:
        beginArray();
        stack.push_back({x.asArray(), nullptr});
        break;
      case json::value::kind::object:
        beginObject();
        stack.push_back({nullptr, x.asObject(), 0, x.asObject()->begin()});
        break;
    }
  };
  write(v);
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.arr != nullptr) {
      if (f.index == f.arr->size()) {
        endArray();
        stack.pop_back();
      } else {
        write((*f.arr)[f.index++]);  // may add a frame: `f` is not used after this
      }
    } else if (f.member == f.obj->end()) {
      endObject();
      stack.pop_back();
    } else {
      const auto& [name, member] = *f.member++;
      key(name);
      write(member);
    }
  }
}

void writer::texts(const std::optional<textList>& list) {
  if (list) {
    texts(*list);
  } else {
    null();
  }
}

void writer::texts(const textList& list) {
  beginArray();
  for (const std::string& s : list) string(s);
  endArray();
}

void writer::genericObject(const std::optional<object>& obj) {
  if (obj) {
    genericObject(*obj);
  } else {
    null();
  }
}

void writer::genericObject(const object& obj) {
  beginObject();
  for (const auto& [name, member] : obj) {
    key(name);
    value(member);
  }
  endObject();
}

std::optional<std::string> toText(const json::value& v) {
  std::string out;
  writer w(out);
  w.value(v);
  if (!w.ok()) return std::nullopt;
  return out;
}

std::optional<std::string> toText(const object& o) {
  std::string out;
  writer w(out);
  w.genericObject(o);
  if (!w.ok()) return std::nullopt;
  return out;
}

}  // namespace json
