#include "eviction_notice.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <utility>

namespace gateway {

evictionNotice::evictionNotice(boost::asio::any_io_executor executor, std::chrono::nanoseconds interval,
                               writer write)
    : executor_(std::move(executor)), interval_(interval), write_(std::move(write)) {}

void evictionNotice::add(std::size_t evicted) noexcept {
  if (evicted == 0) return;
  std::size_t tell = 0;
  {
    const std::lock_guard hold(mu_);
    untold_ += evicted;
    if (armed_) return;
    const clock::time_point now = clock::now();
    if (now >= nextLine_) {
      tell = std::exchange(untold_, 0);
      nextLine_ = now + interval_;
    } else {
      try {
        arm(nextLine_);
        armed_ = true;
      } catch (...) {
        // out of memory: the next eviction tries again
      }
    }
  }
  if (tell > 0) {
    try {
      write_(tell);
    } catch (...) {
      // a line that cannot be made is lost, like any log line
    }
  }
}

// A timer of its own each time: it is started by whichever thread finds the line not
// yet due, and ends on an I/O thread, never touched by two at once.
void evictionNotice::arm(clock::time_point at) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, at);
  timer->async_wait([this, timer](const boost::system::error_code& ec) {
    if (!ec) due();
  });
}

void evictionNotice::due() noexcept {
  std::size_t tell = 0;
  {
    const std::lock_guard hold(mu_);
    armed_ = false;
    tell = std::exchange(untold_, 0);
    if (tell > 0) nextLine_ = clock::now() + interval_;
  }
  if (tell > 0) {
    try {
      write_(tell);
    } catch (...) {
    }
  }
}

}  // namespace gateway
