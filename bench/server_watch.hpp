// What the load tools read of the server they load: its /proc status and the lines it
// appends to its log file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>

namespace bench {

// A field of /proc/PID/status in kB ("VmRSS:", say); -1 when it cannot be read.
inline long statusKb(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Follows a log file as a running process writes it: each poll() hands every whole line
// come since (without its line feed) to `take`, and keeps a line not yet ended for the
// next one.
class logLines {
 public:
  // `fromEnd`: only the lines written from now on.
  logLines(const std::string& path, bool fromEnd) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    error_ = fd_ < 0 ? errno : 0;
    if (fd_ >= 0 && fromEnd) ::lseek(fd_, 0, SEEK_END);
  }
  ~logLines() {
    if (fd_ >= 0) ::close(fd_);
  }
  logLines(const logLines&) = delete;
  logLines& operator=(const logLines&) = delete;

  // The errno of a file that could not be opened; 0 when it is open.
  int error() const { return error_; }

  template <class Take>
  void poll(Take&& take) {
    if (fd_ < 0) return;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      partial_.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        take(std::string_view(partial_).substr(start, end - start));
      }
      partial_.erase(0, start);
    }
  }

 private:
  int fd_;
  int error_ = 0;
  std::string partial_;
};

}  // namespace bench
