// The process's log: one whole line per write, each prefixed with the local date and
// time to the second.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

// One value for a verb of a log format: a text, an integer or a duration.
class arg {
 public:
  enum class kind : std::uint8_t { text, integer, duration };

  arg(std::string_view text) noexcept : kind_(kind::text), text_(text) {}
  arg(const std::string& text) noexcept : kind_(kind::text), text_(text) {}
  arg(const char* text) noexcept : kind_(kind::text), text_(text) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  arg(I i) noexcept : kind_(kind::integer), integer_(static_cast<std::int64_t>(i)) {}
  template <class Rep, class Period>
  arg(std::chrono::duration<Rep, Period> d) noexcept
      : kind_(kind::duration),
        integer_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  kind type() const noexcept { return kind_; }
  std::string_view text() const noexcept { return text_; }
  std::int64_t integer() const noexcept { return integer_; }

 private:
  kind kind_;
  std::string_view text_;
  std::int64_t integer_ = 0;
};

namespace detail {

enum class valueKind : std::uint8_t { text, integer, duration, none };

template <class T>
struct isDuration : std::false_type {};
template <class Rep, class Period>
struct isDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// What an `arg` made from a T holds; none for a type the log cannot write.
template <class T>
constexpr valueKind kindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (isDuration<U>::value) {
    return valueKind::duration;
  } else if constexpr (std::is_integral_v<U>) {
    return std::is_same_v<U, bool> || std::is_same_v<U, char> ? valueKind::none : valueKind::integer;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return valueKind::text;
  } else {
    return valueKind::none;
  }
}

// Not constexpr: reaching it while a format is checked at compile time is the error
// that a format which does not fit its values gives.
inline void formatDoesNotFitItsValues() {}

// Builds the message from a format that fits its values (checkedFormat makes sure).
void appendMessage(std::string& out, std::string_view format, std::span<const arg> values);

}  // namespace detail

// True when `format` fits values of the types `Values`, in order: every % begins a
// verb (%s, %d or %%), there are as many %s and %d as values, each %s takes a text or
// a duration and each %d an integer.
template <class... Values>
constexpr bool formatFits(std::string_view format) {
  // The last entry only keeps the array from being empty.
  constexpr detail::valueKind kinds[] = {detail::kindOf<Values>()..., detail::valueKind::none};
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (++i == format.size()) return false;
    const char verb = format[i];
    if (verb == '%') continue;
    if (next == sizeof...(Values)) return false;
    const detail::valueKind k = kinds[next++];
    const bool fits = verb == 's'   ? k == detail::valueKind::text || k == detail::valueKind::duration
                      : verb == 'd' ? k == detail::valueKind::integer
                                    : false;
    if (!fits) return false;
  }
  return next == sizeof...(Values);
}

// A log format checked against the types of its values when the program is compiled:
// a format that does not fit them (formatFits) does not compile.
template <class... Values>
class checkedFormat {
 public:
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval checkedFormat(const S& format) : text_(format) {
    if (!formatFits<Values...>(text_)) detail::formatDoesNotFitItsValues();
  }
  constexpr std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// The format parameter of a call whose values are `Values`; they are deduced from the
// values alone.
template <class... Values>
using formatFor = checkedFormat<std::type_identity_t<Values>...>;

// The message of a log line: each verb, left to right, takes the next value.
// %s writes a text escaped, so that no value can break a line, forge another one or
// read as another value: a backslash as \\, control bytes (below 0x20, and 0x7f) as
// \n, \r, \t or \xHH, and the characters that read as line breaks or reorder text
// (U+0080-U+009F, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069, when well-formed UTF-8)
// as \u and four lower-case hex digits; every other byte, bytes that are not
// well-formed UTF-8 included, as itself. An escaped text longer than 256 bytes is cut
// after its last whole escape or character within them, followed by "…(N bytes)" with
// the text's whole length N. A duration under %s is written as its duration text. %d
// writes an integer in decimal. %% writes "%". The format's own bytes are copied
// unchanged.
template <class... Values>
std::string message(formatFor<Values...> format, const Values&... values) {
  const std::array<arg, sizeof...(Values)> args{arg(values)...};
  std::string out;
  detail::appendMessage(out, format.text(), args);
  return out;
}

// Duration text: "2m0s", "1h0m5s", "1.5s", "5ms", "250µs", "0s" — leading zero units
// left out, sub-second durations in the largest unit that keeps them above one.
std::string durationText(std::chrono::nanoseconds d);

// "YYYY/MM/DD HH:MM:SS " in local time: the 20 bytes in front of every line.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

class logger {
 public:
  // Writes to the given file descriptor; standard error for the process's logger.
  explicit logger(int fd = 2) noexcept : fd_(fd) {}

  // One log line: timestamp, message (as message() builds it), and a line feed unless
  // the message ends in one.
  template <class... Values>
  void line(formatFor<Values...> format, const Values&... values) {
    const std::array<arg, sizeof...(Values)> args{arg(values)...};
    write(format.text(), args);
  }

  // Logs `error` as the whole message, then ends the process at once with status 1.
  [[noreturn]] void fatal(std::string_view error);

 private:
  void write(std::string_view format, std::span<const arg> values);
  void emit(std::string& text);
  std::mutex mu_;
  int fd_;
};

}  // namespace logging
