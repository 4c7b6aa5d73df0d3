// A connection whose peer lives in memory, for tests and fuzzing. The server's side
// offers the members of a TCP socket that a connection uses; the peer's side hands in
// what a client sends, in pieces, and reads back what the server wrote. A read gives
// at most one piece, so the pieces are exactly the reads the server sees, and nothing
// waits on a network.
//
// Copies of a memoryStream are handles of one connection. It is meant for one thread:
// call the peer's side while no handler of the executor's context runs on another.
#pragma once

#include "http/body_budget.hpp"
#include "http/router.hpp"
#include "log/logger.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace httpserver {

class memoryStream {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  explicit memoryStream(executor_type executor);

  // --- the peer's side ---
  // Sends one piece; a read of the server's takes at most one piece.
  void send(std::string_view bytes);
  // Shuts down the peer's sending side: once every piece is read, reads end the stream.
  void finish();
  // Everything the server has written.
  const std::string& written() const noexcept;
  // The server shut down its sending side (or closed).
  bool shutDown() const noexcept;
  // Writes that try to complete at once take at most `bytes` each; 0 makes every one
  // of them wait, as on a socket whose send buffer is full.
  void limitImmediateWrites(std::size_t bytes) noexcept;
  // The server's next read fails to start, as one does that finds no memory for its
  // state: `before` runs, then the start throws std::bad_alloc.
  void failNextReadStart(std::function<void()> before = {});

  // --- the server's side, as on a socket ---
  executor_type get_executor() const noexcept;

  template <class ReadToken>
  auto async_read_some(boost::asio::mutable_buffer buffer, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        // The handler is taken by reference, as Asio's own initiations take it: a start
        // that fails leaves it to its caller.
        [state = state_](auto&& completion, boost::asio::mutable_buffer into) {
          if (state->failingStart) {
            const std::function<void()> before = std::move(*std::exchange(state->failingStart, std::nullopt));
            if (before) before();
            throw std::bad_alloc();
          }
          state->startRead(readHandler(std::move(completion)), into);
        },
        token, buffer);
  }

  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [state = state_](auto completion, const ConstBufferSequence& from) {
          boost::system::error_code ec;
          const std::size_t n = state->write(from, std::numeric_limits<std::size_t>::max(), ec);
          boost::asio::post(state->executor, boost::asio::append(std::move(completion), ec, n));
        },
        token, buffers);
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return state_->write(buffers, state_->immediateWriteLimit, ec);
  }

  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  void close(boost::system::error_code& ec);
  // Ends a waiting read with operation_aborted.
  void cancel(boost::system::error_code& ec);
  void non_blocking(bool, boost::system::error_code& ec) { ec = {}; }

 private:
  using readHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  struct state {
    explicit state(executor_type e) : executor(e) {}
    void startRead(readHandler completion, boost::asio::mutable_buffer into);
    void completeRead();
    void cancelRead();
    template <class ConstBufferSequence>
    std::size_t write(const ConstBufferSequence& buffers, std::size_t limit, boost::system::error_code& ec) {
      if (closed || sendingShutDown) {
        ec = boost::asio::error::broken_pipe;
        return 0;
      }
      const std::size_t total = boost::asio::buffer_size(buffers);
      if (total > 0 && limit == 0) {
        ec = boost::asio::error::would_block;
        return 0;
      }
      const std::size_t n = std::min(total, limit);
      const std::size_t at = written.size();
      written.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(written.data() + at, n), buffers);
      ec = {};
      return n;
    }

    executor_type executor;
    std::deque<std::string> pieces;
    std::size_t pieceOffset = 0;  // bytes of the first piece already read
    bool finished = false;
    bool closed = false;
    bool sendingShutDown = false;
    std::string written;
    std::size_t immediateWriteLimit = std::numeric_limits<std::size_t>::max();
    readHandler pendingRead;
    boost::asio::mutable_buffer pendingBuffer;
    std::optional<std::function<void()>> failingStart;
  };

  std::shared_ptr<state> state_;
};

// Serves the requests of one in-memory connection until it closes, as the server
// serves a TCP connection; the bodies it reads into memory take their share of `bodies`.
boost::asio::awaitable<void> serveConnection(memoryStream stream, const router& routes, logging::logger& log,
                                             bodyBudget& bodies);

}  // namespace httpserver
