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

void eventHub::wake(const std::shared_ptr<subscriber>& s) {
  if (s->timer == nullptr || s->woken) return;
  s->woken = true;
  asio::post(s->timer->get_executor(), [s] {
    const std::lock_guard<std::mutex> hold(s->mu);
    s->woken = false;
    // A wake-up that comes late, once the coroutine is writing again, is dropped: there
    // the timer bounds the write.
    if (s->timer != nullptr && s->idle) s->timer->cancel();
  });
}

void eventHub::publish(std::string_view event, std::string_view data) {
  if (!active()) return;
  const std::string text = eventText(event, data);
  const std::lock_guard<std::mutex> hold(mu_);
  for (const auto& s : subscribers_) {
    const std::lock_guard<std::mutex> subscriberHold(s->mu);
    if (s->overflowed) {
      ++s->dropped;
      continue;
    }
    if (s->queued.size() + text.size() > queueBytes) {
      s->overflowed = true;
      s->dropped = s->queuedEvents + 1;
      std::string().swap(s->queued);
      s->queuedEvents = 0;
      if (s->idle) wake(s);
      continue;
    }
    s->queued.append(text);
    ++s->queuedEvents;
    if (s->idle) wake(s);
  }
}

// A subscriber's place in the hub, for as long as its coroutine's frame lives; it also
// keeps the hub's count of subscribers, which publishers read without the lock.
class eventHub::subscription {
 public:
  subscription(eventHub& hub, asio::steady_timer& timer) : hub_(hub), s_(std::make_shared<subscriber>()) {
    s_->timer = &timer;
    const std::lock_guard<std::mutex> hold(hub_.mu_);
    if (hub_.subscribers_.size() >= maxSubscribers) return;
    hub_.subscribers_.push_back(s_);
    hub_.count_.store(hub_.subscribers_.size(), std::memory_order_release);
    admitted_ = true;
  }
  ~subscription() {
    const std::lock_guard<std::mutex> hold(hub_.mu_);
    if (admitted_) {
      std::erase(hub_.subscribers_, s_);
      hub_.count_.store(hub_.subscribers_.size(), std::memory_order_release);
    }
    const std::lock_guard<std::mutex> subscriberHold(s_->mu);
    s_->timer = nullptr;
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
    {
      const std::lock_guard<std::mutex> hold(s.mu);
      overflowed = s.overflowed;
      dropped = s.dropped;
      batch.swap(s.queued);
      s.queuedEvents = 0;
      s.idle = batch.empty() && !overflowed;
    }
    if (overflowed) {
      co_await send(r, timer, eventText("overflow", "{\"dropped\":" + std::to_string(dropped) + "}"));
      co_return;
    }
    if (!batch.empty()) continue;
    // Until the next event, the keep-alive, or the reader's leaving.
    timer.expires_after(keepAlive_);
    const auto ec = co_await r.waitUnlessPeerLeaves(timer);
    {
      const std::lock_guard<std::mutex> hold(s.mu);
      s.idle = false;
    }
    if (!r.peerConnected()) co_return;
    if (!ec) batch = ": keep-alive\n\n";
  }
}

}  // namespace gateway
