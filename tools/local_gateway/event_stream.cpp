#include "event_stream.hpp"

#include "inspector_json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace gateway {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::string eventHub::eventText(std::string_view event, std::string_view data) {
  std::string text;
  text.reserve(event.size() + data.size() + 16);
  text.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
  return text;
}

void eventHub::wakeOn(const asio::any_io_executor& executor) {
  const std::lock_guard<std::mutex> hold(mu_);
  std::erase(wakesQueued_, executor);
  for (const auto& s : subscribers_) {
    if (!s->woken || s->timer == nullptr || s->timer->get_executor() != executor) continue;
    s->woken = false;
    // A wake-up that comes late, once the coroutine is writing again, is dropped: there
    // the timer bounds the write.
    if (s->idle) s->timer->cancel();
  }
}

void eventHub::trim() {
  std::uint64_t needed = nextSeq_;
  for (const auto& s : subscribers_) {
    if (!s->overflowed) needed = std::min(needed, s->cursor);
  }
  while (!log_.empty() && log_.front().seq < needed) log_.pop_front();
}

void eventHub::publish(std::string_view event, std::string_view data) {
  if (active()) publishText(eventText(event, data));
}

void eventHub::publishText(std::string eventText) {
  if (!active()) return;
  // Made before the lock is taken; each subscriber takes a reference, not a copy.
  auto text = std::make_shared<const std::string>(std::move(eventText));
  const std::size_t size = text->size();
  std::vector<asio::any_io_executor> toWake;
  {
    const std::lock_guard<std::mutex> hold(mu_);
    if (subscribers_.empty()) return;
    log_.push_back({nextSeq_++, std::move(text)});
    for (const auto& s : subscribers_) {
      if (s->overflowed) {
        ++s->dropped;
        continue;
      }
      if (s->pendingBytes + size > queueBytes) {
        // It takes nothing more: what was waiting for it is dropped with this one.
        s->overflowed = true;
        s->dropped = s->pendingEvents + 1;
        s->pendingBytes = s->pendingEvents = 0;
        s->cursor = nextSeq_;
      } else {
        s->pendingBytes += size;
        ++s->pendingEvents;
      }
      if (!s->idle || s->woken || s->timer == nullptr) continue;
      s->woken = true;
      const auto executor = s->timer->get_executor();
      if (std::find(wakesQueued_.begin(), wakesQueued_.end(), executor) != wakesQueued_.end()) continue;
      wakesQueued_.push_back(executor);
      toWake.push_back(executor);
    }
    trim();
  }
  for (const auto& executor : toWake) asio::post(executor, [this, executor] { wakeOn(executor); });
}

// A subscriber's place in the hub, for as long as its coroutine's frame lives; it also
// keeps the hub's count of subscribers, which publishers read without the lock.
class eventHub::subscription {
 public:
  subscription(eventHub& hub, asio::steady_timer& timer) : hub_(hub), s_(std::make_shared<subscriber>()) {
    s_->timer = &timer;
    const std::lock_guard<std::mutex> hold(hub_.mu_);
    s_->cursor = hub_.nextSeq_;
    if (hub_.subscribers_.size() >= maxSubscribers) return;
    hub_.subscribers_.push_back(s_);
    hub_.count_.store(hub_.subscribers_.size(), std::memory_order_release);
    admitted_ = true;
  }
  ~subscription() {
    const std::lock_guard<std::mutex> hold(hub_.mu_);
    s_->timer = nullptr;
    if (admitted_) {
      std::erase(hub_.subscribers_, s_);
      hub_.count_.store(hub_.subscribers_.size(), std::memory_order_release);
      hub_.trim();
    }
  }
  subscription(const subscription&) = delete;
  subscription& operator=(const subscription&) = delete;

  bool admitted() const noexcept { return admitted_; }
  subscriber& state() noexcept { return *s_; }

 private:
  eventHub& hub_;
  std::shared_ptr<subscriber> s_;
  bool admitted_ = false;
};

asio::awaitable<bool> eventHub::send(request& r, asio::steady_timer& timer, std::string_view piece) {
  timer.expires_after(stallLimit_);
  const auto sent = co_await (r.streamPiece(piece) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return sent.index() == 0 && std::get<0>(sent);
}

asio::awaitable<void> eventHub::serve(replyWriter& w, request& r, std::function<std::string()> greeting) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  subscription place(*this, timer);
  if (!place.admitted()) {
    writeInspectorError(w, 503, "too many event subscribers (at most " + std::to_string(maxSubscribers) + ")");
    co_return;
  }
  subscriber& s = place.state();
  std::vector<std::shared_ptr<const std::string>> pieces;
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-store");
  w.writeStatus(200);
  if (!co_await r.startStream(w)) co_return;
  std::string batch = greeting();

  for (;;) {
    if (!batch.empty() && !co_await send(r, timer, batch)) co_return;  // gone, or not reading
    batch.clear();
    bool overflowed = false;
    std::size_t dropped = 0;
    pieces.clear();
    {
      const std::lock_guard<std::mutex> hold(mu_);
      overflowed = s.overflowed;
      dropped = s.dropped;
      if (!overflowed && !log_.empty() && s.cursor < nextSeq_) {
        for (auto it = log_.begin() + static_cast<std::ptrdiff_t>(s.cursor - log_.front().seq); it != log_.end(); ++it) {
          pieces.push_back(it->text);
        }
      }
      s.cursor = nextSeq_;
      s.pendingBytes = s.pendingEvents = 0;
      s.idle = pieces.empty() && !overflowed;
      trim();
    }
    // The bytes are put together here, on the stream's own thread, outside the lock.
    for (const auto& piece : pieces) batch += *piece;
    if (overflowed) {
      co_await send(r, timer, eventText("overflow", "{\"dropped\":" + std::to_string(dropped) + "}"));
      co_return;
    }
    if (!batch.empty()) continue;
    // Until the next event, the keep-alive, or the reader's leaving.
    timer.expires_after(keepAlive_);
    const auto ec = co_await r.waitUnlessPeerLeaves(timer);
    {
      const std::lock_guard<std::mutex> hold(mu_);
      s.idle = false;
    }
    if (!r.peerConnected()) co_return;
    if (!ec) batch = ": keep-alive\n\n";
  }
}

}  // namespace gateway
