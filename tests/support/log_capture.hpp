// A logger whose lines land in memory (a memfd), so that tests can read them back.
#pragma once

#include "log/logger.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The lines of a log's text, each without its 20-byte time stamp and line feed.
inline std::vector<std::string> logMessages(std::string_view all) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(start, end - start);
    out.emplace_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return out;
}

class logCapture {
 public:
  logCapture() = default;
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  logging::logger& log() { return log_; }

  // Everything logged so far, once the logger has written it.
  std::string text() const {
    log_.flush();
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(file_.fd, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // The lines logged so far, without their time stamps (see logMessages).
  std::vector<std::string> messages() const { return logMessages(text()); }

 private:
  // Declared before the logger, so that it is closed after the logger has written
  // its last line.
  struct memoryFile {
    int fd = ::memfd_create("log", 0);
    ~memoryFile() { ::close(fd); }
  } file_;
  // Waiting for the logger to write leaves what it holds unchanged.
  mutable logging::logger log_{file_.fd};
};

}  // namespace testing_support
