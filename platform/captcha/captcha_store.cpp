#include "captcha/captcha_store.hpp"

#include "captcha/captcha_picture.hpp"
#include "system/host.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace captcha {
namespace {

using key = std::array<char, store::idLength>;

// Ids are random, so their first eight bytes spread well over the buckets; a caller
// choosing the id it looks up only picks which bucket it walks.
struct keyHash {
  std::size_t operator()(const key& k) const noexcept {
    std::uint64_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

// Random bytes from the system, fetched a block at a time: a challenge takes about 30,
// and a block serves about a hundred challenges for one system call. Each thread keeps
// its own block; a byte is handed out once.
class randomBytes {
 public:
  unsigned char next() {
    if (pos_ == buf_.size()) {
      fill();
    }
    return buf_[pos_++];
  }

 private:
  void fill() {
    hostsystem::fillRandom(buf_);
    pos_ = 0;
  }

  std::array<unsigned char, 4096> buf_{};
  std::size_t pos_ = buf_.size();
};

randomBytes& threadRandomBytes() {
  thread_local randomBytes bytes;
  return bytes;
}

constexpr char idAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned idSymbols = sizeof idAlphabet - 1;
static_assert(idSymbols == 62);

// A uniform value below `n` by rejection: bytes at or above the largest multiple of n
// that fits in a byte are drawn again, so every residue is equally likely.
unsigned uniformBelow(randomBytes& rnd, unsigned n) {
  const unsigned limit = 256 / n * n;
  for (;;) {
    const unsigned b = rnd.next();
    if (b < limit) {
      return b % n;
    }
  }
}

// Seeds the picture's jitter from the id, so one challenge always draws the same way.
std::uint64_t seedOf(const key& k) {
  std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
  for (const char c : k) {
    h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  }
  return h;
}

bool keyOf(std::string_view id, key& k) {
  if (id.size() != k.size()) {
    return false;
  }
  std::memcpy(k.data(), id.data(), k.size());
  return true;
}

}  // namespace

// A shard's lock. What it guards takes about a microsecond (a few memory accesses in
// a large table), while a thread that sleeps on a held lock costs two system calls and
// a wake-up of several microseconds. So a thread that finds the lock held tries again
// for about as long as the table work takes before it sleeps.
class briefLock {
 public:
  void lock() {
    for (int i = 0; i < spins; ++i) {
      if (mu_.try_lock()) return;
      pause();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int spins = 50;  // a pause is some tens of nanoseconds
  static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex mu_;
};

struct challenge;
using slot = std::pair<const key, challenge>;

// One live challenge. The challenges form a doubly linked list in creation order
// through the map's nodes (which never move), so a verify unlinks in O(1) and the
// purge walks from the oldest.
struct challenge {
  slot* older = nullptr;
  slot* newer = nullptr;
  store::clock::time_point created;
  std::uint8_t count = 0;
  std::array<char, store::maxDigits> digits{};
};

// The challenges are spread over shards by id, each with its own lock, table and
// creation order: the I/O threads that make challenges meet on one shard's lock only
// when their ids fall into it, rather than on every creation. A shard holds its share
// of the budget, and its purge and its evictions walk its own creation order.
struct store::impl {
  using table = std::unordered_map<key, challenge, keyHash>;

  // A store of up to this many challenges keeps them in one shard, so that its budget
  // and its purge follow the creation order of the whole store; a larger one has
  // `shards` of them.
  static constexpr std::size_t oneShardUpTo = 64 * 1024;
  static constexpr std::size_t shards = 16;

  struct shard {
    // Takes `s` out of the creation-order list; the caller takes it out of the table.
    void unlink(slot& s) {
      challenge& c = s.second;
      (c.older != nullptr ? c.older->second.newer : oldest) = c.newer;
      (c.newer != nullptr ? c.newer->second.older : newest) = c.older;
    }

    // Removes challenges older than maxAge from the oldest on, at most `room` of them
    // (their ids go to `gone` when it is given); gives how many.
    std::size_t purge(clock::time_point at, key* gone, std::size_t room) {
      const std::lock_guard guard(mu);
      std::size_t n = 0;
      while (n < room && oldest != nullptr && oldest->second.created + maxAge < at) {
        const key k = oldest->first;  // a copy: the node goes with the erase
        unlink(*oldest);
        challenges.erase(k);
        if (gone != nullptr) gone[n] = k;
        ++n;
      }
      return n;
    }

    // Takes every challenge out, to be freed (and told of) once the lock is released.
    table takeAll() {
      table all;
      const std::lock_guard guard(mu);
      all.swap(challenges);
      oldest = newest = nullptr;
      return all;
    }

    // Makes room for one more challenge: the oldest goes first. (Each creation makes
    // room before it files, so the shard never holds more than maxLive and one removal
    // is enough.) Gives the removed node, to be freed once the lock is released.
    table::node_type evictForOneMore() {
      if (challenges.size() < maxLive || oldest == nullptr) return {};
      slot* s = oldest;
      unlink(*s);
      ++evicted;
      return challenges.extract(s->first);
    }

    // Files `node` as the newest challenge; gives its slot, or nullptr (and the node
    // back) when its id is filed already.
    slot* file(table::node_type& node) {
      auto result = challenges.insert(std::move(node));
      if (!result.inserted) {
        node = std::move(result.node);
        return nullptr;
      }
      slot* s = &*result.position;
      s->second.older = newest;
      (newest != nullptr ? newest->second.newer : oldest) = s;
      newest = s;
      return s;
    }

    mutable briefLock mu;
    table challenges;
    slot* oldest = nullptr;
    slot* newest = nullptr;
    std::size_t maxLive = 0;  // this shard's share of the budget
    std::size_t evicted = 0;  // since the last notice
  };

  // Each shard's table grows with use rather than taking room for its whole share at
  // start: a budget of a million challenges would otherwise cost about 8 MiB of bucket
  // arrays before the first request, where a test session holds a handful. Growing a
  // shard's table rehashes only that shard, under its own lock.
  impl(boost::asio::any_io_executor ex, std::function<clock::time_point()> clockFn, std::size_t limit)
      : executor(std::move(ex)),
        now(std::move(clockFn)),
        maxLive(limit),
        shardCount(limit <= oneShardUpTo ? 1 : shards),
        parts(std::make_unique<shard[]>(shardCount)) {
    for (std::size_t i = 0; i < shardCount; ++i) {
      parts[i].maxLive = maxLive / shardCount + (i < maxLive % shardCount ? 1 : 0);
    }
  }

  // The shard of an id: from bytes the table's hash does not use, mixed, since the
  // characters of an id take only 62 of a byte's values.
  shard& shardOf(const key& k) const {
    std::uint64_t h;
    std::memcpy(&h, k.data() + 8, sizeof h);
    return parts[static_cast<std::size_t>((h * 0x9E3779B97F4A7C15u) >> 32) % shardCount];
  }

  // A table node for `c`, made without the lock: each thread keeps a table whose only
  // use is to make nodes, so that making one costs the node's allocation alone.
  static table::node_type makeNode(const challenge& c) {
    thread_local table nursery;
    return nursery.extract(nursery.try_emplace(key{}, c).first);
  }

  // With an observer, a shard is purged a batch at a time, so that the ids to tell of
  // are kept on the stack and told of between two holdings of the lock.
  void purge(clock::time_point at) {
    created.store(0, std::memory_order_relaxed);
    for (std::size_t i = 0; i < shardCount; ++i) {
      if (!onRemoval) {
        parts[i].purge(at, nullptr, std::numeric_limits<std::size_t>::max());
        continue;
      }
      std::array<key, 64> gone;
      for (std::size_t n = gone.size(); n == gone.size();) {
        n = parts[i].purge(at, gone.data(), gone.size());
        for (std::size_t j = 0; j < n; ++j) notify(gone[j], removal::purged);
      }
    }
  }

  void notify(const key& k, removal why) const noexcept {
    try {
      onRemoval(std::string_view(k.data(), k.size()), why);
    } catch (...) {
      // the observer misses one removal; the store and its caller go on
    }
  }

  const boost::asio::any_io_executor executor;
  const std::function<clock::time_point()> now;
  const std::size_t maxLive;
  const std::size_t shardCount;
  const std::unique_ptr<shard[]> parts;
  store::removalCallback onRemoval;  // set before use, then only read
  std::atomic<std::size_t> created{0};  // creations since the last purge
  // Whether some shard's evicted > 0, and when the next notice may be given; the notice
  // itself is taken under noticeMu.
  std::atomic<bool> noticePending{false};
  std::atomic<clock::rep> nextNotice{std::numeric_limits<clock::rep>::min()};
  std::mutex noticeMu;
};

store::store(boost::asio::any_io_executor executor, std::function<clock::time_point()> now, std::size_t maxLive)
    : impl_(std::make_shared<impl>(std::move(executor), std::move(now), std::max<std::size_t>(maxLive, 1))) {
  prepareDigits();  // at start-up rather than in the first challenge's reply
}

std::string store::create(int digits) {
  if (digits < 1 || digits > maxDigits) {
    throw std::invalid_argument("captcha::store::create: digits out of range");
  }
  randomBytes& rnd = threadRandomBytes();
  challenge c;
  c.count = static_cast<std::uint8_t>(digits);
  for (int i = 0; i < digits; ++i) {
    c.digits[i] = static_cast<char>('0' + uniformBelow(rnd, 10));
  }

  // The lock covers the table work alone: the new node is made before it is taken,
  // and an evicted node is freed after it is released.
  impl::table::node_type node = impl::makeNode(c);
  impl::table::node_type gone;
  key k;
  for (slot* filed = nullptr; filed == nullptr;) {
    for (char& ch : node.key()) {
      ch = idAlphabet[uniformBelow(rnd, idSymbols)];
    }
    impl::shard& part = impl_->shardOf(node.key());
    const std::lock_guard guard(part.mu);
    node.mapped().created = impl_->now();  // read under the lock, so the list runs in clock order
    if (!gone) {
      gone = part.evictForOneMore();
      if (gone) impl_->noticePending.store(true, std::memory_order_relaxed);
    }
    filed = part.file(node);  // nullptr: an id already filed, so draw another
    if (filed != nullptr) k = filed->first;
  }
  if (gone && impl_->onRemoval) impl_->notify(gone.key(), removal::evicted);

  if (impl_->created.fetch_add(1, std::memory_order_relaxed) + 1 > purgeAfter) {
    boost::asio::post(impl_->executor, [weak = std::weak_ptr<impl>(impl_)] {
      if (const std::shared_ptr<impl> self = weak.lock()) {
        self->purge(self->now());
      }
    });
  }
  return std::string(k.data(), k.size());
}

bool store::render(std::string_view id, int width, int height, std::string& png) const {
  key k;
  if (!keyOf(id, k)) {
    return false;
  }
  std::array<char, maxDigits> digits;
  std::size_t count = 0;
  {
    const impl::shard& part = impl_->shardOf(k);
    const std::lock_guard guard(part.mu);
    const auto it = part.challenges.find(k);
    if (it == part.challenges.end()) {
      return false;
    }
    digits = it->second.digits;
    count = it->second.count;
  }
  std::string out;
  if (!drawDigits(std::string_view(digits.data(), count), width, height, seedOf(k), out)) {
    return false;
  }
  png = std::move(out);
  return true;
}

bool store::verify(std::string_view id, std::string_view answer) {
  if (answer.empty()) {
    return false;
  }
  for (const char ch : answer) {
    if ((ch < '0' || ch > '9') && ch != ' ' && ch != ',') {
      return false;
    }
  }
  key k;
  if (!keyOf(id, k)) {
    return false;
  }
  challenge c;
  {
    impl::shard& part = impl_->shardOf(k);
    const std::lock_guard guard(part.mu);
    const auto it = part.challenges.find(k);
    if (it == part.challenges.end()) {
      return false;
    }
    c = it->second;
    part.unlink(*it);
    part.challenges.erase(it);
  }
  if (impl_->onRemoval) impl_->notify(k, removal::consumed);
  if (answer.size() != c.count) {
    return false;
  }
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const char typed = answer[i] == ' ' || answer[i] == ',' ? '0' : answer[i];
    if (typed != c.digits[i]) {
      return false;
    }
  }
  return true;
}

std::size_t store::takeEvictionNotice() {
  if (!impl_->noticePending.load(std::memory_order_relaxed)) {
    return 0;
  }
  const clock::time_point now = impl_->now();
  if (now.time_since_epoch().count() < impl_->nextNotice.load(std::memory_order_relaxed)) {
    return 0;
  }
  const std::lock_guard noticeGuard(impl_->noticeMu);
  if (now.time_since_epoch().count() < impl_->nextNotice.load(std::memory_order_relaxed)) {
    return 0;  // another caller gave the notice meanwhile
  }
  std::size_t evicted = 0;
  for (std::size_t i = 0; i < impl_->shardCount; ++i) {
    const std::lock_guard guard(impl_->parts[i].mu);
    evicted += std::exchange(impl_->parts[i].evicted, 0);
  }
  if (evicted == 0) {
    return 0;
  }
  impl_->nextNotice.store((now + noticeInterval).time_since_epoch().count(), std::memory_order_relaxed);
  impl_->noticePending.store(false, std::memory_order_relaxed);
  return evicted;
}

std::size_t store::maxLive() const noexcept { return impl_->maxLive; }

void store::clear() {
  for (std::size_t i = 0; i < impl_->shardCount; ++i) {
    const impl::table all = impl_->parts[i].takeAll();
    if (!impl_->onRemoval) continue;
    for (const auto& [k, c] : all) impl_->notify(k, removal::cleared);
  }
}

void store::onRemoval(removalCallback callback) { impl_->onRemoval = std::move(callback); }

std::size_t store::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < impl_->shardCount; ++i) {
    const std::lock_guard guard(impl_->parts[i].mu);
    n += impl_->parts[i].challenges.size();
  }
  return n;
}

std::string store::digitsOf(std::string_view id) const {
  key k;
  if (!keyOf(id, k)) {
    return {};
  }
  const impl::shard& part = impl_->shardOf(k);
  const std::lock_guard guard(part.mu);
  const auto it = part.challenges.find(k);
  if (it == part.challenges.end()) {
    return {};
  }
  return std::string(it->second.digits.data(), it->second.count);
}

}  // namespace captcha
