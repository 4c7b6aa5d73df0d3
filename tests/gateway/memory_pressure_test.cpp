// Running out of memory at any one allocation of a step leaves the state as it was or
// as the step makes it, never in between: the pairing hand-over, the session table.
//
// This binary replaces the global allocation functions so that a test can make one
// chosen allocation fail: the n-th one counted from when it arms the failure, on any
// thread but its own. Each test sweeps n over every allocation its step makes.
#include "app.hpp"
#include "pairing_registry.hpp"
#include "support/gateway_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "support/replaced_allocation.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>

namespace {

std::atomic<long> failingAt{0};  // the allocation that fails, counted from arming; 0: none
std::atomic<long> counted{0};
std::atomic<bool> failed{false};
thread_local bool uncounted = false;  // the test's own thread

// Threads left out of the count: those that allocated while `noting` was set.
constexpr int mostLeftOut = 8;
std::atomic<bool> noting{false};
std::atomic<std::thread::id> leftOut[mostLeftOut];

bool isLeftOut() {
  const std::thread::id self = std::this_thread::get_id();
  for (auto& id : leftOut) {
    std::thread::id seen = id.load();
    if (seen == self) return true;
    if (seen == std::thread::id() && noting.load(std::memory_order_relaxed) && id.compare_exchange_strong(seen, self)) {
      return true;
    }
  }
  return false;
}

bool failsNow() {
  if (uncounted || isLeftOut()) return false;
  const long at = failingAt.load(std::memory_order_relaxed);
  if (at == 0 || counted.fetch_add(1) + 1 != at) return false;
  failed = true;
  return true;
}

void* allocate(std::size_t size) { return failsNow() ? nullptr : std::malloc(size == 0 ? 1 : size); }

}  // namespace

void* testAllocation(std::size_t size) noexcept { return allocate(size); }
// Asio takes its handlers' and coroutine frames' memory from here.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  void* p = nullptr;
  if (failsNow() || ::posix_memalign(&p, std::max(alignment, sizeof(void*)), size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

namespace {

using namespace std::chrono_literals;

// The n-th allocation from now fails, on any thread but the caller's unless
// `onThisThread`. disarm() gives whether it was reached.
void failAllocation(long n, bool onThisThread = false) {
  uncounted = !onThisThread;
  failed = false;
  counted = 0;
  failingAt = n;
}
bool disarm() {
  failingAt = 0;
  return failed;
}

// Runs `scenario(n)` for n = 1, 2, ... each in a child process, until a scenario's
// failure is no longer reached (it reports 2): every allocation of its step has failed
// once. A child that ends by a signal, or reports 1, fails the test.
void sweep(const std::function<int(long n)>& scenario) {
  for (long n = 1;; ++n) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(scenario(n));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << "allocation " << n << " failing: the process ended by signal " << WTERMSIG(status);
      return;
    }
    const int verdict = WEXITSTATUS(status);
    if (verdict == 2) {
      EXPECT_GT(n, 1) << "no allocation was made at all";
      return;
    }
    if (verdict != 0) {
      ADD_FAILURE() << "allocation " << n << " failing: exit status " << verdict;
      return;
    }
  }
}

std::string registration(std::string_view qr) {
  return R"({"qr_uuid":")" + std::string(qr) +
         R"(","installation_uuid":"inst-a","app_version":"2.4.1","os_version":"14"})";
}
std::string scanOf(std::string_view qr) {
  return R"({"qr_uuid":")" + std::string(qr) +
         R"(","config":"vpn://x","service_info":{"a":1},"supported_protocols":["zrp"],)"
         R"("auth_data":{"api_key":"k"},"installation_uuid":"inst-b","app_version":"1","os_version":"17"})";
}
std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// A fire whose wake-up cannot be queued throws and leaves the signal as it was, its
// waiter still waiting; the next fire wakes it.
TEST(MemoryPressure, AFireThatFailsLeavesTheSignalUnfired) {
  boost::asio::io_context context(1);
  async::completionSignal signal;
  auto done = boost::asio::co_spawn(context, signal.waitFor(1h), boost::asio::use_future);
  ASSERT_GT(context.poll(), 0u);  // waiting
  failAllocation(1, /*onThisThread=*/true);
  EXPECT_THROW(signal.fire(), std::bad_alloc);
  EXPECT_TRUE(disarm());
  EXPECT_FALSE(signal.fired());
  context.poll();
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  signal.fire();
  context.run_for(5s);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

// A scan whose handling runs out of memory at any one allocation either completes the
// waiting registration, or fails and leaves the session as it was, for a scan sent
// again to complete: either way the registration answers at once with what was sent
// (or 500, when its own reply is what ran out of memory).
// (Before the hand-over, a failure would have left the session completed without its
// waiter woken: every later scan 409, the registration its full wait and then 408.)
// With one I/O thread the registration's own connection counts too: a failure after
// the hand-over may fall on its reply, which still goes out (or is a 500).
int pairingHandOver(long n, unsigned threads) {
  uncounted = true;
  testing_support::logCapture capture;
  gateway::settings s;
  s.threads = threads;  // with 2, connections go to them in turn: the registration's, then the scan's
  s.pairing = {60s, 60s};
  auto app = testing_support::startGateway(s, capture.log());
  if (!app) return 1;
  const std::uint16_t port = app->localEndpoint().port();
  // With 2 threads, what runs the registration (and the listener, on the same thread)
  // is left out: its failures after the hand-over are its own.
  noting = threads > 1;
  testing_support::rawClient waiting(port);
  waiting.send(post("/api/v1/generate_qr", registration("q")));
  for (int i = 0; i < 1000; ++i) {
    const gateway::tableLock hold(app->mu());
    if (app->sessions().filed(hold, "q")) break;
  }
  std::this_thread::sleep_for(20ms);
  noting = false;

  std::optional<testing_support::response> first;
  {
    // The failure is armed once the scan's connection is served and its handler
    // waits for the body's last byte: from the body's reading on.
    testing_support::rawClient scanner(port);
    const std::string scan = post("/api/v1/scan_qr", scanOf("q"));
    scanner.send(std::string_view(scan).substr(0, scan.size() - 1));
    std::this_thread::sleep_for(20ms);
    failAllocation(n);
    scanner.send(std::string_view(scan).substr(scan.size() - 1));
    first = scanner.readResponse(false, 5s);
    // The failure may have come after the reply, while the connection was read again.
    std::this_thread::sleep_for(5ms);
  }
  if (!disarm()) return 2;

  if (!first || first->status != 200) {
    // Sent again: it completes the session, or finds it gone when the first scan
    // handed over before its own reply failed.
    testing_support::rawClient again(port);
    again.send(post("/api/v1/scan_qr", scanOf("q")));
    const auto retried = again.readResponse(false, 5s);
    if (!retried || (retried->status != 200 && retried->status != 404)) {
      std::fprintf(stderr, "first scan %d, the scan sent again %d\n", first ? first->status : 0,
                   retried ? retried->status : 0);
      return 1;
    }
  }
  // The failure may also fall on the registration's own reply, after the hand-over.
  const auto handedOver = waiting.readResponse(false, 5s);
  const bool whole = handedOver &&
                     (handedOver->status == 500 ||
                      (handedOver->status == 200 && handedOver->body == R"({"config":"vpn://x","service_info":{"a":1},)"
                                                                        R"("supported_protocols":["zrp"]})"
                                                                        "\n"));
  if (!whole) {
    std::fprintf(stderr, "first scan %d; registration: %s\n", first ? first->status : 0,
                 handedOver ? handedOver->raw.c_str() : "no reply");
  }
  app->stop();
  return whole ? 0 : 1;
}

TEST(MemoryPressure, APairingIsHandedOverWholeOrNotAtAll) {
  sweep([](long n) { return pairingHandOver(n, 2); });
}

// (Before, the registration's reply head, given back for the wait, took new memory
// after the hand-over: failing there closed the connection with no reply at all.)
TEST(MemoryPressure, AWaitingRegistrationIsAnsweredWhateverFailsAfterTheHandOver) {
  sweep([](long n) { return pairingHandOver(n, 1); });
}

// Filing a session that runs out of memory leaves the table as it was: every session
// still filed can be removed, and a sweep past every expiry leaves nothing (a session
// filed but out of the expiry order, or one whose place in it is stale, would stay).
TEST(MemoryPressure, AFilingThatFailsLeavesTheTableWhole) {
  sweep([](long n) {
    std::mutex mu;
    const gateway::instant start{};
    gateway::sessionRegistry registry([&] { return start; });
    const gateway::tableLock hold(mu);
    const auto file = [&](std::string qr, std::chrono::seconds expiresIn) {
      auto session = std::make_shared<gateway::pairingSession>();
      session->QRUUID = std::move(qr);
      session->ExpiresAt = start + expiresIn;
      registry.file(hold, std::move(session));
    };
    // Four sessions fill the expiry order's storage: the fifth makes it grow.
    for (int i = 0; i < 4; ++i) file("q" + std::to_string(i), std::chrono::seconds(10 * (i + 1)));
    failAllocation(n, /*onThisThread=*/true);
    try {
      file("q4", 5s);
    } catch (const std::bad_alloc&) {
    }
    if (!disarm()) return 2;
    for (int i = 4; i >= 0; --i) {
      if (const auto s = registry.filed(hold, "q" + std::to_string(i)); s && i % 2 == 0) registry.removeIfSame(hold, s);
    }
    registry.cleanupExpiredSessions(hold, start + 1h);
    return registry.size(hold) == 0 ? 0 : 1;
  });
}

}  // namespace
