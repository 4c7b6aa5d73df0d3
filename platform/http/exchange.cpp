#include "http/exchange.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>

namespace httpserver {

std::string_view reasonPhrase(int status) noexcept {
  namespace bhttp = boost::beast::http;
  if (status < 100 || status > 599) return {};
  const auto known = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast's answer for a status it has no phrase for.
  if (!known.starts_with('<')) return {known.data(), known.size()};
  static constexpr std::string_view classes[] = {"Informational", "Success", "Redirection", "Client Error",
                                                 "Server Error"};
  // For 598, 598 / 100 - 1 is 4, the last entry; the range check above keeps the index within 0 to
  // 4.
  return classes[status / 100 - 1];
}

std::string statusText(int status) {
  const std::string_view phrase = reasonPhrase(status);
  std::string text = std::to_string(status);
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

void replyWriter::setHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;
  deleteHeader(name);
  // Slots past count_, left by a reset or deletion, are refilled before the vector grows.
  if (count_ == headers_.size()) headers_.emplace_back();
  header& h = headers_[count_++];
  h.name.assign(name);
  h.value.assign(value);
}

void replyWriter::deleteHeader(std::string_view name) {
  if (status_ != 0) return;
  for (std::size_t i = 0; i < count_;) {
    if (boost::beast::iequals(headers_[i].name, name)) {
      // Keep the order of the others; the removed entry's storage moves to the end.
      std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(i),
                  headers_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  headers_.begin() + static_cast<std::ptrdiff_t>(count_));
      // i stays put, because the rotation moved the next unchecked header into this position.
      --count_;
    } else {
      ++i;
    }
  }
}

void replyWriter::writeStatus(int status) {
  if (status_ == 0) status_ = status;
}

void replyWriter::write(std::string_view bytes) {
  writeStatus(200);
  body_.append(bytes);
}

void replyWriter::write(std::string&& bytes) {
  writeStatus(200);
  // Taking over the buffer saves a copy, but would drop bytes already written.
  if (body_.empty()) {
    body_ = std::move(bytes);
  } else {
    body_.append(bytes);
  }
}

void replyWriter::reset() noexcept {
  count_ = 0;
  if (body_.capacity() > keptBodyBytes) {
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  status_ = 0;
  close_ = false;
}

}  // namespace httpserver
