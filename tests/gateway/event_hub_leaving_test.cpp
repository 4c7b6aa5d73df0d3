// The inspector's event hub on a server of its own: a reader that leaves gives its
// place back at once, not at the next keep-alive.
#include "event_stream.hpp"
#include "http/server.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(EventHub, AReaderThatLeavesIsGoneBeforeTheKeepAlive) {
  gateway::eventHub hub;
  httpserver::router routes;
  routes.handle("/events", [&hub](httpserver::replyWriter& w, httpserver::request& r) {
    return hub.serve(w, r, [] { return gateway::eventHub::eventText("ready", "{}"); });
  });
  testing_support::logCapture capture;
  httpserver::server s(routes, capture.log(), 1);
  ASSERT_FALSE(s.listen({boost::asio::ip::address_v4::loopback(), 0}));
  s.start();
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    {
      testing_support::rawClient reader(s.localEndpoint().port());
      reader.send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_FALSE(reader.quietFor(2s));  // the head and the greeting
      EXPECT_TRUE(hub.active());
      if (reset) {
        const linger abort{1, 0};
        ::setsockopt(reader.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    // Half the keep-alive's period (10 s) at most, where it would take all of it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (hub.active() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(hub.active());
  }
}

}  // namespace
