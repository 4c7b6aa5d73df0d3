#include "event_stream.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace gateway {

namespace asio = boost::asio;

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
    // A wake-up that comes late, once the coroutine is writing again, is dropped unless
    // it tells of an overflow: only that may cut a write short.
    if (s->timer != nullptr && (s->idle || s->overflowed)) s->timer->cancel();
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
      wake(s);
      continue;
    }
    s->queued.append(text);
    ++s->queuedEvents;
    if (s->idle) wake(s);
  }
}

}  // namespace gateway
