// JSON values, a strict reader for request bodies and a compact writer for replies.
//
// The reader and writer are our own: replies must be byte-exact (members sorted by
// unsigned byte order, HTML-safe escapes, ECMAScript number text), lone surrogate
// escapes and invalid UTF-8 must turn into U+FFFD rather than fail, numbers must be
// correctly rounded, and deep nesting from the network must not recurse.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace json {

class value;

// Generic JSON object: exact member names mapped to values. std::map over std::string
// orders keys by unsigned byte comparison, which is the order replies are written in.
using object = std::map<std::string, value, std::less<>>;
using array = std::vector<value>;
using textList = std::vector<std::string>;

// What a null value holds.
struct null_t {};

// One JSON value of any kind; numbers are held as double-precision values.
// Copy, move and destruction do not recurse, however deep the value is nested, and
// destruction allocates nothing.
class value {
 public:
  // GCC's -Wshadow takes these scoped enumerators for redeclarations of json::array
  // and json::object; they are only ever named as kind::..., so nothing is hidden.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class kind : std::uint8_t { null, boolean, number, string, array, object };
#pragma GCC diagnostic pop

  value() noexcept = default;
  value(bool b) noexcept : v_(b) {}
  value(double d) noexcept : v_(d) {}
  // Integers are held as doubles too; this only spares callers a cast (`value(1)`
  // would otherwise be ambiguous between bool and double).
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  value(I n) noexcept : v_(static_cast<double>(n)) {}
  value(const char* s) : v_(std::string(s)) {}
  value(std::string_view s) : v_(std::string(s)) {}
  value(std::string s) noexcept : v_(std::move(s)) {}
  value(array a) noexcept : v_(std::move(a)) {}
  value(object o) noexcept : v_(std::move(o)) {}

  value(const value& other);
  value(value&& other) noexcept;  // out of line: inlined, GCC 12 sees phantom uninitialized reads
  value& operator=(const value& other);
  value& operator=(value&& other) noexcept;
  ~value();

  kind type() const noexcept { return static_cast<kind>(v_.index()); }

  // Typed access: nullptr when the value is of another kind.
  const bool* asBool() const noexcept { return std::get_if<bool>(&v_); }
  const double* asNumber() const noexcept { return std::get_if<double>(&v_); }
  const std::string* asString() const noexcept { return std::get_if<std::string>(&v_); }
  const array* asArray() const noexcept { return std::get_if<array>(&v_); }
  const object* asObject() const noexcept { return std::get_if<object>(&v_); }
  array* asArray() noexcept { return std::get_if<array>(&v_); }
  object* asObject() noexcept { return std::get_if<object>(&v_); }

 private:
  std::variant<null_t, bool, double, std::string, array, object> v_;
};

// ---------------------------------------------------------------------------
// Reading request bodies.
//
// Every read parses exactly one JSON value after leading white space (space, tab,
// CR, LF) and ignores whatever follows it. It fails on an empty body, on a body that
// ends inside the value, on malformed JSON, on nesting deeper than maxDepth, and on a
// value that does not fit its target.
//
// Texts come out as valid UTF-8: escapes are decoded, a surrogate pair of \u escapes
// becomes one character, and a lone surrogate escape as well as each byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD.

inline constexpr std::size_t maxDepth = 10000;

// What reading one body may allocate, for the values it builds and for its own work
// together, at any moment: a fixed allowance plus a multiple of the body's size. Tiny
// values cost many times their text, so without a bound a body of little else would
// take tens of times its size; such a read fails as too costly. The allowance lets any
// small body through whatever its make-up, values nested maxDepth deep included.
inline constexpr std::size_t readAllowance = 2u << 20;
inline constexpr std::size_t readCostPerByte = 6;
constexpr std::size_t readBudget(std::size_t bodySize) noexcept { return readAllowance + readCostPerByte * bodySize; }

// Why a read failed: the body is not a JSON value that fits the target, or reading
// it would allocate more than readBudget(body size).
enum class readFailure : std::uint8_t { none, invalid, tooCostly };

// Reads the body into a generic object. Top-level null succeeds and leaves `out`
// absent (nullopt); any other top-level kind but an object fails. A number outside
// the range of a double fails; one that underflows reads as zero with its sign.
// Members are stored under their exact keys; a repeated key keeps its last value.
// On failure `out` is left as it was, and `why` (when given) says why.
bool readObject(std::string_view body, std::optional<object>& out, readFailure* why = nullptr);

// Reading into records. A record is described by a list of bindings, each naming a
// JSON member and the field it fills:
//
//   scanQRRequest req;
//   const json::binding auth[] = {json::text("api_key", req.AuthData.APIKey)};
//   const json::binding fields[] = {
//       json::text("qr_uuid", req.QRUUID),
//       json::genericObject("service_info", req.ServiceInfo),
//       json::texts("supported_protocols", req.SupportedProto),
//       json::record("auth_data", auth),
//   };
//   bool ok = json::readRecord(body, fields);
//
// Members are matched to bindings by exact name first, then ignoring case under
// Unicode simple case folding; unmatched members are skipped. Null leaves a text
// field or nested record as it was and makes a list or object absent; a repeated
// member wins over the earlier one, and a repeated object or nested record keeps
// what the first occurrence filled unless the second fills it again.
//
// Binding names must be ASCII (ours are all snake case): case folding is implemented
// for that case only. On failure the fields may have been partly filled; callers
// read into a fresh record and drop it when the read fails.
class binding {
 public:
  enum class kind : std::uint8_t { text, texts, genericObject, record };

  std::string_view name() const noexcept { return name_; }
  kind type() const noexcept { return kind_; }

 private:
  friend binding text(std::string_view, std::string&);
  friend binding texts(std::string_view, std::optional<textList>&);
  friend binding genericObject(std::string_view, std::optional<object>&);
  friend binding record(std::string_view, std::span<const binding>);
  friend class recordReader;

  binding(std::string_view name, kind k, void* target, std::span<const binding> nested = {})
      : name_(name), kind_(k), target_(target), nested_(nested) {}

  std::string_view name_;
  kind kind_;
  void* target_;
  std::span<const binding> nested_;
};

// A text field: a JSON string (or null, which leaves it unchanged).
binding text(std::string_view name, std::string& field);
// A list of texts: a JSON array whose elements are strings or null (read as "").
binding texts(std::string_view name, std::optional<textList>& field);
// A generic object field: any JSON object; numbers must fit a double.
binding genericObject(std::string_view name, std::optional<object>& field);
// A nested record: a JSON object read into the given bindings.
binding record(std::string_view name, std::span<const binding> fields);

// Reads the body into the record described by `fields`. Top-level null succeeds and
// leaves every field as it was; any other top-level kind but an object fails. On
// failure `why` (when given) says why.
bool readRecord(std::string_view body, std::span<const binding> fields, readFailure* why = nullptr);
inline bool readRecord(std::string_view body, std::initializer_list<binding> fields, readFailure* why = nullptr) {
  return readRecord(body, std::span<const binding>(fields.begin(), fields.size()), why);
}

// ---------------------------------------------------------------------------
// Writing replies: compact JSON, HTML-safe escapes, numbers in ECMAScript's shortest
// form, generic objects with members in ascending byte order of their names.

class writer {
 public:
  explicit writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);  // inside an object, before each member's value
  void string(std::string_view text);
  void number(double d);  // a non-finite number cannot be written: see ok()
  void boolean(bool b);
  void null();
  void value(const json::value& v);  // any generic value, iteratively
  void texts(const std::optional<textList>& list);  // absent list → null
  void texts(const textList& list);
  void genericObject(const std::optional<object>& obj);  // absent object → null
  void genericObject(const object& obj);  // members in ascending byte order of names

  // False once something could not be encoded (a non-finite number); the text
  // written so far is then not valid JSON and must not be sent.
  bool ok() const noexcept { return ok_; }

 private:
  void separate();
  std::string& out_;
  std::vector<bool> needComma_;  // one entry per open array or object
  bool afterKey_ = false;
  bool ok_ = true;
};

// Appends `text` as a JSON string literal with the reply escapes.
void appendQuoted(std::string& out, std::string_view text);
// Appends `d` in ECMAScript's Number-to-String notation (shortest round-trip digits),
// except that negative zero keeps its sign ("-0"). A non-finite `d` has no JSON form:
// "null" is appended in its place (writer::number reports it through ok()).
void appendNumber(std::string& out, double d);

// Generic value as compact JSON text (no trailing line feed); nullopt when it holds a
// number that cannot be encoded.
std::optional<std::string> toText(const json::value& v);
// The same for a generic object, without first copying it into a value.
std::optional<std::string> toText(const object& o);

}  // namespace json
