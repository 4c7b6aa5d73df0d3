// A pipe for a logger to write into whose reader does not read: it is full from the
// start, so that a write of a line waits until release() lets the reader empty it.
#pragma once

#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace testing_support {

class stalledPipe {
 public:
  stalledPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    readEnd_ = p[0];
    writeEnd_ = p[1];
    ::fcntl(writeEnd_, F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(writeEnd_, F_GETFL);
    ::fcntl(writeEnd_, F_SETFL, flags | O_NONBLOCK);
    const std::string filler(4096, filler_);
    for (ssize_t n; (n = ::write(writeEnd_, filler.data(), filler.size())) > 0;) fillerBytes_ += static_cast<std::size_t>(n);
    while (::write(writeEnd_, filler.data(), 1) == 1) ++fillerBytes_;
    ::fcntl(writeEnd_, F_SETFL, flags);
  }
  // The loggers writing here must be gone before the pipe.
  ~stalledPipe() {
    release();
    stopReading();
    ::close(readEnd_);
    ::close(writeEnd_);
  }
  stalledPipe(const stalledPipe&) = delete;
  stalledPipe& operator=(const stalledPipe&) = delete;

  int fd() const { return writeEnd_; }
  bool valid() const { return writeEnd_ >= 0 && fillerBytes_ > 0; }

  // From now on the reader empties the pipe as fast as it can.
  void release() {
    if (released_) return;
    released_ = true;
    ::fcntl(readEnd_, F_SETFL, ::fcntl(readEnd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] {
      while (!stop_) {
        if (!readSome()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  // Everything `log` wrote here, once it has written all it was given. Releases the
  // pipe if that has not been done yet; the reader stops, and what the logger writes
  // from now on stays in the pipe.
  std::string written(logging::logger& log) {
    release();
    log.flush();
    stopReading();
    while (readSome()) {
    }
    return read_.substr(std::min(fillerBytes_, read_.size()));
  }

 private:
  bool readSome() {
    char buf[65536];
    const ssize_t n = ::read(readEnd_, buf, sizeof buf);
    if (n <= 0) return false;
    read_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void stopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  static constexpr char filler_ = 'x';
  int readEnd_ = -1;
  int writeEnd_ = -1;
  std::size_t fillerBytes_ = 0;
  bool released_ = false;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::string read_;  // the reader's until it stops
};

}  // namespace testing_support
