// pairing_load: QR pairing under load against a running gateway, over loopback only.
//
// Opens N registrations that wait (POST /api/v1/generate_qr, each on a connection of
// its own, spread over several loopback source addresses so that N can pass the
// ephemeral port range of one address), reads the server's resident memory before and
// after, then completes them all with scans (POST /api/v1/scan_qr) over a few
// keep-alive connections. Reports the memory per waiting long-poll, the scan-to-wake
// latency (from writing a scan to reading that registration's 200), scans per second,
// every reply lost, swapped (another registration's config) or not 200, and the time
// to register a batch with few and with N sessions filed.
//
// A registration counts as filed when the server has written its "pairing REGISTERED"
// line, which it does right after filing; the tool follows the server's log for that
// (its standard error when that is a file, or --log).
//
// Usage: pairing_load --pid PID [--port 8080] [--n N] [--batch 1000] [--rounds 7]
//                     [--scanners 4] [--window 1] [--sources K] [--log PATH] [--hold S]
// N defaults to what the open-file limits of both processes allow.
#include "server_watch.hpp"
#include "support/reply.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pairing_load: %s\n", what.c_str());
  std::exit(2);
}

struct options {
  int pid = 0;
  std::uint16_t port = 8080;
  std::size_t n = 0;  // 0: from the open-file limits
  std::size_t batch = 1000;
  int rounds = 7;
  int scanners = 4;
  int window = 1;
  int sources = 0;  // 0: enough for N, at least 4
  int hold = 0;     // seconds to keep the N waiting after measuring, for a profiler
  std::string log;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--pid") o.pid = std::stoi(value());
    else if (a == "--port") o.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--n") o.n = std::stoul(value());
    else if (a == "--batch") o.batch = std::stoul(value());
    else if (a == "--rounds") o.rounds = std::stoi(value());
    else if (a == "--scanners") o.scanners = std::stoi(value());
    else if (a == "--window") o.window = std::stoi(value());
    else if (a == "--sources") o.sources = std::stoi(value());
    else if (a == "--log") o.log = value();
    else if (a == "--hold") o.hold = std::stoi(value());
    else die("unknown argument " + std::string(a));
  }
  if (o.pid <= 0) die("--pid of the running gateway is required");
  if (o.batch == 0 || o.rounds <= 0 || o.scanners <= 0 || o.window <= 0) die("counts must be positive");
  return o;
}

// --- what /proc says about a process ---------------------------------------------

struct fileLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};

std::uint64_t limitValue(const std::string& s) {
  return s == "unlimited" ? UINT64_MAX : std::stoull(s);
}

fileLimit serverFileLimit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    std::string soft, hard;
    fields >> soft >> hard;
    return {limitValue(soft), limitValue(hard)};
  }
  die("cannot read the open-file limit of process " + std::to_string(pid));
}

std::size_t openFiles(const std::string& procDir) {
  std::size_t count = 0;
  if (DIR* d = ::opendir((procDir + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    ::closedir(d);
  }
  return count;
}

// A field of /proc/PID/status in kB.
long statusKb(int pid, std::string_view field) {
  const long kb = bench::statusKb(pid, field);
  if (kb < 0) die("process " + std::to_string(pid) + " has no " + std::string(field));
  return kb;
}

fileLimit raiseOwnFileLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < l.rlim_max) {
    rlimit raised = l;
    raised.rlim_cur = l.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) l = raised;
  }
  return {l.rlim_cur, l.rlim_max};
}

std::size_t ephemeralPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  std::size_t low = 32768, high = 60999;
  in >> low >> high;
  return high >= low ? high - low + 1 : 1;
}

// --- following the server's log ----------------------------------------------------

class logFollower {
 public:
  explicit logFollower(const std::string& path) : lines_(path, true) {
    if (lines_.error() != 0) die("cannot open the server's log " + path + ": " + std::strerror(lines_.error()));
  }

  void poll() {
    lines_.poll([this](std::string_view line) {
      if (line.find("pairing REGISTERED uuid=") != std::string_view::npos) ++registered;
      if (line.find("pairing COMPLETED uuid=") != std::string_view::npos) ++completed;
    });
  }

  std::size_t registered = 0;
  std::size_t completed = 0;

 private:
  bench::logLines lines_;
};

// --- connections and the exchanges on them ---------------------------------------

struct pairingCase {
  std::string qr;
  std::string config;
  std::size_t group = 0;  // the cases sent together, whose replies are awaited together
  int regFd = -1;
  std::int64_t scanSent = 0;  // when its scan was written
  std::int64_t woke = 0;      // when its registration's reply was read
  int status = 0;             // of the registration's reply; 0 while none
  int scanStatus = 0;
  bool swapped = false;
  bool badBody = false;
  bool lost = false;
};

struct connection {
  int fd = -1;
  bool scanner = false;
  bool connected = false;
  bool closed = false;
  std::string out;
  std::size_t outDone = 0;
  std::string in;
  int current = -1;          // registration connections: the case awaiting its reply
  std::deque<int> inFlight;  // scanner connections: the cases whose scans await a reply
};

std::string post(std::string_view path, const std::string& body) {
  std::string r = "POST ";
  r.append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ");
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

std::string registrationRequest(const pairingCase& c) {
  return post("/api/v1/generate_qr", R"({"qr_uuid":")" + c.qr +
                                          R"(","installation_uuid":"load-a","app_version":"1.0","os_version":"1"})");
}
std::string scanRequest(const pairingCase& c) {
  return post("/api/v1/scan_qr", R"({"qr_uuid":")" + c.qr + R"(","config":")" + c.config +
                                     R"(","service_info":{"b":1.0,"a":"x"},"supported_protocols":["zrp","wg"],)"
                                     R"("auth_data":{"api_key":"load"},"installation_uuid":"load-b",)"
                                     R"("app_version":"1.0","os_version":"1"})");
}
std::string expectedReply(const pairingCase& c) {
  return R"({"config":")" + c.config + R"(","service_info":{"a":"x","b":1},"supported_protocols":["zrp","wg"]})" "\n";
}

using testing_support::response;

// Takes one whole reply off the front of `in`, if there is one; `malformed` when what is
// there is no reply the server writes.
std::optional<response> takeReply(std::string& in, bool& malformed) {
  response r;
  const testing_support::replyRead got = testing_support::readReply(in, false, r);
  malformed = got.shape == testing_support::replyShape::malformed;
  if (got.shape != testing_support::replyShape::whole) return std::nullopt;
  in.erase(0, got.size);
  return r;
}

class loadClient {
 public:
  loadClient(const options& o, std::size_t maxFds, int sources)
      : o_(o), epoll_(::epoll_create1(EPOLL_CLOEXEC)), conns_(maxFds + 64), sources_(sources) {
    if (epoll_ < 0) die("epoll_create1");
  }

  // A new connection from the next source address; its bytes go out once connected.
  int open(bool scanner) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    if (static_cast<std::size_t>(fd) >= conns_.size()) die("more descriptors than planned");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(nextSource_++ % sources_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      die(std::string("bind to a loopback source address: ") + std::strerror(errno));
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(o_.port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    if (rc != 0 && errno != EINPROGRESS) die(std::string("connect: ") + std::strerror(errno));
    auto c = std::make_unique<connection>();
    c->fd = fd;
    c->scanner = scanner;
    c->connected = rc == 0;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl");
    conns_[static_cast<std::size_t>(fd)] = std::move(c);
    ++openCount_;
    return fd;
  }

  connection& at(int fd) { return *conns_[static_cast<std::size_t>(fd)]; }
  std::size_t openCount() const { return openCount_; }

  // Queues a registration of the case on a registration connection.
  void sendRegistration(int fd, int index) {
    connection& c = at(fd);
    pairingCase& p = cases[static_cast<std::size_t>(index)];
    p.regFd = fd;
    p.status = 0;
    c.current = index;
    c.out += registrationRequest(p);
    flush(c);
  }

  // Queues the scans of these cases over the scanner connections.
  void queueScans(const std::vector<int>& indices) { scanQueue.insert(scanQueue.end(), indices.begin(), indices.end()); }

  // Runs the event loop until `done` holds or the deadline passes; false on the deadline.
  bool runUntil(const std::function<bool()>& done, std::chrono::nanoseconds limit) {
    const std::int64_t deadline = nowNs() + limit.count();
    epoll_event events[1024];
    for (;;) {
      pumpScans();
      if (log) log->poll();
      if (pump) pump();
      if (done()) return true;
      if (nowNs() > deadline) return false;
      const int n = ::epoll_wait(epoll_, events, 1024, 1);
      for (int i = 0; i < n; ++i) handle(events[i].data.fd, events[i].events);
    }
  }

  void closeAll() {
    for (auto& c : conns_) {
      if (c && !c->closed) ::close(c->fd);
      c.reset();
    }
  }

  std::vector<pairingCase> cases;
  std::deque<int> scanQueue;
  std::vector<int> scannerFds;
  logFollower* log = nullptr;
  std::function<void()> pump;  // run on every turn of the loop
  std::size_t connectFailures = 0;
  std::size_t scanRepliesNot200 = 0;
  std::size_t scanReplies = 0;
  std::size_t registrationReplies = 0;
  std::vector<std::size_t> answered;  // per group: registrations answered or lost
  std::int64_t lastScanReplyAt = 0;
  std::size_t unexpectedReplies = 0;  // a reply on a connection that awaited none
  std::size_t closedWhileWaiting = 0;

 private:
  void pumpScans() {
    for (const int fd : scannerFds) {
      connection& c = at(fd);
      if (c.closed || !c.connected) continue;
      bool queued = false;
      while (!scanQueue.empty() && c.inFlight.size() < static_cast<std::size_t>(o_.window)) {
        const int index = scanQueue.front();
        scanQueue.pop_front();
        c.out += scanRequest(cases[static_cast<std::size_t>(index)]);
        c.inFlight.push_back(index);
        queued = true;
      }
      if (queued) {
        const std::int64_t t = nowNs();
        for (const int index : c.inFlight) {
          if (cases[static_cast<std::size_t>(index)].scanSent == 0) cases[static_cast<std::size_t>(index)].scanSent = t;
        }
        flush(c);
      }
    }
  }

  void flush(connection& c) {
    if (!c.connected || c.closed) return;
    while (c.outDone < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) return;
        lose(c);
        return;
      }
      c.outDone += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.outDone = 0;
  }

  void handle(int fd, std::uint32_t events) {
    if (static_cast<std::size_t>(fd) >= conns_.size() || !conns_[static_cast<std::size_t>(fd)]) return;
    connection& c = at(fd);
    if (c.closed) return;
    if (!c.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ++connectFailures;
        lose(c);
        return;
      }
      c.connected = true;
    }
    if (events & EPOLLOUT) flush(c);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(c);
  }

  void receive(connection& c) {
    char buf[1 << 16];
    bool ended = false;
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      ended = true;
      break;
    }
    bool malformed = false;
    while (auto r = takeReply(c.in, malformed)) {
      if (c.scanner) scanned(c, *r);
      else registered(c, *r);
    }
    // What follows a malformed reply cannot be told apart: the connection's cases are lost.
    if (ended || malformed) lose(c);
  }

  void scanned(connection& c, const response& r) {
    if (c.inFlight.empty()) {
      ++unexpectedReplies;
      return;
    }
    pairingCase& p = cases[static_cast<std::size_t>(c.inFlight.front())];
    c.inFlight.pop_front();
    p.scanStatus = r.status;
    ++scanReplies;
    lastScanReplyAt = nowNs();
    if (r.status != 200) ++scanRepliesNot200;
  }

  void registered(connection& c, const response& r) {
    if (c.current < 0) {
      ++unexpectedReplies;
      return;
    }
    pairingCase& p = cases[static_cast<std::size_t>(c.current)];
    c.current = -1;
    p.woke = nowNs();
    p.status = r.status;
    ++registrationReplies;
    ++answered[p.group];
    if (r.status == 200 && r.body != expectedReply(p)) {
      // Another registration's config here is a swap; anything else is a wrong body.
      static constexpr std::string_view prefix = R"({"config":"cfg-)";
      if (r.body.rfind(prefix, 0) == 0 && r.body.find(p.config) == std::string::npos) p.swapped = true;
      else p.badBody = true;
    }
  }

  // The peer closed or the connection failed: whatever it awaited is lost.
  void lose(connection& c) {
    if (c.closed) return;
    c.closed = true;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    --openCount_;
    if (c.current >= 0) {
      cases[static_cast<std::size_t>(c.current)].lost = true;
      ++answered[cases[static_cast<std::size_t>(c.current)].group];
      ++closedWhileWaiting;
      c.current = -1;
    }
    for (const int index : c.inFlight) cases[static_cast<std::size_t>(index)].lost = true;
    c.inFlight.clear();
  }

  const options& o_;
  int epoll_;
  std::vector<std::unique_ptr<connection>> conns_;
  std::size_t openCount_ = 0;
  int sources_;
  std::uint32_t nextSource_ = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  const std::string proc = "/proc/" + std::to_string(o.pid);
  struct stat st{};
  if (::stat(proc.c_str(), &st) != 0) die("no process " + std::to_string(o.pid));

  // Open-file limits: the server's as it runs, and ours raised to our hard limit.
  const fileLimit server = serverFileLimit(o.pid);
  const std::size_t serverOpen = openFiles(proc);
  const fileLimit own = raiseOwnFileLimit();
  const std::size_t ownOpen = openFiles("/proc/self");
  const std::size_t side = o.batch + static_cast<std::size_t>(o.scanners);  // besides the N
  auto room = [&](std::uint64_t soft, std::size_t used) -> std::size_t {
    const std::uint64_t capped = std::min<std::uint64_t>(soft, 1u << 22);
    const std::uint64_t margin = std::max<std::uint64_t>(64, capped / 20);  // 5% kept free
    const std::uint64_t taken = used + side + margin;
    return capped > taken ? static_cast<std::size_t>(capped - taken) : 0;
  };
  const std::size_t allowed = std::min(room(server.soft, serverOpen), room(own.soft, ownOpen));
  const std::size_t n = o.n ? std::min(o.n, allowed) : allowed;
  if (n < 2 * o.batch) die("the open-file limits leave room for only " + std::to_string(n) + " registrations");
  const std::size_t perSource = ephemeralPorts() * 9 / 10;
  const int sources = o.sources ? o.sources
                                : std::max<int>(4, static_cast<int>((n + side + perSource - 1) / perSource));

  std::string logPath = o.log;
  if (logPath.empty()) {
    struct stat ls{};
    if (::stat((proc + "/fd/2").c_str(), &ls) != 0 || !S_ISREG(ls.st_mode)) {
      die("the server's standard error is not a file; give its log with --log");
    }
    logPath = proc + "/fd/2";
  }

  std::printf("server pid %d port %u: open-file limit soft %llu hard %llu, %zu open\n", o.pid, o.port,
              static_cast<unsigned long long>(server.soft), static_cast<unsigned long long>(server.hard), serverOpen);
  std::printf("this tool: open-file limit soft %llu hard %llu (soft raised to hard), %zu open\n",
              static_cast<unsigned long long>(own.soft), static_cast<unsigned long long>(own.hard), ownOpen);
  std::printf("N = %zu waiting registrations%s (plus %zu batch and %d scan connections, 5%% of each limit kept "
              "free), from %d source addresses 127.0.0.2..127.0.0.%d\n",
              n, o.n ? " (asked)" : " (the most both limits allow)", o.batch, o.scanners, sources, sources + 1);
  std::fflush(stdout);

  logFollower log(logPath);
  loadClient client(o, n + side + 64 + ownOpen, sources);
  client.log = &log;
  // QR ids shaped as the UUIDs that clients choose, unique to this run.
  const auto run = static_cast<std::uint32_t>(nowNs() ^ (static_cast<std::int64_t>(::getpid()) << 20));
  // Cases are made in groups; a group is done when each of its registrations has its
  // reply or has lost its connection.
  auto newGroup = [&] {
    client.answered.push_back(0);
    return client.answered.size() - 1;
  };
  auto addCase = [&](std::size_t group) {
    char qr[40];
    std::snprintf(qr, sizeof qr, "%08x-0000-4000-8000-%012llx", run,
                  static_cast<unsigned long long>(client.cases.size()));
    client.cases.push_back({qr, std::string("cfg-") + qr, group});
    return static_cast<int>(client.cases.size() - 1);
  };
  auto allAnswered = [&](std::size_t group, std::size_t count) {
    return [&client, group, count] { return client.answered[group] >= count; };
  };

  // The scan connections and the batch connections, idle before the baseline.
  for (int i = 0; i < o.scanners; ++i) client.scannerFds.push_back(client.open(true));
  std::vector<int> batchFds;
  for (std::size_t i = 0; i < o.batch; ++i) batchFds.push_back(client.open(false));
  auto allConnected = [&] {
    for (int fd : client.scannerFds) if (!client.at(fd).connected) return false;
    for (int fd : batchFds) if (!client.at(fd).connected) return false;
    return true;
  };
  if (!client.runUntil(allConnected, 30s)) die("could not connect the batch and scan connections");

  // Warm-up: a few pairings, so that the server's threads have made their caches.
  {
    std::vector<int> warm;
    const std::size_t group = newGroup();
    for (std::size_t i = 0; i < std::min<std::size_t>(64, o.batch); ++i) {
      warm.push_back(addCase(group));
      client.sendRegistration(batchFds[i], warm.back());
    }
    const std::size_t before = log.registered;
    if (!client.runUntil([&] { return log.registered >= before + warm.size(); }, 30s)) die("warm-up not filed");
    client.queueScans(warm);
    if (!client.runUntil(allAnswered(group, warm.size()), 30s)) die("warm-up not answered");
  }
  std::this_thread::sleep_for(300ms);
  const long rss0 = statusKb(o.pid, "VmRSS:");
  const long anon0 = statusKb(o.pid, "RssAnon:");

  // N waiting registrations, at most 1,000 at a time not yet filed.
  std::vector<int> waiting;
  std::vector<int> fillFds;
  const std::size_t waitingGroup = newGroup();
  const std::int64_t fillStart = nowNs();
  {
    const std::size_t before = log.registered;
    client.pump = [&] {
      while (waiting.size() < n && waiting.size() - (log.registered - before) < 1000) {
        const int fd = client.open(false);
        fillFds.push_back(fd);
        waiting.push_back(addCase(waitingGroup));
        client.sendRegistration(fd, waiting.back());
      }
    };
    if (!client.runUntil([&] { return waiting.size() == n && log.registered >= before + n; }, 90s)) {
      die("only " + std::to_string(log.registered - before) + " of " + std::to_string(n) + " registrations filed");
    }
    client.pump = nullptr;
  }
  const double fillSeconds = static_cast<double>(nowNs() - fillStart) / 1e9;
  std::this_thread::sleep_for(300ms);
  const long rss1 = statusKb(o.pid, "VmRSS:");
  const long anon1 = statusKb(o.pid, "RssAnon:");
  if (o.hold > 0) {
    std::printf("holding %zu waiting registrations for %d s (VmRSS %ld kB)\n", n, o.hold, rss1);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(o.hold));
  }

  // Timed batches of registrations on the batch connections, each followed by its
  // scans so that the table returns to what it held. The first round is not counted:
  // it finds the server's memory for a batch not yet grown.
  auto timeBatches = [&] {
    std::vector<double> times;
    for (int round = 0; round <= o.rounds; ++round) {
      std::vector<int> batch;
      const std::size_t group = newGroup();
      for (std::size_t i = 0; i < o.batch; ++i) {
        batch.push_back(addCase(group));
      }
      const std::size_t before = log.registered;
      const std::int64_t start = nowNs();
      for (std::size_t i = 0; i < o.batch; ++i) client.sendRegistration(batchFds[i], batch[i]);
      if (!client.runUntil([&] { return log.registered >= before + o.batch; }, 30s)) die("a batch was not filed");
      if (round > 0) times.push_back(static_cast<double>(nowNs() - start) / 1e6);
      client.queueScans(batch);
      if (!client.runUntil(allAnswered(group, batch.size()), 30s)) die("a batch was not answered");
    }
    return times;
  };
  const std::vector<double> batchAtN = timeBatches();
  const double secondsWaited = static_cast<double>(nowNs() - fillStart) / 1e9;

  // Every waiting registration completed by a scan over the few scan connections.
  const std::size_t earlyReplies = static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), [&](int i) {
    return client.cases[static_cast<std::size_t>(i)].status != 0 || client.cases[static_cast<std::size_t>(i)].lost;
  }));
  const std::size_t scanRepliesBefore = client.scanReplies;
  const std::int64_t scanStart = nowNs();
  client.queueScans(waiting);
  const bool everyReply = client.runUntil(allAnswered(waitingGroup, n), 60s);
  const std::int64_t lastScanReplyAt = client.lastScanReplyAt;
  std::vector<double> wake;
  std::size_t lost = 0, swapped = 0, not200 = 0, badBody = 0;
  std::int64_t lastScanReply = scanStart;
  for (const int i : waiting) {
    const auto& p = client.cases[static_cast<std::size_t>(i)];
    if (p.status == 0 || p.lost) ++lost;
    else if (p.status != 200) ++not200;
    else if (p.swapped) ++swapped;
    else if (p.badBody) ++badBody;
    if (p.status == 200 && p.scanSent) wake.push_back(static_cast<double>(p.woke - p.scanSent) / 1e6);
    lastScanReply = std::max(lastScanReply, p.woke);
  }
  const std::size_t scansAnswered = client.scanReplies - scanRepliesBefore;

  // A table of 1,000 waiting, and the same timed batches against it.
  std::vector<int> few;
  std::size_t fewTarget = std::min<std::size_t>(1000, fillFds.size());
  const std::size_t fewGroup = newGroup();
  {
    const std::size_t before = log.registered;
    for (std::size_t i = 0; i < fillFds.size() && few.size() < fewTarget; ++i) {
      if (client.at(fillFds[i]).closed) continue;
      few.push_back(addCase(fewGroup));
      client.sendRegistration(fillFds[i], few.back());
    }
    fewTarget = few.size();
    if (!client.runUntil([&] { return log.registered >= before + fewTarget; }, 30s)) die("the 1,000 were not filed");
  }
  const std::vector<double> batchAtFew = timeBatches();
  client.queueScans(few);
  client.runUntil(allAnswered(fewGroup, few.size()), 30s);

  std::size_t otherLost = 0, otherNot200 = 0, otherSwapped = 0;
  std::vector<bool> isWaiting(client.cases.size());
  for (const int i : waiting) isWaiting[static_cast<std::size_t>(i)] = true;
  for (std::size_t i = 0; i < client.cases.size(); ++i) {
    if (isWaiting[i]) continue;
    const auto& p = client.cases[i];
    if (p.status == 0 || p.lost) ++otherLost;
    else if (p.status != 200) ++otherNot200;
    else if (p.swapped || p.badBody) ++otherSwapped;
  }

  const double perPoll = static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(n);
  const double anonPerPoll = static_cast<double>(anon1 - anon0) * 1024.0 / static_cast<double>(n);
  const double medianN = median(batchAtN);
  const double medianFew = median(batchAtFew);

  std::printf("\nfilling: %zu registrations filed in %.2f s\n", n, fillSeconds);
  std::printf("memory: VmRSS %ld kB -> %ld kB, %.0f bytes per waiting long-poll (RssAnon %.0f bytes)\n", rss0, rss1,
              perPoll, anonPerPoll);
  const double scanReplySeconds = static_cast<double>(lastScanReplyAt - scanStart) / 1e9;
  std::printf("scans: %zu answered (%zu not 200) in %.3f s: %.0f scans/s; the last registration woke at %.3f s\n",
              scansAnswered, client.scanRepliesNot200, scanReplySeconds,
              static_cast<double>(scansAnswered) / scanReplySeconds, static_cast<double>(lastScanReply - scanStart) / 1e9);
  std::printf("scan-to-wake latency over %zu: median %.3f ms, p99 %.3f ms, max %.3f ms (%d scan connections, window %d)\n",
              wake.size(), median(wake), percentile(wake, 0.99), percentile(wake, 1.0), o.scanners, o.window);
  std::printf("waiting registrations: %zu lost, %zu swapped, %zu not 200, %zu wrong body, %zu answered before their scan%s\n",
              lost, swapped, not200, badBody, earlyReplies, everyReply ? "" : " (gave up waiting)");
  std::printf("batch and table-size registrations: %zu lost, %zu not 200, %zu wrong; %zu connect failures, %zu unexpected replies\n",
              otherLost, otherNot200, otherSwapped, client.connectFailures, client.unexpectedReplies);
  std::printf("register a batch of %zu: median %.2f ms with %zu filed, %.2f ms with %zu filed: ratio %.2f\n", o.batch,
              medianFew, fewTarget, medianN, n, medianN / medianFew);
  std::printf("  rounds with %zu filed:", fewTarget);
  for (double t : batchAtFew) std::printf(" %.2f", t);
  std::printf(" ms\n  rounds with %zu filed:", n);
  for (double t : batchAtN) std::printf(" %.2f", t);
  std::printf(" ms\n");
  if (secondsWaited > 100) std::printf("warning: the first registrations waited %.0f s, near the server's limit\n", secondsWaited);

  const bool aims = perPoll <= 3072 && lost == 0 && swapped == 0 && not200 == 0 && badBody == 0 && earlyReplies == 0 &&
                    percentile(wake, 0.99) < 5.0 && medianN <= 1.2 * medianFew && otherLost + otherNot200 + otherSwapped == 0;
  std::printf("\naims (at most 3 KB per long-poll, nothing lost or swapped, p99 under 5 ms, batch ratio within 1.2): %s\n",
              aims ? "met" : "NOT met");
  client.closeAll();
  return aims ? 0 : 1;
}
