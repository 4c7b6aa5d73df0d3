#include "log/logger.hpp"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace logging {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7f) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xf]);
    }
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
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    const char verb = format[++i];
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
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  out.append(buf, n);
}

void logger::write(std::string_view format, std::span<const arg> values) {
  std::string text;
  text.reserve(64 + format.size());
  appendTimestamp(text, std::chrono::system_clock::now());
  detail::appendMessage(text, format, values);
  emit(text);
}

void logger::fatal(std::string_view error) {
  std::string text;
  appendTimestamp(text, std::chrono::system_clock::now());
  const arg message[] = {error};
  detail::appendMessage(text, "%s", message);
  emit(text);
  std::_Exit(1);
}

void logger::emit(std::string& text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  const std::lock_guard<std::mutex> hold(mu_);
  // One write per line; a short or failed write is not retried in pieces, since a
  // retried tail would no longer be one whole line. Only EINTR is retried.
  while (::write(fd_, text.data(), text.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace logging
