// A logger whose lines land in memory (a memfd), so that tests can read them back.
#pragma once

#include "log/logger.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testing_support {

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

  // The lines logged so far, each without its 20-byte time stamp and line feed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
      start = end + 1;
    }
    return out;
  }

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
