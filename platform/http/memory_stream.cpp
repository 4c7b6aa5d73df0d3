#include "http/memory_stream.hpp"

#include "http/connection.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>

#include <cstring>

namespace httpserver {

namespace asio = boost::asio;
using boost::system::error_code;

memoryStream::memoryStream(executor_type executor) : state_(std::make_shared<state>(executor)) {}

void memoryStream::send(std::string_view bytes) {
  if (bytes.empty()) return;
  state_->pieces.emplace_back(bytes);
  state_->completeRead();
}

void memoryStream::finish() {
  state_->finished = true;
  state_->completeRead();
}

const std::string& memoryStream::written() const noexcept { return state_->written; }

bool memoryStream::shutDown() const noexcept { return state_->sendingShutDown || state_->closed; }

void memoryStream::limitImmediateWrites(std::size_t bytes) noexcept { state_->immediateWriteLimit = bytes; }

void memoryStream::failNextReadStart(std::function<void()> before) { state_->failingStart = std::move(before); }

memoryStream::executor_type memoryStream::get_executor() const noexcept { return state_->executor; }

void memoryStream::shutdown(asio::socket_base::shutdown_type what, error_code& ec) {
  if (what != asio::socket_base::shutdown_receive) state_->sendingShutDown = true;
  ec = {};
}

void memoryStream::close(error_code& ec) {
  state_->closed = true;
  state_->cancelRead();
  ec = {};
}

void memoryStream::cancel(error_code& ec) {
  state_->cancelRead();
  ec = {};
}

void memoryStream::state::startRead(readHandler completion, asio::mutable_buffer into) {
  if (pendingRead) {
    asio::post(executor, asio::append(std::move(completion), error_code(asio::error::in_progress), std::size_t{0}));
    return;
  }
  // (Not by assignment: any_completion_handler's move assignment wraps the handler in
  // another one rather than taking it over.)
  pendingRead.swap(completion);
  pendingBuffer = into;
  if (auto slot = asio::get_associated_cancellation_slot(pendingRead); slot.is_connected()) {
    slot.assign([this](asio::cancellation_type) { cancelRead(); });
  }
  completeRead();
}

// Completes the waiting read when there is something to give it: a piece (or what is
// left of one), the end of the stream, or the stream's closing.
void memoryStream::state::completeRead() {
  if (!pendingRead) return;
  error_code ec;
  std::size_t n = 0;
  if (closed) {
    ec = asio::error::operation_aborted;
  } else if (!pieces.empty()) {
    const std::string& piece = pieces.front();
    n = std::min(pendingBuffer.size(), piece.size() - pieceOffset);
    std::memcpy(pendingBuffer.data(), piece.data() + pieceOffset, n);
    pieceOffset += n;
    if (pieceOffset == piece.size()) {
      pieces.pop_front();
      pieceOffset = 0;
    }
  } else if (finished) {
    ec = asio::error::eof;
  } else if (pendingBuffer.size() > 0) {
    return;
  }
  if (auto slot = asio::get_associated_cancellation_slot(pendingRead); slot.is_connected()) slot.clear();
  asio::post(executor, asio::append(std::move(pendingRead), ec, n));
  pendingRead = nullptr;
}

void memoryStream::state::cancelRead() {
  if (!pendingRead) return;
  if (auto slot = asio::get_associated_cancellation_slot(pendingRead); slot.is_connected()) slot.clear();
  asio::post(executor, asio::append(std::move(pendingRead), error_code(asio::error::operation_aborted), std::size_t{0}));
  pendingRead = nullptr;
}

asio::awaitable<void> serveConnection(memoryStream stream, const router& routes, logging::logger& log,
                                      bodyBudget& bodies) {
  return detail::serve(std::move(stream), routes, log, bodies);
}

}  // namespace httpserver
