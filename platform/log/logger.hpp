// The process's log: one whole line per write, each prefixed with the local date and
// time to the second, written by a thread of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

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
// (U+0080-U+009F, U+2028, U+2029, U+202A-U+202E, U+2066-U+2069, and the direction
// marks U+200E, U+200F and U+061C, when well-formed UTF-8)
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

// Lines are made on the thread that logs them and written, in the order they were
// queued, whole lines to a write, by a thread of the logger's own, so that a log
// sink that is slow or not read at all never holds up a caller: no caller waits on the
// sink, nor on a lock held across a write. The queue between them is bounded; a line
// that finds it full is dropped and counted, and the first line written after the
// drop (or, when no line follows, the moment the writer catches up) is a line of its
// own: "log: N lines dropped".
class logger {
 public:
  // What the queue holds at most: lines logged but not yet written (the one being
  // written included), and their bytes.
  struct limits {
    // Many times what a pipe's own buffer takes, so that a pager left waiting loses no
    // line in hours of interactive use. A load test that logs on every request fills
    // any queue of a sensible size within a second; its lines are counted, not kept.
    std::size_t lines = 8192;
    // Bounds the memory of a queue of long lines (each value may take 256 bytes).
    std::size_t bytes = std::size_t{1} << 20;
  };

  // Queued lines go out in groups of whole lines, one write each, of at most this many
  // bytes (a longer line alone): what a pipe takes in one piece, so that lines stay
  // whole even beside other writers to the same pipe.
  static constexpr std::size_t groupBytes = 4096;  // PIPE_BUF on Linux
  // After a write the writer lets the lines logged meanwhile gather this long before it
  // writes them: a line waits at most this much more, and a log of thousands of lines a
  // second costs a wake-up of the writer and a write for tens of lines, not for each.
  static constexpr std::chrono::milliseconds gatherTime{1};

  // Writes to the given file descriptor; standard error for the process's logger.
  explicit logger(int fd = 2) : logger(fd, limits{}) {}
  logger(int fd, limits bounds);
  // Writes every line still queued (waiting on the sink as long as that takes), then
  // ends the writing thread.
  ~logger();
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;

  // One log line: timestamp (taken now), message (as message() builds it), and a line
  // feed unless the message ends in one. Never waits on the sink; a line that cannot
  // be queued is dropped and counted.
  template <class... Values>
  void line(formatFor<Values...> format, const Values&... values) noexcept {
    const std::array<arg, sizeof...(Values)> args{arg(values)...};
    queue(format.text(), args);
  }

  // Logs `error` as the whole message, then ends the process at once with status 1.
  // The lines queued before it are written first; the fatal line itself is written on
  // the calling thread and is the last line of the log. Like the destructor, it waits
  // on the sink for as long as that takes.
  [[noreturn]] void fatal(std::string_view error);

  // Waits until every line logged before the call is written (or was dropped, and the
  // drop has been told).
  void flush();

  // For a process about to end: takes no more lines (later ones are not counted
  // either), then waits until those queued and the count of those dropped are written,
  // or `limit` has passed. True when everything was written.
  bool finish(std::chrono::milliseconds limit);

  // Lines dropped so far because the queue was full.
  std::uint64_t droppedLines() const;

 private:
  struct entry {
    std::string text;
    std::uint64_t droppedBefore = 0;  // lines dropped just before this one
  };

  void queue(std::string_view format, std::span<const arg> values) noexcept;
  // With mu_ held: queues the line when the queue has room for it.
  bool admit(std::string&& text) noexcept;
  void writeLines();
  void writeGroup(std::string& group) const noexcept;
  void writeLine(std::string_view text) const noexcept;
  void writeDropped(std::uint64_t count) const noexcept;
  bool drained() const { return queue_.empty() && dropped_ == 0 && !writing_; }

  const int fd_;
  const limits bounds_;
  mutable std::mutex mu_;
  std::condition_variable work_;     // the writer waits here for lines
  std::condition_variable drained_;  // flush() and fatal() wait here for the writer
  // Guarded by mu_:
  std::vector<entry> queue_;       // lines the writer has not taken yet
  std::size_t unwrittenLines_ = 0;  // lines queued or being written, and their bytes
  std::size_t unwrittenBytes_ = 0;
  std::uint64_t dropped_ = 0;  // dropped since the last line queued, not yet told
  std::uint64_t droppedTotal_ = 0;
  bool writing_ = false;        // the writer has lines (or a drop) in hand
  bool writerWaiting_ = false;  // the writer sleeps on work_
  int flushWaiters_ = 0;        // flush() or fatal() calls waiting for the writer
  bool stopping_ = false;       // the destructor runs
  bool closed_ = false;         // a fatal line is on its way: nothing more is queued
  std::thread writer_;
};

}  // namespace logging
