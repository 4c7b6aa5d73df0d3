#include "http/exchange.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>

namespace httpserver {

void replyWriter::setHeader(std::string_view name, std::string_view value) {
  if (status_ != 0) return;
  deleteHeader(name);
  headers_.push_back({std::string(name), std::string(value)});
}

void replyWriter::deleteHeader(std::string_view name) {
  if (status_ != 0) return;
  std::erase_if(headers_, [name](const header& h) { return boost::beast::iequals(h.name, name); });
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
  if (body_.empty()) {
    body_ = std::move(bytes);
  } else {
    body_.append(bytes);
  }
}

void replyWriter::reset() {
  headers_.clear();
  body_.clear();
  status_ = 0;
  close_ = false;
}

}  // namespace httpserver
