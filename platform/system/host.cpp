#include "system/host.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/random.h>
#elif defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <system_error>
#include <thread>

namespace hostsystem {

namespace portable {

void fillRandom(std::span<unsigned char> out) {
  // getentropy serves at most 256 bytes a call.
  constexpr std::size_t mostPerCall = 256;
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), mostPerCall);
    if (::getentropy(out.data(), n) != 0) {
      throw std::system_error(errno, std::generic_category(), "getentropy");
    }
    out = out.subspan(n);
  }
}

unsigned usableCores() { return std::max(1u, std::thread::hardware_concurrency()); }

int longestListenBacklog() { return SOMAXCONN; }

}  // namespace portable

namespace {

// The stop signal's handler hands it to the watcher thread through this pipe, since
// nearly nothing may be done inside a handler.
int stopPipe[2] = {-1, -1};
std::atomic<int> stopSignal{0};  // the first stop signal taken
static_assert(std::atomic<int>::is_always_lock_free);

// Ends the process as the signal's default action does; where that is dropped, as for
// PID 1, the exit stands in for it. Safe in a signal handler.
[[noreturn]] void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void onStopSignal(int signal) {
  int none = 0;
  if (!stopSignal.compare_exchange_strong(none, signal)) endBySignal(signal);  // the second one
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &number, 1);
  errno = saved;
}

void takeStopSignal(int signal, bool unlessIgnored, void (*handler)(int)) {
  struct sigaction action {};
  if (unlessIgnored && ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  action = {};
  action.sa_handler = handler;
  // SA_NODEFER: a second signal reaches its handler while the first is in it.
  action.sa_flags = SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void endAtOnce(int signal) { endBySignal(signal); }

void watchStopSignals(const std::function<void()>& beforeEnd) {
  unsigned char number = 0;
  while (::read(stopPipe[0], &number, 1) != 1) {
    if (errno == EINTR) continue;
    // Nothing reaches this thread any more: the signals end the process where it stands.
    takeStopSignal(SIGTERM, false, endAtOnce);
    takeStopSignal(SIGINT, true, endAtOnce);
    return;
  }
  try {
    if (beforeEnd) beforeEnd();
  } catch (...) {
    // the process ends all the same
  }
  endBySignal(stopSignal.load());
}

}  // namespace

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void endOnStopSignals(std::function<void()> beforeEnd) {
  void (*handler)(int) = endAtOnce;
  if (::pipe2(stopPipe, O_CLOEXEC) == 0) {
    ::fcntl(stopPipe[1], F_SETFL, O_NONBLOCK);
    try {
      std::thread([f = std::move(beforeEnd)] { watchStopSignals(f); }).detach();
      handler = onStopSignal;
    } catch (const std::system_error&) {
      // no thread to watch: the signals end the process where it stands
    }
  }
  takeStopSignal(SIGTERM, false, handler);
  takeStopSignal(SIGINT, true, handler);
}

#if defined(__linux__)

void fillRandom(std::span<unsigned char> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return portable::usableCores();
}

// SOMAXCONN is only the smallest limit the kernel may have: the one in force is a sysctl.
int longestListenBacklog() {
  int backlog = portable::longestListenBacklog();
  std::ifstream in("/proc/sys/net/core/somaxconn");
  if (int fromSystem = 0; in >> fromSystem && fromSystem > backlog) backlog = fromSystem;
  return backlog;
}

#else

void fillRandom(std::span<unsigned char> out) { portable::fillRandom(out); }
unsigned usableCores() { return portable::usableCores(); }
int longestListenBacklog() { return portable::longestListenBacklog(); }

#endif

}  // namespace hostsystem
