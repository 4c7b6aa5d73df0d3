// The process's log: one whole line per write, each prefixed with the local date and
// time to the second.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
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

// Builds the message of a log line: each verb, left to right, takes the next value.
// %s writes a text with its control bytes (below 0x20, and 0x7f) escaped as \n, \r, \t
// or \xHH, so that no value can break a line or forge another one; a duration under %s
// is written as its duration text. %d writes an integer in decimal. %% writes "%".
// The format's own bytes are copied unchanged.
void formatMessage(std::string& out, std::string_view format, std::initializer_list<arg> values);

// Duration text: "2m0s", "1h0m5s", "1.5s", "5ms", "250µs", "0s" — leading zero units
// left out, sub-second durations in the largest unit that keeps them above one.
std::string durationText(std::chrono::nanoseconds d);

// "YYYY/MM/DD HH:MM:SS " in local time: the 20 bytes in front of every line.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

class logger {
 public:
  // Writes to the given file descriptor; standard error for the process's logger.
  explicit logger(int fd = 2) noexcept : fd_(fd) {}

  // One log line: timestamp, message, and a line feed unless the message ends in one.
  void line(std::string_view format, std::initializer_list<arg> values = {});

  // Logs `error` as the whole message, then ends the process at once with status 1.
  [[noreturn]] void fatal(std::string_view error);

 private:
  void emit(std::string& text);
  std::mutex mu_;
  int fd_;
};

}  // namespace logging
