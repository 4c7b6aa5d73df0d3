// clock_advance: N QR registrations waiting (10,000 by default), then one advance of
// the gateway's clock past their wait limit; how long until the last of them has read
// its 408, and how many threads the server ran before the registrations, while they
// waited and after.
//
// The gateway runs in-process in a child (so that each side has the whole open-file
// limit for its own end of the N connections) and is steered over a socket pair: "c"
// asks for the count of waiting registrations and of the child's threads, "a" advances
// the clock by two minutes and gives how long the call took, "q" ends it. With
// --inspector the gateway runs with its inspector on, every exchange journaled, and the
// advance is a POST /api/clock/advance to it, timed from the request's first byte to
// the reply's last. Everything talks over loopback, and every wait is bounded.
//
// Usage: clock_advance [--n N] [--threads T] [--rounds R] [--inspector]
#include "app.hpp"
#include "support/reply.hpp"

#include "http/server.hpp"
#include "log/logger.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "clock_advance: %s\n", what.c_str());
  std::exit(2);
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

void raiseFileLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// Fixed-size messages over the socket pair: a command byte, then two numbers back.
struct answer {
  std::int64_t a = 0;
  std::int64_t b = 0;
};

void sendAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) die("control socket write failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}
void readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) die("control socket read failed");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The child: the gateway, steered over `control` until "q".
[[noreturn]] void serve(int control, unsigned threads, bool inspector) {
  raiseFileLimit();
  httpserver::raiseOpenFileLimit();
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::logger log(devNull);
  gateway::settings s = gateway::programSettings();
  s.address = {boost::asio::ip::address_v4::loopback(), 0};
  s.threads = threads;
  if (inspector) s.inspect = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0);
  const std::int64_t threadsAtStart = static_cast<std::int64_t>(threadCount());
  {
    gateway::app app(s, log);
    std::string failure;
    if (app.listen(failure)) die(failure);
    app.start();
    const answer ready{app.localEndpoint().port(), threadsAtStart};
    sendAll(control, &ready, sizeof ready);
    const answer inspectorPort{inspector ? app.inspector()->localEndpoint().port() : 0, 0};
    sendAll(control, &inspectorPort, sizeof inspectorPort);
    for (;;) {
      char command = 0;
      readAll(control, &command, 1);
      answer out;
      if (command == 'c') {
        const gateway::tableLock hold(app.mu());
        out = {static_cast<std::int64_t>(app.sessions().size(hold)), static_cast<std::int64_t>(threadCount())};
      } else if (command == 'a') {
        const std::int64_t start = nowNs();
        out.a = app.advanceClock(gateway::longPollWaitLimit) ? 1 : 0;
        out.b = nowNs() - start;
      } else {
        break;
      }
      sendAll(control, &out, sizeof out);
    }
    app.stop();
  }
  std::_Exit(0);
}

struct waiter {
  int fd = -1;
  std::string in;
  bool done = false;
};

std::string registration(std::size_t i) {
  const std::string body = R"({"qr_uuid":"adv-)" + std::to_string(i) +
                           R"(","installation_uuid":"bench","app_version":"1.0","os_version":"1"})";
  return "POST /api/v1/generate_qr HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// POST /api/clock/advance of two minutes to the inspector on `port`; false unless it
// answers 200.
bool advanceThroughInspector(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) die("inspector connect failed");
  const std::string body = R"({"seconds":120})";
  const std::string request = "POST /api/clock/advance HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  sendAll(fd, request.data(), request.size());
  std::string in;
  testing_support::response reply;
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (testing_support::readReply(in, false, reply).shape == testing_support::replyShape::partial) {
    char buf[4096];
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    in.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return testing_support::readReply(in, false, reply).shape == testing_support::replyShape::whole && reply.status == 200;
}

// One round: N registrations filed and waiting, one advance, every 408 read.
void round(int control, std::uint16_t port, std::uint16_t inspectorPort, std::size_t n, int number) {
  answer idle;
  sendAll(control, "c", 1);
  readAll(control, &idle, sizeof idle);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<waiter> waiters(n);
  std::vector<waiter*> byFd;
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      die(std::string("connect: ") + std::strerror(errno));
    }
    const std::string request = registration(i);
    sendAll(fd, request.data(), request.size());
    waiters[i].fd = fd;
    if (byFd.size() <= static_cast<std::size_t>(fd)) byFd.resize(static_cast<std::size_t>(fd) + 1);
    byFd[static_cast<std::size_t>(fd)] = &waiters[i];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  answer filed;
  const std::int64_t fileDeadline = nowNs() + std::chrono::nanoseconds(60s).count();
  do {
    std::this_thread::sleep_for(10ms);
    sendAll(control, "c", 1);
    readAll(control, &filed, sizeof filed);
  } while (static_cast<std::size_t>(filed.a) < n && nowNs() < fileDeadline);
  if (static_cast<std::size_t>(filed.a) != n) die("only " + std::to_string(filed.a) + " registrations filed");

  // Nothing answers before the advance.
  epoll_event events[1024];
  if (::epoll_wait(epoll, events, 1024, 200) != 0) die("a reply came before the advance");

  const std::int64_t start = nowNs();
  answer advanced;
  if (inspectorPort != 0) {
    advanced.a = advanceThroughInspector(inspectorPort) ? 1 : 0;
    advanced.b = nowNs() - start;
  } else {
    sendAll(control, "a", 1);
    readAll(control, &advanced, sizeof advanced);
  }
  if (advanced.a != 1) die("the advance was refused");
  std::size_t answered = 0, timedOut = 0;
  std::int64_t last = start;
  const std::int64_t deadline = start + std::chrono::nanoseconds(30s).count();
  while (answered < n && nowNs() < deadline) {
    const int got = ::epoll_wait(epoll, events, 1024, 100);
    for (int e = 0; e < got; ++e) {
      waiter& w = *byFd[static_cast<std::size_t>(events[e].data.fd)];
      char buf[4096];
      const ssize_t r = ::read(w.fd, buf, sizeof buf);
      if (r > 0) w.in.append(buf, static_cast<std::size_t>(r));
      if (w.done) continue;
      testing_support::response reply;
      const auto shape = testing_support::readReply(w.in, false, reply).shape;
      if (shape == testing_support::replyShape::whole || r <= 0) {
        w.done = true;
        ++answered;
        timedOut += shape == testing_support::replyShape::whole && reply.status == 408 ? 1 : 0;
        last = nowNs();
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, w.fd, nullptr);
      }
    }
  }
  answer after;
  sendAll(control, "c", 1);
  readAll(control, &after, sizeof after);
  std::printf(
      "round %d: server threads %lld idle, %lld with %zu waiting, %lld after; the advance call took %.1f ms; "
      "%zu of %zu answered 408, the last %.1f ms after the advance began; %lld still filed\n",
      number, static_cast<long long>(idle.b), static_cast<long long>(filed.b), n, static_cast<long long>(after.b), static_cast<double>(advanced.b) / 1e6, timedOut, n,
      static_cast<double>(last - start) / 1e6, static_cast<long long>(after.a));
  for (const waiter& w : waiters) ::close(w.fd);
  ::close(epoll);
  if (timedOut != n) die("not every registration was answered 408 in time");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 10'000;
  unsigned threads = 4;
  int rounds = 3;
  bool inspector = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--inspector") {
      inspector = true;
      continue;
    }
    if (i + 1 >= argc) die("missing value after " + std::string(a));
    const std::string v = argv[++i];
    if (a == "--n") n = std::stoul(v);
    else if (a == "--threads") threads = static_cast<unsigned>(std::stoul(v));
    else if (a == "--rounds") rounds = std::stoi(v);
    else die("unknown argument " + std::string(a));
  }
  raiseFileLimit();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair");
  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) {
    ::close(pair[0]);
    serve(pair[1], threads, inspector);
  }
  ::close(pair[1]);
  answer ready;
  readAll(pair[0], &ready, sizeof ready);
  answer inspectorPort;
  readAll(pair[0], &inspectorPort, sizeof inspectorPort);
  std::printf("gateway on 127.0.0.1:%lld with %u I/O threads%s; %lld threads before it started; %u cores\n",
              static_cast<long long>(ready.a), threads,
              inspector ? (", advanced through its inspector on 127.0.0.1:" + std::to_string(inspectorPort.a)).c_str() : "",
              static_cast<long long>(ready.b), std::thread::hardware_concurrency());
  for (int r = 1; r <= rounds; ++r) {
    round(pair[0], static_cast<std::uint16_t>(ready.a), static_cast<std::uint16_t>(inspectorPort.a), n, r);
  }
  sendAll(pair[0], "q", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
