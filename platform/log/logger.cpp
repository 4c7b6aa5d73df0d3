#include "log/logger.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace logging {
namespace {

// Length of the well-formed UTF-8 sequence of two to four bytes that begins at
// text[at], with its code point in `cp`; 0 when none begins there (an ASCII byte, a
// stray continuation byte, an overlong form, a surrogate, a truncated sequence, or a
// code point above U+10FFFF).
std::size_t multiByteSequence(std::string_view text, std::size_t at, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  cp = lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(at + i);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  return length;
}

// Characters that a reader may take for a line break (NEL, the line and paragraph
// separators), the other C1 controls, and the bidirectional controls and marks that
// reorder what a reader sees.
bool escapedCharacter(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x061c;
}

// Where a value's escaped form is cut: beyond this many bytes only its length is
// written, so that a huge value costs a bounded line.
constexpr std::size_t valueBound = 256;

// Appends `text` escaped, one unit at a time: a byte as itself or as its escape, or a
// whole well-formed UTF-8 character as itself or as its \u escape. An escaped form
// longer than valueBound is cut after the last whole unit that fits, so that neither
// an escape nor a character is split, and "…(N bytes)" follows with the value's whole
// length. A cut stays distinguishable from a whole value that happens to end in such a
// mark: the units kept fill at least valueBound - 5 bytes (the longest unit is 6), so
// a cut value takes more than valueBound bytes of the line, and a whole one never does.
void appendCutMark(std::string& out, std::size_t length) {
  out += "\xE2\x80\xA6(";
  out += std::to_string(length);
  out += " bytes)";
}

bool plainByte(char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  std::size_t whole = start;  // out's size after the last unit that fits the bound
  for (std::size_t i = 0; i < text.size();) {
    // A run of bytes written as they are, each a unit of its own, in one piece.
    std::size_t run = i;
    while (run < text.size() && plainByte(text[run])) ++run;
    if (run > i) {
      const std::size_t room = valueBound - (out.size() - start);
      if (run - i > room) {
        out.append(text, i, room);
        appendCutMark(out, text.size());
        return;
      }
      out.append(text, i, run - i);
      whole = out.size();
      i = run;
      continue;
    }
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    char32_t cp = 0;
    if (b >= 0x80) {
      if (const std::size_t n = multiByteSequence(text, i, cp)) {
        if (escapedCharacter(cp)) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(cp >> shift) & 0xf]);
        } else {
          out.append(text, i, n);
        }
        i += n;
      } else {
        out.push_back(c);  // not part of well-formed UTF-8: as it came
        ++i;
      }
    } else {
      ++i;
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
          out += "\\x";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 0xf]);
      }
    }
    if (out.size() - start > valueBound) {
      out.resize(whole);
      appendCutMark(out, text.size());
      return;
    }
    whole = out.size();
  }
}

// Writes v / 10^prec as "<int>.<frac>" with trailing zeros (and a bare point) left out.
void appendFraction(std::string& out, std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<std::size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  std::string out;
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  if (n < 0) out += '-';
  // Negate in unsigned arithmetic so that the most negative count stays exact.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  constexpr std::uint64_t second = 1'000'000'000;
  if (u < second) {
    if (u < 1'000) {
      appendFraction(out, u, 0);
      out += "ns";
    } else if (u < 1'000'000) {
      appendFraction(out, u, 3);
      out += "µs";
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const std::uint64_t hours = u / (3600 * second);
  u -= hours * 3600 * second;
  const std::uint64_t minutes = u / (60 * second);
  u -= minutes * 60 * second;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  appendFraction(out, u, 9);
  out += 's';
  return out;
}

namespace detail {

void appendMessage(std::string& out, std::string_view format, std::span<const arg> values) {
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size();) {
    const std::size_t verbAt = format.find('%', i);
    if (verbAt == std::string_view::npos || verbAt + 1 == format.size()) {
      out.append(format, i);
      return;
    }
    out.append(format, i, verbAt - i);
    const char verb = format[verbAt + 1];
    i = verbAt + 2;
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // A checked format has a value for each of its verbs.
    assert(next != values.end());
    if (next == values.end()) return;
    const arg& a = *next++;
    switch (a.type()) {
      case arg::kind::text: appendEscaped(out, a.text()); break;
      case arg::kind::integer: out += std::to_string(a.integer()); break;
      case arg::kind::duration: out += durationText(std::chrono::nanoseconds(a.integer())); break;
    }
  }
}

}  // namespace detail

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
  // Lines come many to a second: each thread keeps the text of the last second it
  // wrote, which stays right as long as the local time zone does (nothing changes it).
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedLength = 0;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (secs != cachedSecond) {
    std::tm local{};
    localtime_r(&secs, &local);
    cachedLength = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = secs;
  }
  out.append(cached, cachedLength);
}

logger::logger(int fd, limits bounds) : fd_(fd), bounds_(bounds) {
  writer_ = std::thread([this] { writeLines(); });
}

logger::~logger() {
  {
    const std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  work_.notify_one();
  writer_.join();
}

void logger::queue(std::string_view format, std::span<const arg> values) noexcept {
  std::string text;
  bool made = true;
  try {
    text.reserve(64 + format.size());
    appendTimestamp(text, std::chrono::system_clock::now());
    detail::appendMessage(text, format, values);
    if (text.back() != '\n') text.push_back('\n');
  } catch (const std::exception&) {
    made = false;  // out of memory: the line is lost, and told like any other drop
  }
  bool wake = false;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    if (closed_) return;
    if (!made || !admit(std::move(text))) {
      ++dropped_;
      ++droppedTotal_;
      return;
    }
    wake = writerWaiting_;
  }
  if (wake) work_.notify_one();
}

bool logger::admit(std::string&& text) noexcept {
  const std::size_t size = text.size();
  if (unwrittenLines_ >= bounds_.lines || size > bounds_.bytes - std::min(unwrittenBytes_, bounds_.bytes)) return false;
  try {
    queue_.push_back(entry{std::move(text), dropped_});
  } catch (const std::exception&) {
    return false;
  }
  dropped_ = 0;
  ++unwrittenLines_;
  unwrittenBytes_ += size;
  return true;
}

// The writer: takes every queued line at once and writes them without the lock, so
// that callers queue more meanwhile. Then it lets the lines that come meanwhile gather
// for gatherTime before it takes them: a busy log costs one wake-up of this thread and
// one write for many lines rather than for each, and no caller notifies a writer that
// does not sleep on work_. flush(), fatal() and the destructor cut the pause short.
void logger::writeLines() {
  std::vector<entry> batch;
  // Its room is taken once, so that writing allocates nothing (a failure here would end
  // the process); without it every line goes alone.
  std::string group;
  try {
    group.reserve(groupBytes);
  } catch (const std::exception&) {
  }
  const std::size_t room = std::min(group.capacity(), groupBytes);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty() && dropped_ == 0) {
      writing_ = false;
      drained_.notify_all();
      if (stopping_) return;
      writerWaiting_ = true;
      work_.wait(lock, [this] { return !queue_.empty() || dropped_ > 0 || stopping_; });
      writerWaiting_ = false;
      continue;
    }
    writing_ = true;
    if (queue_.empty()) {
      // Lines were dropped and none came after them: the writer has caught up.
      const std::uint64_t count = std::exchange(dropped_, 0);
      lock.unlock();
      writeDropped(count);
      lock.lock();
      continue;
    }
    batch.swap(queue_);
    lock.unlock();
    std::size_t bytes = 0;
    for (const entry& e : batch) {
      if (e.droppedBefore > 0) {
        writeGroup(group);
        writeDropped(e.droppedBefore);
      }
      if (group.size() + e.text.size() > room) writeGroup(group);
      if (e.text.size() > room) {
        writeLine(e.text);
      } else {
        group += e.text;
      }
      bytes += e.text.size();
    }
    writeGroup(group);
    const std::size_t lines = batch.size();
    batch.clear();
    lock.lock();
    unwrittenLines_ -= lines;
    unwrittenBytes_ -= bytes;
    if (!stopping_ && flushWaiters_ == 0) {
      work_.wait_for(lock, gatherTime, [this] { return stopping_ || flushWaiters_ > 0; });
    }
  }
}

static_assert(logger::groupBytes <= PIPE_BUF);

void logger::writeGroup(std::string& group) const noexcept {
  if (group.empty()) return;
  writeLine(group);
  group.clear();
}

void logger::writeDropped(std::uint64_t count) const noexcept {
  try {
    std::string text;
    appendTimestamp(text, std::chrono::system_clock::now());
    text += message("log: %d lines dropped\n", count);
    writeLine(text);
  } catch (const std::exception&) {
    // Out of memory: the count goes untold.
  }
}

// One write for the text; a short or failed write is not retried in pieces, since a
// retried tail would no longer be whole lines in one write. An interrupted write is
// retried, and so is one to a sink that would block, once it can take more.
void logger::writeLine(std::string_view text) const noexcept {
  for (;;) {
    if (::write(fd_, text.data(), text.size()) >= 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    pollfd ready{fd_, POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
  }
}

void logger::fatal(std::string_view error) {
  std::string text;
  appendTimestamp(text, std::chrono::system_clock::now());
  const arg message[] = {error};
  detail::appendMessage(text, "%s", message);
  text.push_back('\n');
  {
    std::unique_lock<std::mutex> lock(mu_);
    closed_ = true;
    ++flushWaiters_;
    work_.notify_one();  // ends the writer's pause
    drained_.wait(lock, [this] { return drained(); });
  }
  writeLine(text);
  std::_Exit(1);
}

void logger::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  ++flushWaiters_;
  work_.notify_one();  // ends the writer's pause
  drained_.wait(lock, [this] { return drained(); });
  --flushWaiters_;
}

bool logger::finish(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  ++flushWaiters_;
  work_.notify_one();  // ends the writer's pause
  const bool written = drained_.wait_for(lock, limit, [this] { return drained(); });
  --flushWaiters_;
  return written;
}

std::uint64_t logger::droppedLines() const {
  const std::lock_guard<std::mutex> hold(mu_);
  return droppedTotal_;
}

}  // namespace logging
