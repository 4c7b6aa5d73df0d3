// The reader: one pass over the body with an explicit stack of open containers; the
// parser hands its tokens to a sink that builds a generic object or fills a record.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "json/json.hpp"
#include "utf8.hpp"

namespace json {

namespace {

constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that stand for themselves inside a string: printable ASCII but '"' and '\\'.
constexpr std::array<bool, 256> plainStringBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return t;
}();

constexpr bool isPlain(char c) noexcept { return plainStringBytes[static_cast<unsigned char>(c)]; }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller checked that they are there).
bool hex4(const char* p, char32_t& out) noexcept {
  char32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<char32_t>(d);
  }
  out = v;
  return true;
}

// Turns a number token (already checked against the JSON grammar) into a double,
// correctly rounded. False when its magnitude is too large for a double; a magnitude
// too small for the smallest subnormal reads as zero with the token's sign.
bool toDouble(std::string_view token, double& out) noexcept {
  const char* const begin = token.data();
  const char* const end = begin + token.size();
  double d = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, d);
  if (ec == std::errc() && ptr == end) {
    out = d;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: overflow or underflow. The two lie some 630 decimal orders of
  // magnitude apart, so the decimal exponent of the leading significant digit tells
  // which one it is.
  const bool negative = *begin == '-';
  const char* p = begin + (negative ? 1 : 0);
  std::int64_t lead = 0;  // power of ten of the first non-zero digit
  bool found = false;
  std::int64_t intDigits = 0;
  for (; p != end && isDigit(*p); ++p, ++intDigits) {
    if (!found && *p != '0') {
      found = true;
      lead = -intDigits;  // fixed up below once the integer part's length is known
    }
  }
  if (found) lead += intDigits - 1;
  if (p != end && *p == '.') {
    ++p;
    for (std::int64_t i = 1; p != end && isDigit(*p); ++p, ++i) {
      if (!found && *p != '0') {
        found = true;
        lead = -i;
      }
    }
  }
  if (!found) {  // all digits zero: the exponent does not matter
    out = negative ? -0.0 : 0.0;
    return true;
  }
  std::int64_t exponent = 0;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negativeExponent = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    for (; p != end && isDigit(*p); ++p) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');  // saturates
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (lead + exponent >= 0) return false;  // overflow
  out = negative ? -0.0 : 0.0;             // underflow
  return true;
}

// The heap a read takes, counted as it is allocated: each block's size plus malloc's
// own bookkeeping. Blocks are given back as they are freed, except the values that a
// repeated member replaces, which stay counted until the read ends (that errs on the
// safe side only). A block is counted before it is allocated, so the count never
// passes the limit, not even while a growing list holds its old block and its new one.
class allocationBudget {
 public:
  explicit allocationBudget(std::size_t limit) noexcept : limit_(limit) {}

  // Counts a block of `bytes`; false, counting nothing, when it would pass the limit.
  bool take(std::size_t bytes) noexcept { return keep(bytes + blockOverhead); }
  // Counts `bytes` that will be needed later, not a block of their own.
  bool keep(std::size_t bytes) noexcept {
    if (bytes > limit_ - used_) {
      exceeded_ = true;
      return false;
    }
    used_ += bytes;
    return true;
  }
  void giveBack(std::size_t bytes) noexcept { used_ -= bytes + blockOverhead; }

  // Counts the block of a text of `size` bytes: none while it fits the string's own
  // small buffer, otherwise its bytes and the terminating zero.
  bool takeText(std::size_t size) noexcept { return size <= smallText || take(size + 1); }

  bool exceeded() const noexcept { return exceeded_; }

 private:
  // What glibc's malloc adds to a block, rounded up.
  static constexpr std::size_t blockOverhead = 16;
  static inline const std::size_t smallText = std::string().capacity();

  std::size_t limit_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

// A member of a generic object: the red-black tree's node, whose links and colour take
// four words ahead of the key and value.
constexpr std::size_t memberBlock = 4 * sizeof(void*) + sizeof(object::value_type);

// Makes room for one more element, doubling the capacity as std::vector does, but only
// once the budget allowed the new block.
template <class Vector>
bool roomForOne(Vector& v, allocationBudget& budget) {
  if (v.size() < v.capacity()) return true;
  constexpr std::size_t element = sizeof(typename Vector::value_type);
  const std::size_t old = v.capacity();
  const std::size_t grown = old == 0 ? 1 : 2 * old;
  if (!budget.take(grown * element)) return false;
  v.reserve(grown);
  if (old != 0) budget.giveBack(old * element);
  return true;
}

// The parser. It checks the JSON grammar and the nesting depth and delivers each
// token to a sink, which returns false to end the read with a failure. A string or
// key handed to the sink is valid only until the next token.
//
// Sink events: beginObject, endObject, key, beginArray, endArray, string, number
// (the token text, converted only when the sink needs its value), boolean, null.
class parser {
 public:
  parser(std::string_view text, allocationBudget& budget) noexcept
      : p_(text.data()), end_(text.data() + text.size()), budget_(budget) {}

  // Parses one value after leading white space and stops at its end.
  template <class Sink>
  bool run(Sink& sink);

 private:
  void skipSpace() noexcept {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  bool readString(std::string_view& out);
  bool readEscape();
  bool readNumber(std::string_view& out) noexcept;
  bool readLiteral(std::string_view word) noexcept;
  template <class Sink>
  bool readKey(Sink& sink);
  bool roomInScratch(std::size_t bytes);

  const char* p_;
  const char* end_;
  allocationBudget& budget_;
  std::string scratch_;      // decoded text of a string that needed decoding
  std::vector<std::uint8_t> open_;  // the open containers, innermost last; 1 for an object
};

template <class Sink>
bool parser::run(Sink& sink) {
  skipSpace();
  for (;;) {
    // A value starts here.
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        const bool isObject = *p_ == '{';
        ++p_;
        if (open_.size() >= maxDepth) return false;
        if (!(isObject ? sink.beginObject() : sink.beginArray())) return false;
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == (isObject ? '}' : ']')) {
          ++p_;
          if (!(isObject ? sink.endObject() : sink.endArray())) return false;
          break;
        }
        if (!roomForOne(open_, budget_)) return false;
        open_.push_back(isObject ? 1 : 0);
        if (isObject && !readKey(sink)) return false;
        continue;
      }
      case '"': {
        std::string_view s;
        if (!readString(s) || !sink.string(s)) return false;
        break;
      }
      case 't':
        if (!readLiteral("true") || !sink.boolean(true)) return false;
        break;
      case 'f':
        if (!readLiteral("false") || !sink.boolean(false)) return false;
        break;
      case 'n':
        if (!readLiteral("null") || !sink.null()) return false;
        break;
      default: {
        std::string_view n;
        if (!readNumber(n) || !sink.number(n)) return false;
        break;
      }
    }
    // A value has ended: close containers until one goes on with another element.
    for (;;) {
      if (open_.empty()) return true;  // whatever follows is not read
      skipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      const bool inObject = open_.back() != 0;
      if (c == ',') {
        skipSpace();
        if (inObject && !readKey(sink)) return false;
        break;
      }
      if (c != (inObject ? '}' : ']')) return false;
      open_.pop_back();
      if (!(inObject ? sink.endObject() : sink.endArray())) return false;
    }
  }
}

// A member's key and its colon, with the white space around them.
template <class Sink>
bool parser::readKey(Sink& sink) {
  if (p_ == end_ || *p_ != '"') return false;
  std::string_view k;
  if (!readString(k) || !sink.key(k)) return false;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  skipSpace();
  return true;
}

bool parser::readString(std::string_view& out) {
  ++p_;  // the opening quote
  const char* const start = p_;
  while (p_ != end_ && isPlain(*p_)) ++p_;
  if (p_ == end_) return false;
  if (*p_ == '"') {  // nothing to decode: hand out the body's own bytes
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }
  scratch_.clear();
  const char* run = start;
  for (;;) {
    while (p_ != end_ && isPlain(*p_)) ++p_;
    if (!roomInScratch(static_cast<std::size_t>(p_ - run))) return false;
    scratch_.append(run, p_);
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (c < 0x20) return false;  // raw control character
    if (!roomInScratch(4)) return false;  // the most that one escape or character adds
    if (c == '\\') {
      if (!readEscape()) return false;
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p_);
      const std::size_t n = utf8::sequenceLength(u, reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        scratch_ += utf8::replacement;
        ++p_;
      } else {
        scratch_.append(p_, n);
        p_ += n;
      }
    }
    run = p_;
  }
}

// Grows the decoded text's storage the way std::string does, once the budget allows.
bool parser::roomInScratch(std::size_t bytes) {
  const std::size_t old = scratch_.capacity();
  if (scratch_.size() + bytes <= old) return true;
  const std::size_t grown = std::max(2 * old, scratch_.size() + bytes);
  if (!budget_.takeText(grown)) return false;
  scratch_.reserve(grown);
  if (old > std::string().capacity()) budget_.giveBack(old + 1);
  return true;
}

bool parser::readEscape() {
  ++p_;  // the backslash
  if (p_ == end_) return false;
  const char e = *p_++;
  switch (e) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  char32_t cp = 0;
  if (end_ - p_ < 4 || !hex4(p_, cp)) return false;
  p_ += 4;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate makes one character with a low surrogate escape right after
    // it; otherwise it is replaced and what follows is read on its own.
    char32_t low = 0;
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && hex4(p_ + 2, low) && low >= 0xDC00 &&
        low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  utf8::append(scratch_, cp);
  return true;
}

bool parser::readNumber(std::string_view& out) noexcept {
  const char* const start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_) return false;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  } else {
    return false;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  out = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

bool parser::readLiteral(std::string_view word) noexcept {
  if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
  if (std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

// Builds generic values: members go into open objects under their exact keys (a
// repeated key replaces the earlier value), elements are appended to open arrays.
class valueBuilder {
 public:
  explicit valueBuilder(allocationBudget& budget) noexcept : budget_(budget) {}

  // Starts filling `root`. Members already in it stay unless they are named again.
  bool open(object& root) { return push({&root, nullptr}); }
  // False once the root object has been closed.
  bool active() const noexcept { return !frames_.empty(); }

  bool beginObject() {
    value* v = next();
    if (v == nullptr) return false;
    *v = object{};
    return push({v->asObject(), nullptr});
  }
  bool beginArray() {
    value* v = next();
    if (v == nullptr) return false;
    *v = array{};
    return push({nullptr, v->asArray()});
  }
  bool endObject() {
    frames_.pop_back();
    return true;
  }
  bool endArray() {
    frames_.pop_back();
    return true;
  }
  bool key(std::string_view k) {
    object& o = *frames_.back().obj;
    auto it = o.lower_bound(k);
    if (it == o.end() || it->first != k) {
      if (!budget_.take(memberBlock) || !budget_.takeText(k.size())) return false;
      it = o.emplace_hint(it, std::string(k), value());
    }
    slot_ = &it->second;
    return true;
  }
  bool string(std::string_view s) {
    value* v = next();
    if (v == nullptr || !budget_.takeText(s.size())) return false;
    *v = value(s);
    return true;
  }
  bool number(std::string_view token) {
    double d = 0;
    if (!toDouble(token, d)) return false;
    return put(value(d));
  }
  bool boolean(bool b) { return put(value(b)); }
  bool null() { return put(value()); }

 private:
  struct frame {
    object* obj;
    array* arr;
  };

  bool push(frame f) {
    if (!roomForOne(frames_, budget_)) return false;
    frames_.push_back(f);
    return true;
  }
  bool put(value&& leaf) {
    value* v = next();
    if (v == nullptr) return false;
    *v = std::move(leaf);
    return true;
  }
  // Where the value that starts now goes; nullptr when the budget has no room for it.
  // Pointers into an array stay valid while that array's element is open, since
  // nothing is appended to it meanwhile.
  value* next() {
    if (array* a = frames_.back().arr) return roomForOne(*a, budget_) ? &a->emplace_back() : nullptr;
    return slot_;
  }

  allocationBudget& budget_;
  std::vector<frame> frames_;
  value* slot_ = nullptr;    // the member named by the last key
};

// Sink of readObject: a top-level object or null.
class objectSink {
 public:
  explicit objectSink(allocationBudget& budget) noexcept : builder_(budget) {}

  std::optional<object> result;

  bool beginObject() {
    if (builder_.active()) return builder_.beginObject();
    return builder_.open(result.emplace());
  }
  bool endObject() { return builder_.endObject(); }
  bool beginArray() { return builder_.active() && builder_.beginArray(); }
  bool endArray() { return builder_.endArray(); }
  bool key(std::string_view k) { return builder_.key(k); }
  bool string(std::string_view s) { return builder_.active() && builder_.string(s); }
  bool number(std::string_view n) { return builder_.active() && builder_.number(n); }
  bool boolean(bool b) { return builder_.active() && builder_.boolean(b); }
  bool null() {
    if (builder_.active()) return builder_.null();
    result.reset();
    return true;
  }

 private:
  valueBuilder builder_;
};

// Equality ignoring case under Unicode simple case folding, for a binding name made
// of ASCII characters. The only non-ASCII characters whose simple case folding
// reaches an ASCII one are U+212A KELVIN SIGN (to k) and U+017F LATIN SMALL LETTER
// LONG S (to s); every other character of the key must equal the name's character
// up to ASCII case. Non-ASCII bytes of a name would match only themselves.
bool equalFoldAsciiName(std::string_view name, std::string_view key) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::size_t i = 0;
  for (const char nc : name) {
    if (i == key.size()) return false;
    const char n = lower(nc);
    if (lower(key[i]) == n) {
      ++i;
    } else if (n == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (n == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const binding* findBinding(std::span<const binding> fields, std::string_view key) noexcept {
  for (const binding& b : fields) {
    if (b.name() == key) return &b;
  }
  for (const binding& b : fields) {
    if (equalFoldAsciiName(b.name(), key)) return &b;
  }
  return nullptr;
}

}  // namespace

// Sink of readRecord. Inside a generic object field the events go to the value
// builder; inside a member that matches no binding they only count the depth;
// inside a list of texts they fill the list; otherwise they fill the innermost
// open record.
class recordReader {
 public:
  recordReader(std::span<const binding> fields, allocationBudget& budget) noexcept
      : top_(fields), budget_(budget), builder_(budget) {}

  bool beginObject() {
    if (builder_.active()) return builder_.beginObject();
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (list_ != nullptr) return false;
    if (records_.empty()) return pushRecord(top_);  // the top-level object
    const binding* b = records_.back().current;
    if (b == nullptr) return skipDepth_ = 1, true;
    switch (b->kind_) {
      case binding::kind::genericObject: {
        auto& field = *static_cast<std::optional<object>*>(b->target_);
        if (!field) field.emplace();
        return builder_.open(*field);  // a repeated member adds to what the first one filled
      }
      case binding::kind::record:
        return pushRecord(b->nested_);
      default:
        return false;
    }
  }

  bool endObject() {
    if (builder_.active()) return builder_.endObject();
    if (skipDepth_ > 0) return --skipDepth_, true;
    records_.pop_back();
    return true;
  }

  bool beginArray() {
    if (builder_.active()) return builder_.beginArray();
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (list_ != nullptr || records_.empty()) return false;
    const binding* b = records_.back().current;
    if (b == nullptr) return skipDepth_ = 1, true;
    if (b->kind_ != binding::kind::texts) return false;
    list_ = &static_cast<std::optional<textList>*>(b->target_)->emplace();  // replaces an earlier list
    return true;
  }

  bool endArray() {
    if (builder_.active()) return builder_.endArray();
    if (skipDepth_ > 0) return --skipDepth_, true;
    list_ = nullptr;
    return true;
  }

  bool key(std::string_view k) {
    if (builder_.active()) return builder_.key(k);
    if (skipDepth_ > 0) return true;
    records_.back().current = findBinding(records_.back().fields, k);
    return true;
  }

  bool string(std::string_view s) {
    if (builder_.active()) return builder_.string(s);
    if (skipDepth_ > 0) return true;
    if (list_ != nullptr) {
      if (!roomForOne(*list_, budget_) || !budget_.takeText(s.size())) return false;
      list_->emplace_back(s);
      return true;
    }
    const binding* b = member();
    if (b == nullptr) return !records_.empty();
    if (b->kind_ != binding::kind::text) return false;
    auto& field = *static_cast<std::string*>(b->target_);
    if (s.size() > field.capacity() && !budget_.takeText(s.size())) return false;
    field.assign(s);
    return true;
  }

  bool null() {
    if (builder_.active()) return builder_.null();
    if (skipDepth_ > 0) return true;
    if (list_ != nullptr) {
      if (!roomForOne(*list_, budget_)) return false;
      list_->emplace_back();
      return true;
    }
    if (records_.empty()) return true;  // top-level null: every field stays as it was
    const binding* b = member();
    if (b == nullptr) return true;
    switch (b->kind_) {
      case binding::kind::texts:
        static_cast<std::optional<textList>*>(b->target_)->reset();
        return true;
      case binding::kind::genericObject:
        static_cast<std::optional<object>*>(b->target_)->reset();
        return true;
      default:  // a text or a nested record stays as it was
        return true;
    }
  }

  // A number or a boolean fits no binding kind; in a skipped member it is not even
  // converted.
  bool number(std::string_view n) {
    if (builder_.active()) return builder_.number(n);
    return scalarFitsNothing();
  }
  bool boolean(bool b) {
    if (builder_.active()) return builder_.boolean(b);
    return scalarFitsNothing();
  }

 private:
  // The binding of the member whose value starts now (nullptr: skipped member).
  const binding* member() const noexcept { return records_.empty() ? nullptr : records_.back().current; }

  bool scalarFitsNothing() const noexcept {
    if (skipDepth_ > 0) return true;
    if (list_ != nullptr || records_.empty()) return false;
    return member() == nullptr;
  }

  struct openRecord {
    std::span<const binding> fields;
    const binding* current;  // binding of the member being read; nullptr: skipped
  };

  bool pushRecord(std::span<const binding> fields) {
    if (!roomForOne(records_, budget_)) return false;
    records_.push_back({fields, nullptr});
    return true;
  }

  std::span<const binding> top_;
  allocationBudget& budget_;
  std::vector<openRecord> records_;
  valueBuilder builder_;
  textList* list_ = nullptr;
  std::size_t skipDepth_ = 0;
};

binding text(std::string_view name, std::string& field) {
  return binding(name, binding::kind::text, &field);
}
binding texts(std::string_view name, std::optional<textList>& field) {
  return binding(name, binding::kind::texts, &field);
}
binding genericObject(std::string_view name, std::optional<object>& field) {
  return binding(name, binding::kind::genericObject, &field);
}
binding record(std::string_view name, std::span<const binding> fields) {
  return binding(name, binding::kind::record, nullptr, fields);
}

namespace {

bool finish(bool read, const allocationBudget& budget, readFailure* why) {
  if (why != nullptr) *why = read ? readFailure::none : budget.exceeded() ? readFailure::tooCostly : readFailure::invalid;
  return read;
}

}  // namespace

bool readObject(std::string_view body, std::optional<object>& out, readFailure* why) {
  allocationBudget budget(readBudget(body.size()));
  objectSink sink(budget);
  parser p(body, budget);
  const bool read = p.run(sink);
  if (read) out = std::move(sink.result);
  return finish(read, budget, why);
}

bool readRecord(std::string_view body, std::span<const binding> fields, readFailure* why) {
  allocationBudget budget(readBudget(body.size()));
  recordReader sink(fields, budget);
  parser p(body, budget);
  return finish(p.run(sink), budget, why);
}

}  // namespace json
