// The bodies a request's parser reads into: one that keeps nothing, for bodies read and
// dropped, and one held in memory, counted against the server's body budget.
#pragma once

#include "http/body_budget.hpp"
#include "http/exchange.hpp"
#include "http/exchange_record.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace httpserver::detail {

// A body type that takes every byte and keeps none, so that a body of any size can be
// read to its end in constant memory. An observed connection's record is shown the
// bytes as they pass.
struct discardingBody {
  struct value_type {
    value_type() = default;
    explicit value_type(exchangeRecord* r) noexcept : record(r) {}
    exchangeRecord* record = nullptr;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : record_(body.record) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      if (record_) {
        for (const auto b : boost::beast::buffers_range_ref(buffers)) {
          record_->requestBody({static_cast<const char*>(b.data()), b.size()});
        }
      }
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    exchangeRecord* record_;
  };
};

// A body held in memory whose storage is counted against the server's body budget as it
// grows; a body the budget cannot cover ends the read, and its allowance tells why.
struct countedBody {
  struct value_type {
    value_type() = default;
    explicit value_type(bodyBudget::allowance* a) noexcept : allowance(a) {}
    std::string bytes;
    bodyBudget::allowance* allowance = nullptr;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (length) grow(static_cast<std::size_t>(*length), ec);
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      const std::size_t size = body_.bytes.size();
      const std::size_t extra = boost::asio::buffer_size(buffers);
      if (size + extra > body_.bytes.capacity()) {
        // Grown as a string grows, so that what is counted is what is held.
        grow(std::max(size + extra, std::min(2 * body_.bytes.capacity(), request::maxBodyInMemory)), ec);
        if (ec) return 0;
      }
      body_.bytes.resize(size + extra);
      boost::asio::buffer_copy(boost::asio::buffer(body_.bytes.data() + size, extra), buffers);
      return extra;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    void grow(std::size_t capacity, boost::system::error_code& ec) {
      if (body_.allowance && !body_.allowance->cover(capacity)) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      body_.bytes.reserve(capacity);
    }
    value_type& body_;
  };
};

}  // namespace httpserver::detail
