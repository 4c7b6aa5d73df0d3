#include "system/host.hpp"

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

// Runs with the signal's action already back at its default and the signal not blocked
// (SA_RESETHAND, SA_NODEFER): raising it again ends the process as the default action
// does. When that is dropped, as for PID 1, the exit stands in for it.
void endBySignal(int signal) {
  ::raise(signal);
  ::_exit(128 + signal);
}

void endOn(int signal, bool unlessIgnored) {
  struct sigaction action {};
  if (unlessIgnored && ::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) return;
  action = {};
  action.sa_handler = endBySignal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void endOnStopSignals() {
  endOn(SIGTERM, false);
  endOn(SIGINT, true);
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
