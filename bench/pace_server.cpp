// A server of the HTTP layer alone whose observer paces each exchange as its target
// asks, for bench/pace.sh: GET /bytes?n=N answers N bytes, and a query's rate=R has the
// reply go out at R bytes per second (body=R, the request's body read at R). Listens on
// a free loopback port, which it prints on standard output, until standard input ends.
//   pace_server [threads]
#include "http/server.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The number after `key=` in a target's query, 0 when there is none.
std::uint64_t queryNumber(std::string_view target, std::string_view key) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return 0;
  for (std::string_view rest = target.substr(query + 1); !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      std::uint64_t value = 0;
      std::from_chars(pair.data() + key.size() + 1, pair.data() + pair.size(), value);
      return value;
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return 0;
}

class pacer final : public httpserver::exchangeObserver {
 public:
  std::uint64_t opened(const httpserver::exchangeView& x, httpserver::intervention& act) noexcept override {
    act.replyRate = queryNumber(x.target, "rate");
    act.bodyRate = queryNumber(x.target, "body");
    return 0;
  }
  void changed(std::uint64_t, const httpserver::exchangeView&) noexcept override {}
  void closed(std::uint64_t, const httpserver::exchangeView&) noexcept override {}
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  logging::logger log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  httpserver::router routes;
  routes.handle("/bytes", [](httpserver::replyWriter& w, httpserver::request& r) -> boost::asio::awaitable<void> {
    co_await r.discardBody();
    w.setHeader("Content-Type", "application/octet-stream");
    w.write(std::string(queryNumber(r.target(), "n"), 'b'));
  });
  pacer observer;
  httpserver::server s(routes, log, threads);
  s.observe(&observer);
  if (s.listen({boost::asio::ip::address_v4::loopback(), 0})) return 1;
  s.start();
  std::printf("%u\n", s.localEndpoint().port());
  std::fflush(stdout);
  char sink[256];
  while (::read(0, sink, sizeof sink) > 0) {
  }
  s.shutdown();
  return 0;
}
