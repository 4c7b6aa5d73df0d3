// The real binary: its start-up line, its fatal exit when the port is taken, and its end
// on SIGTERM and SIGINT, also as PID 1 of a PID namespace (as in a container).
#include "support/raw_client.hpp"
#include "support/timestamp.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#ifndef LG_GATEWAY_BINARY
#error "LG_GATEWAY_BINARY must name the gateway executable"
#endif

namespace {

using namespace std::chrono_literals;

const char* const startupLine =
    "plaintext mock listening on tcp4 0.0.0.0:8080  GET /  POST /v1/services  POST /v1/config  "
    "POST /api/v1/generate_qr  POST /api/v1/scan_qr\n";

// How the gateway is started.
struct start {
  bool asInit = false;        // as PID 1 of a new PID namespace
  bool sigintIgnored = false; // with SIGINT ignored, as for a background job of a script
  std::vector<std::string> args{};  // the command line after the program's name
};

// The gateway as a child process with its standard error on a pipe. As PID 1 it is the
// child of a middle process that makes the namespace, waits for it and exits with its
// status; signals go to the gateway itself.
class child {
 public:
  explicit child(start how = {}) {
    int fds[2], pidPipe[2];
    if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::signal(SIGINT, how.sigintIgnored ? SIG_IGN : SIG_DFL);
      if (how.asInit) {
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(126);
        const pid_t init = ::fork();
        if (init < 0) ::_exit(126);
        if (init > 0) {
          if (::write(pidPipe[1], &init, sizeof init) != sizeof init) ::_exit(126);
          int status = 0;
          ::waitpid(init, &status, 0);
          ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
      }
      std::vector<char*> argv{const_cast<char*>(LG_GATEWAY_BINARY)};
      for (const std::string& a : how.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(LG_GATEWAY_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ::close(pidPipe[1]);
    err_ = fds[0];
    target_ = pid_;
    if (how.asInit && ::read(pidPipe[0], &target_, sizeof target_) != sizeof target_) target_ = -1;
    ::close(pidPipe[0]);
  }

  // This side's end of the log pipe goes: the gateway's next line meets a reader that
  // has gone.
  void closeLog() {
    ::close(err_);
    err_ = -1;
  }

  // False when the child could not be started as asked (no PID namespace allowed here).
  bool started() const { return target_ > 0; }
  void signal(int number) { ::kill(target_, number); }
  ~child() {
    if (pid_ > 0 && !exited_) {
      if (target_ > 0 && target_ != pid_) ::kill(target_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Standard error until it holds `lines` lines or `timeout` passes.
  std::string readLines(std::size_t lines, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (errLines_ < lines && std::chrono::steady_clock::now() < deadline) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      errLines_ += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
      err__.append(buf, static_cast<std::size_t>(n));
    }
    return err__;
  }

  // The exit status, or -1 when the process is still running after `timeout`.
  int exitStatus(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t target_ = -1;
  int err_ = -1;
  std::string err__;
  std::size_t errLines_ = 0;
  bool exited_ = false;
};

// Binds 0.0.0.0:8080 itself; -1 when the port is taken by something else. Connections
// of an earlier server on the port that are still closing do not count, as they do not
// for the gateway itself.
int takePort8080() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8080);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using testing_support::isTimestamp;

// A connection to the gateway on 8080, once it listens (it logs its start-up line just
// before it binds).
std::unique_ptr<testing_support::rawClient> connectToGateway() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    try {
      return std::make_unique<testing_support::rawClient>(8080);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  throw std::runtime_error("the gateway does not listen on 8080");
}

// Sends `count` plain config requests on one connection, a hundred at a time, and
// reads their replies; gives how many were the over-the-limit challenge, each of which
// logs one line.
int askConfig(int count) {
  const std::string one =
      "POST /v1/config HTTP/1.1\r\nHost: t\r\nContent-Length: 31\r\n\r\n{\"service_type\":\"velmora-free\"}";
  const auto c = connectToGateway();
  int challenged = 0;
  for (int sent = 0; sent < count;) {
    const int batch = std::min(100, count - sent);
    std::string requests;
    for (int i = 0; i < batch; ++i) requests += one;
    c->send(requests);
    for (int i = 0; i < batch; ++i) {
      const auto r = c->readResponse();
      if (!r) return challenged;
      challenged += r->status == 402 ? 1 : 0;
    }
    sent += batch;
  }
  return challenged;
}

std::size_t countOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(GatewayProcess, WritesTheStartupLineAndServes) {
  const int probe = takePort8080();
  if (probe < 0) GTEST_SKIP() << "port 8080 is taken on this machine";
  ::close(probe);
  child gateway;
  const std::string err = gateway.readLines(1);
  ASSERT_GE(err.size(), 20u) << err;
  EXPECT_TRUE(isTimestamp(err.substr(0, 20))) << err;
  EXPECT_EQ(err.substr(20), startupLine);

  std::optional<testing_support::response> r;
  for (int attempt = 0; attempt < 50 && !r; ++attempt) {
    try {
      testing_support::rawClient c(8080);
      c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      r = c.readResponse();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 97u);
  // IPv4 only: nothing answers on the IPv6 loopback address.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 v6addr{};
  v6addr.sin6_family = AF_INET6;
  v6addr.sin6_port = htons(8080);
  v6addr.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(v6, reinterpret_cast<sockaddr*>(&v6addr), sizeof v6addr), 0);
  ::close(v6);
  // Nothing but the start-up line was logged for that request.
  EXPECT_EQ(gateway.readLines(2, 200ms).size(), err.size());
}

TEST(GatewayProcess, PortInUseIsFatal) {
  const int holder = takePort8080();
  if (holder < 0) GTEST_SKIP() << "port 8080 is taken on this machine";
  child gateway;
  EXPECT_EQ(gateway.exitStatus(), 1);
  const std::string err = gateway.readLines(2, 1s);
  ::close(holder);
  const auto firstEnd = err.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << err;
  EXPECT_EQ(err.substr(20, firstEnd + 1 - 20), startupLine);
  const std::string fatal = err.substr(firstEnd + 1);
  ASSERT_GE(fatal.size(), 21u) << err;
  EXPECT_TRUE(isTimestamp(fatal.substr(0, 20))) << err;
  EXPECT_EQ(fatal.substr(20), "listen tcp4 0.0.0.0:8080: Address already in use\n");
}

// SIGTERM, and SIGINT when not ignored, end the gateway at once with the signal's status,
// also as PID 1, which the kernel gives no default action.
TEST(GatewayProcess, StopSignalsEndItPromptly) {
  struct row {
    const char* name;
    start how;
    int signal;
    int status;  // -1: still running
  };
  const row rows[] = {
      {"SIGTERM", {}, SIGTERM, 128 + SIGTERM},
      {"SIGINT", {}, SIGINT, 128 + SIGINT},
      {"SIGTERM as PID 1", {.asInit = true}, SIGTERM, 128 + SIGTERM},
      {"SIGINT as PID 1", {.asInit = true}, SIGINT, 128 + SIGINT},
      {"SIGINT ignored from the start", {.sigintIgnored = true}, SIGINT, -1},
  };
  const int probe = takePort8080();
  if (probe < 0) GTEST_SKIP() << "port 8080 is taken on this machine";
  ::close(probe);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    child gateway(r.how);
    if (!gateway.started()) {
      // Making a PID namespace needs root outside a container; the rows before this one
      // have run. CI runs as root and must run these rows too.
      const char* ci = std::getenv("CI");
      if (ci == nullptr || std::string_view(ci) != "true") {
        GTEST_SKIP() << "not allowed to make a PID namespace here: the PID 1 rows did not run";
      }
      FAIL() << "could not start the gateway in a PID namespace of its own";
    }
    ASSERT_NE(gateway.readLines(1).find(startupLine), std::string::npos);
    gateway.signal(r.signal);
    EXPECT_EQ(gateway.exitStatus(r.status < 0 ? 300ms : 2s), r.status);
    if (r.status < 0) {
      gateway.signal(SIGTERM);
      EXPECT_EQ(gateway.exitStatus(2s), 128 + SIGTERM);
    }
    // It said nothing more on the way out.
    const std::string err = gateway.readLines(2, 50ms);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// --listen with port 0: the start-up line names the port actually bound, and the
// gateway serves there.
TEST(GatewayProcess, ListenOnAFreePortReadBackFromTheStartupLine) {
  child gateway({.args = {"--listen", "127.0.0.1:0"}});
  const std::string err = gateway.readLines(1);
  const std::string head = "plaintext mock listening on tcp4 127.0.0.1:";
  ASSERT_GE(err.size(), 20 + head.size()) << err;
  ASSERT_EQ(err.substr(20, head.size()), head) << err;
  const std::size_t portEnd = err.find(' ', 20 + head.size());
  const int port = std::stoi(err.substr(20 + head.size(), portEnd - 20 - head.size()));
  ASSERT_GT(port, 0);
  EXPECT_EQ(err.substr(portEnd), std::string(startupLine).substr(std::string_view(startupLine).find("  GET /")));

  testing_support::rawClient c(static_cast<std::uint16_t>(port));
  c.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The port a gateway started with --listen 127.0.0.1:0 bound, from its start-up line.
int boundPort(const std::string& line) {
  const std::string head = "plaintext mock listening on tcp4 127.0.0.1:";
  const std::size_t at = line.find(head);
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + head.size()));
}

// With --seed the process warns once, after its start-up lines, and its challenges are
// the same on every run of the same seed; another seed gives others.
TEST(GatewayProcess, ASeedIsWarnedOfAndRepeatsItsChallenges) {
  const auto challenges = [](const char* seed, bool inspect) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--seed", seed};
    if (inspect) args.insert(args.end(), {"--inspect", "127.0.0.1:0"});
    child gateway({.args = args});
    const std::size_t startLines = inspect ? 3 : 2;
    const std::string err = gateway.readLines(startLines);
    std::vector<std::string> lines;
    for (std::size_t from = 0, end; (end = err.find('\n', from)) != std::string::npos; from = end + 1) {
      lines.push_back(err.substr(from + 20, end - from - 20));
    }
    EXPECT_EQ(lines.size(), startLines) << err;
    if (lines.size() != startLines) return std::string();
    if (inspect) {
      EXPECT_EQ(lines[1].rfind("inspector listening on http://127.0.0.1:", 0), 0u) << err;
    }
    EXPECT_EQ(lines.back(), "captcha WARNING seed=" + std::string(seed) +
                                " makes every challenge predictable: ids, digits and pictures follow from it; "
                                "let nothing but tests reach this gateway");
    testing_support::rawClient c(static_cast<std::uint16_t>(boundPort(lines[0])));
    const std::string refresh = R"({"service_type":"velmora-free","refresh_captcha":true})";
    std::string bodies;
    for (int i = 0; i < 3; ++i) {
      c.send("POST /v1/config HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(refresh.size()) + "\r\n\r\n" +
             refresh);
      const auto r = c.readResponse();
      EXPECT_TRUE(r && r->status == 200);
      if (r) bodies += r->body;
    }
    return bodies;
  };
  const std::string first = challenges("7", false);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(challenges("7", true), first);
  EXPECT_NE(challenges("8", false), first);
}

// A bad command line ends the process with status 2 before anything starts: no start-up
// line, only the refusal.
TEST(GatewayProcess, BadCommandLineExitsWithTwo) {
  child gateway({.args = {"--port", "9090"}});
  EXPECT_EQ(gateway.exitStatus(), 2);
  EXPECT_EQ(gateway.readLines(2, 1s),
            "local_gateway: The following arguments were not expected: 9090 --port\n"
            "Run 'local_gateway --help' for the options.\n");
}

// A log reader that goes away: the lines after it are lost, the server is not.
TEST(GatewayProcess, ALogReaderThatGoesEndsNothing) {
  const int probe = takePort8080();
  if (probe < 0) GTEST_SKIP() << "port 8080 is taken on this machine";
  ::close(probe);
  child gateway;
  ASSERT_NE(gateway.readLines(1).find(startupLine), std::string::npos);
  gateway.closeLog();
  EXPECT_EQ(askConfig(1), 1);  // its line goes to a pipe that no one reads
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(askConfig(3), 3);
  EXPECT_EQ(gateway.exitStatus(100ms), -1) << "the gateway ended";
}

// SIGTERM and SIGINT first write what the log still holds, up to a second's worth,
// with the count of the lines it had to drop, then end with the signal's status; also
// as PID 1.
TEST(GatewayProcess, StopSignalsWriteTheQueuedLinesFirst) {
  struct row {
    const char* name;
    start how;
    int signal;
    int requests;  // config requests, each logging a line, while the log is not read
    bool drops;    // more lines than the log's queue takes
  };
  const row rows[] = {
      {"SIGTERM", {}, SIGTERM, 3'000, false},
      {"SIGINT", {}, SIGINT, 3'000, false},
      {"SIGTERM as PID 1", {.asInit = true}, SIGTERM, 3'000, false},
      {"SIGTERM, lines dropped", {}, SIGTERM, 15'000, true},
  };
  const int probe = takePort8080();
  if (probe < 0) GTEST_SKIP() << "port 8080 is taken on this machine";
  ::close(probe);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    child gateway(r.how);
    if (!gateway.started()) {
      const char* ci = std::getenv("CI");
      if (ci == nullptr || std::string_view(ci) != "true") GTEST_SKIP() << "not allowed to make a PID namespace here";
      FAIL() << "could not start the gateway in a PID namespace of its own";
    }
    ASSERT_NE(gateway.readLines(1).find(startupLine), std::string::npos);
    ASSERT_EQ(askConfig(r.requests), r.requests);
    gateway.signal(r.signal);
    const std::string err = gateway.readLines(std::numeric_limits<std::size_t>::max(), 5s);
    EXPECT_EQ(gateway.exitStatus(2s), 128 + r.signal);

    const std::size_t issued = countOf(err, " captcha ISSUED id=");
    std::size_t dropped = 0;
    for (std::size_t at = err.find("log: "); at != std::string::npos; at = err.find("log: ", at + 1)) {
      dropped += std::stoul(err.substr(at + 5));
    }
    EXPECT_EQ(issued + dropped, static_cast<std::size_t>(r.requests)) << issued << " lines, " << dropped << " dropped";
    EXPECT_EQ(dropped > 0, r.drops) << dropped;
    EXPECT_EQ(err.back(), '\n');
  }
}

// A log that is never read holds the end up for a second at most.
TEST(GatewayProcess, AStalledLogHoldsTheEndUpForASecondAtMost) {
  const int probe = takePort8080();
  if (probe < 0) GTEST_SKIP() << "port 8080 is taken on this machine";
  ::close(probe);
  child gateway;
  ASSERT_NE(gateway.readLines(1).find(startupLine), std::string::npos);
  ASSERT_EQ(askConfig(3'000), 3'000);  // more than the pipe holds
  const auto start = std::chrono::steady_clock::now();
  gateway.signal(SIGTERM);
  EXPECT_EQ(gateway.exitStatus(3s), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The port a start-up line names after `marker` ("tcp4 127.0.0.1:", "http://127.0.0.1:").
std::uint16_t portAfter(const std::string& log, std::string_view marker) {
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoi(log.substr(at + marker.size())));
}

// --har: at SIGTERM the journal is written as HAR and renamed onto the path once whole;
// a path that cannot be written costs one log line, and the exit is the signal's all the
// same.
TEST(GatewayProcess, AStopWritesTheJournalAsHARWhereAsked) {
  char made[] = "/tmp/lg-har-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string dir = made;
  struct row {
    std::string path;
    std::string logged;  // what its log line holds
  };
  const row rows[] = {
      {dir + "/run.har", "har: wrote 2 exchanges to " + dir + "/run.har\n"},
      {dir + "/missing/run.har", "har: " + dir + "/missing/run.har not written: cannot create " + dir + "/missing/run.har.partial-"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    child gateway({.args = {"--listen", "127.0.0.1:0", "--inspect", "127.0.0.1:0", "--har", r.path}});
    const std::string started = gateway.readLines(2);
    const std::uint16_t main = portAfter(started, "tcp4 127.0.0.1:");
    const std::uint16_t inspector = portAfter(started, "http://127.0.0.1:");
    ASSERT_NE(main, 0) << started;
    ASSERT_NE(inspector, 0) << started;
    for (const char* body : {"one", "two"}) {
      testing_support::rawClient c(main);
      c.send(std::string("POST /v1/services HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\n") + body);
      ASSERT_TRUE(c.readResponse());
    }
    // Both ended in the journal (it hears of a reply's end just after the client may
    // have read it).
    const std::string count = "GET /api/exchanges/count?state=answered HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(inspector) + "\r\n\r\n";
    for (int attempt = 0; attempt < 100; ++attempt) {
      testing_support::rawClient c(inspector);
      c.send(count);
      const auto reply = c.readResponse();
      if (reply && reply->body == "{\"count\":2}\n") break;
      std::this_thread::sleep_for(10ms);
    }
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.exitStatus(5s), 128 + SIGTERM);
    const std::string log = gateway.readLines(3, 2s);
    EXPECT_NE(log.find(r.logged), std::string::npos) << log;

    // Nothing else is left beside it, whole or half-written.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path().filename());
    if (r.path == rows[0].path) {
      EXPECT_EQ(files, std::vector<std::string>{"run.har"});
      std::ifstream in(r.path, std::ios::binary);
      const std::string har((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(har.starts_with(R"({"log":{"version":"1.2","creator":{"name":"local_gateway",)")) << har.substr(0, 100);
      EXPECT_TRUE(har.ends_with("]}}\n"));
      EXPECT_EQ(countOf(har, "\"startedDateTime\""), 2u);
      EXPECT_EQ(countOf(har, "\"text\":\"one\""), 1u);
      std::filesystem::remove(r.path);
    } else {
      EXPECT_TRUE(files.empty());
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
