// What one log line costs the thread that logs it: the time from the call to its
// return, for the event line the config endpoint writes most, with the log going to
// /dev/null or to a pipe that a reader empties as fast as it can, and when the line
// is dropped because nobody reads the pipe. Beside it, as the reference, the same line
// formatted and written on the calling thread under a lock, one write per line.
#include "log/logger.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

enum class sinkKind { devNull, readPipe, stuckPipe };

const char* sinkName(sinkKind k) {
  switch (k) {
    case sinkKind::devNull: return "dev_null";
    case sinkKind::readPipe: return "read_pipe";
    case sinkKind::stuckPipe: return "stuck_pipe";
  }
  return "";
}

// The file the log goes to, and for a pipe the thread that reads it.
class sink {
 public:
  explicit sink(sinkKind k) {
    if (k == sinkKind::devNull) {
      fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      return;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    readEnd_ = p[0];
    fd_ = p[1];
    if (k == sinkKind::readPipe) startReading();
  }
  ~sink() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (readEnd_ >= 0) ::close(readEnd_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // Lines read so far.
  std::uint64_t lines() const { return lines_; }

  // Empties the pipe from here on; a stuck pipe must be let go before its logger ends.
  void startReading() {
    if (reader_.joinable() || readEnd_ < 0) return;
    ::fcntl(readEnd_, F_SETFL, ::fcntl(readEnd_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(readEnd_, buf, sizeof buf);
        if (n > 0) {
          for (ssize_t i = 0; i < n; ++i) lines_.fetch_add(buf[i] == '\n', std::memory_order_relaxed);
        } else if (stop_) {
          return;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      }
    });
  }

 private:
  int fd_ = -1;
  int readEnd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lines_{0};
};

// The line "captcha ISSUED" writes, with a short CAPTCHA id and a UUID.
const std::string captchaID = "Xy3kQ9vLmP\xE2\x80\xA6";
const std::string installation = "4f6c2b1e-8a7d-4c3e-9b2a-1d0e5f7a8c9b";

struct shared {
  std::unique_ptr<sink> out;
  std::unique_ptr<logging::logger> log;
  std::mutex mu;  // the reference's lock
};
shared* current = nullptr;

void setUp(const benchmark::State& state) {
  current = new shared;
  current->out = std::make_unique<sink>(static_cast<sinkKind>(state.range(0)));
  current->log = std::make_unique<logging::logger>(current->out->fd());
}

void tearDown(const benchmark::State&) {
  current->out->startReading();
  current->log.reset();
  delete current;
  current = nullptr;
}

void logOne() {
  current->log->line("captcha ISSUED id=%s uuid=%s (402 rate_limit_exceeded)", captchaID, installation);
}

// A line that is queued. The lines come in bursts that the queue holds (1024 per
// thread), the writer writing meanwhile; between bursts, with the clock stopped, the
// writer catches up.
void BM_LogLine(benchmark::State& state) {
  const auto kind = static_cast<sinkKind>(state.range(0));
  if (state.thread_index() == 0) state.SetLabel(sinkName(kind));
  const std::uint64_t droppedBefore = current->log->droppedLines();
  std::uint64_t n = 0;
  for (auto _ : state) {
    logOne();
    if (++n % 1024 == 0) {
      state.PauseTiming();
      current->log->flush();
      state.ResumeTiming();
    }
  }
  // Every line should have found room; a dropped one costs less than a queued one.
  state.counters["dropped"] =
      benchmark::Counter(static_cast<double>(current->log->droppedLines() - droppedBefore), benchmark::Counter::kAvgThreads);
}

// A line that finds the queue full, its sink being stuck.
void BM_LogLineDropped(benchmark::State& state) {
  if (state.thread_index() == 0) state.SetLabel(sinkName(sinkKind::stuckPipe));
  for (auto _ : state) logOne();
}

// The reference: the whole line made and written on the calling thread, one write
// under a lock.
void BM_DirectWrite(benchmark::State& state) {
  const auto kind = static_cast<sinkKind>(state.range(0));
  if (state.thread_index() == 0) state.SetLabel(sinkName(kind));
  for (auto _ : state) {
    std::string text;
    text.reserve(128);
    logging::appendTimestamp(text, std::chrono::system_clock::now());
    text += logging::message("captcha ISSUED id=%s uuid=%s (402 rate_limit_exceeded)", captchaID, installation);
    text.push_back('\n');
    const std::lock_guard<std::mutex> hold(current->mu);
    benchmark::DoNotOptimize(::write(current->out->fd(), text.data(), text.size()));
  }
}

void sinks(benchmark::internal::Benchmark* b) {
  b->Arg(static_cast<int>(sinkKind::devNull))->Arg(static_cast<int>(sinkKind::readPipe));
  b->Setup(setUp)->Teardown(tearDown)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(BM_LogLine)->Apply(sinks);
BENCHMARK(BM_LogLineDropped)
    ->Arg(static_cast<int>(sinkKind::stuckPipe))
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_DirectWrite)->Apply(sinks);

}  // namespace
