// The process's CAPTCHA challenges: random digits filed under random ids.
#pragma once

#include "captcha/random_source.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace captcha {

// Thread-safe store of live challenges, guarded by locks of its own. Ids are 20
// characters drawn uniformly from A-Z, a-z, 0-9 and digits uniformly from 0-9, both
// from the store's random source: unless another is given, the operating system's
// cryptographically strong source (systemRandom). A picture's jitter follows from its
// id, so a source that repeats its bytes repeats the challenges, pictures included.
//
// A store of more than 64 Ki challenges spreads them by id over 16 shards, each with
// its lock, its table, its creation order and its share of maxLive, so that threads
// creating challenges at once seldom wait on each other. What follows of "the oldest"
// and "the creation order" holds for each shard; a smaller store is one shard.
//
// Every creation counts; a creation after which the count is above purgeAfter posts a
// purge to `executor`, unless one is posted already and has not begun. The purge
// resets the count, reads the clock and removes challenges older than maxAge, walking
// from the oldest and stopping at the first one that is young enough. It holds only a
// weak reference to the store's data, so a purge still queued when the store is
// destroyed does nothing.
//
// At most `maxLive` challenges are held: a creation that finds its shard full removes
// that shard's oldest challenge, which from then on answers as a purged one does.
//
// `now` is called by creating threads (under a shard's lock) and by the purge on the
// executor (before it takes any), so it must be safe to call from several threads.
//
// An observer may learn of every challenge that leaves the store, and why (see
// onRemoval); a store without one collects nothing for it.
enum class removal {
  consumed,  // a verification reached its look-up, right or wrong
  purged,    // older than maxAge when a purge ran, or ended by expire()
  evicted,   // the oldest of a full shard, to make room for a new one
  cleared,   // by clear()
};

class store {
 public:
  // Called once per challenge removed, after the store's locks are released, on the
  // thread that removed it: the verifying thread, the creating thread for an eviction,
  // the purge's executor, the caller of clear(), purgeNow() or expire(). `id` is valid
  // for the call only. An exception it throws is swallowed: the challenge is gone
  // either way, and the caller of verify or create gets its answer.
  using removalCallback = std::function<void(std::string_view id, removal why)>;

  using clock = std::chrono::steady_clock;
  static constexpr std::size_t purgeAfter = 100;
  static constexpr std::chrono::minutes maxAge{10};
  static constexpr std::size_t idLength = 20;
  static constexpr int maxDigits = 16;

  // `random` must outlive the store.
  explicit store(boost::asio::any_io_executor executor,
                 std::function<clock::time_point()> now = [] { return clock::now(); },
                 std::size_t maxLive = 1'000'000, randomSource& random = systemRandom());
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // Files a new challenge of `digits` digits; gives its id. Throws std::invalid_argument
  // unless 1 <= digits <= maxDigits, and std::system_error when the random source fails.
  std::string create(int digits);

  // Draws the challenge as a PNG of width × height into `png` without consuming it.
  // An id that is not filed gives false and leaves `png` as it was.
  bool render(std::string_view id, int width, int height, std::string& png) const;

  // Checks a typed answer. Empty → false, store untouched. Each byte is a position: a
  // digit is that digit, a space or a comma counts as 0, any other byte → false with
  // the store untouched. Otherwise the id is looked up and removed (consumed right or
  // wrong); true when the positions match the stored digits exactly, count included.
  bool verify(std::string_view id, std::string_view answer);

  // The challenges evicted to make room since the last call, for the caller to tell of.
  std::size_t takeEvictions() noexcept;
  std::size_t maxLive() const noexcept;

  // Removes every live challenge; each answers as never issued afterwards. The count of
  // creations towards the next purge and the evictions not yet noticed are kept.
  void clear();

  // Runs a purge on the calling thread now, as a posted one would run (a clock that
  // jumped ahead makes its challenges old at once). The count of creations towards the
  // next posted purge is kept.
  void purgeNow();

  // Ends one live challenge as a purge would: it is removed (told as purged) and
  // answers as a purged one from then on. False when the id is not filed.
  bool expire(std::string_view id);

  // Sets the observer of removals (an empty function: none). Set it before the store
  // is shared between threads: it is read without a lock.
  void onRemoval(removalCallback callback);

  // The number of live challenges, and the digits of a live challenge ("" when it is
  // not filed). Neither changes the store.
  std::size_t size() const;
  std::string digitsOf(std::string_view id) const;

 private:
  struct impl;
  std::shared_ptr<impl> impl_;  // shared so that a queued purge outlives no store
};

}  // namespace captcha
