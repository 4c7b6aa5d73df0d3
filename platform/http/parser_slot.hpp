// The parser of the request a connection serves: its head's, kept from one request to
// the next, and a body's parser made from it while the body is read.
#pragma once

#include "http/request_checks.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace httpserver::detail {

namespace bhttp = boost::beast::http;

using headerParser = bhttp::request_parser<bhttp::empty_body>;

// The header parser of the request being served, and then, once a body's parser has
// read its body, the head it hands back, until the request is done. Its storage is
// kept from one request to the next, and can be given back before a long wait.
class headerParserSlot {
 public:
  // A new parser for the next request's head, in the kept storage.
  headerParser& fresh() {
    if (!storage_) storage_ = std::make_unique<std::optional<headerParser>>();
    headerParser& parser = storage_->emplace();
    parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    parser.body_limit(boost::none);
    return parser;
  }
  // Takes back the request's head from the parser that read its body: a parser that
  // reads nothing more, kept for the head it holds.
  void keep(bhttp::request_header<>&& head) noexcept {
    if (!storage_) return;
    storage_->emplace().get().base() = std::move(head);
  }
  // The parser, while the slot holds one.
  bool holds() const noexcept { return storage_ && storage_->has_value(); }
  headerParser& operator*() noexcept { return **storage_; }
  headerParser* operator->() noexcept { return &**storage_; }
  const headerParser* operator->() const noexcept { return &**storage_; }
  // Ends the parser (its request is done), keeping the storage.
  void clear() noexcept {
    if (storage_) storage_->reset();
  }
  // Ends the parser and gives its storage back.
  void release() noexcept { storage_.reset(); }

 private:
  std::unique_ptr<std::optional<headerParser>> storage_;
};

// The parser of a body, which takes over the state of the slot's header parser and,
// however its read ends (an exception included), hands the head back to the slot: the
// slot never stands empty while its request lives.
template <class Body>
class bodyParser {
 public:
  template <class... Args>
  bodyParser(headerParserSlot& slot, Args&&... args)
      : slot_(slot), parser_(std::move(*slot), std::forward<Args>(args)...) {}
  ~bodyParser() { slot_.keep(std::move(parser_.get().base())); }
  bodyParser(const bodyParser&) = delete;
  bodyParser& operator=(const bodyParser&) = delete;

  bhttp::request_parser<Body>& operator*() noexcept { return parser_; }
  bhttp::request_parser<Body>* operator->() noexcept { return &parser_; }

 private:
  headerParserSlot& slot_;
  bhttp::request_parser<Body> parser_;
};

}  // namespace httpserver::detail
