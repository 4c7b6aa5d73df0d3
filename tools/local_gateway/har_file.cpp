// The HAR that --har writes when the server stops.
#include "har.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace gateway {

namespace {

struct fileOutcome {
  bool written = false;
  std::size_t entries = 0;
  std::string why;
};

// Writes the journal to a file beside `path`, then has `commit` rename it onto `path`
// (unless the wait for it ended meanwhile: then commit() says why not).
template <class Commit>
fileOutcome writeFile(const journal& j, const std::string& path, std::chrono::steady_clock::time_point deadline,
                      Commit&& commit) {
  fileOutcome result;
  const std::string partial =
      path + ".partial-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::FILE* file = std::fopen(partial.c_str(), "wb");
  if (file == nullptr) {
    result.why = "cannot create " + partial;
    return result;
  }
  harSource har(j, exchangeFilter::everything(), {});
  std::string piece;
  bool more = true;
  bool failed = false;
  while (more && !failed) {
    piece.clear();
    more = har.next(piece);
    failed = std::fwrite(piece.data(), 1, piece.size(), file) != piece.size();
    if (std::chrono::steady_clock::now() > deadline) {
      result.why = "it took longer than its time";
      break;
    }
  }
  if (std::fclose(file) != 0 || failed) result.why = "cannot write " + partial;
  if (result.why.empty()) result.why = commit(partial);
  if (!result.why.empty()) {
    std::remove(partial.c_str());
    return result;
  }
  result.written = true;
  result.entries = har.entries();
  return result;
}

}  // namespace

void saveHAR(const journal& j, const std::string& path, std::chrono::milliseconds budget, logging::logger& log) {
  struct shared {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    fileOutcome outcome;
  };
  const auto state = std::make_shared<shared>();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  try {
    // On a thread of its own, so that a write stuck in the file system costs the stop
    // no more than the budget; the process ends with it unfinished then.
    std::thread([state, &j, path, deadline] {
      fileOutcome outcome = writeFile(j, path, deadline, [&](const std::string& partial) -> std::string {
        const std::lock_guard<std::mutex> hold(state->mu);
        if (state->abandoned) return "it took longer than its time";
        if (std::rename(partial.c_str(), path.c_str()) != 0) return "cannot rename " + partial + " onto it";
        return {};
      });
      const std::lock_guard<std::mutex> hold(state->mu);
      state->outcome = std::move(outcome);
      state->finished = true;
      state->done.notify_all();
    }).detach();
  } catch (...) {
    log.line("har: %s not written: no thread to write it", path);
    return;
  }
  std::unique_lock<std::mutex> hold(state->mu);
  if (!state->done.wait_until(hold, deadline, [&] { return state->finished; })) {
    state->abandoned = true;
    log.line("har: %s not written: it took longer than %s", path, budget);
    return;
  }
  if (state->outcome.written) {
    log.line("har: wrote %d exchanges to %s", state->outcome.entries, path);
  } else {
    log.line("har: %s not written: %s", path, state->outcome.why);
  }
}

}  // namespace gateway
