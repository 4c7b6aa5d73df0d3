#include "captcha/captcha_store.hpp"

#include "captcha/captcha_picture.hpp"

#include <boost/asio/post.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// The bytes of one creation, taken from the store's source a block at a time: a
// challenge of six digits needs about 27 of them, so one call to the source serves it
// nearly always.
class draws {
 public:
  explicit draws(randomSource& source) : source_(source) {}
  unsigned char next() {
    if (pos_ == block_.size()) {
      source_.fill(block_);
      pos_ = 0;
    }
    return block_[pos_++];
  }

 private:
  randomSource& source_;
  std::array<unsigned char, 32> block_{};
  std::size_t pos_ = block_.size();
};

constexpr char idAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned idSymbols = sizeof idAlphabet - 1;
static_assert(idSymbols == 62);

// A uniform value below `n` by rejection: bytes at or above the largest multiple of n
// that fits in a byte are drawn again, so every residue is equally likely.
unsigned uniformBelow(draws& rnd, unsigned n) {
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

struct challenge {
  key id;
  store::clock::time_point created;
  std::uint8_t count = 0;
  std::array<char, store::maxDigits> digits{};
};

namespace mi = boost::multi_index;

// The challenges by id, and in creation order: purges and evictions take the oldest.
using table = mi::multi_index_container<
    challenge, mi::indexed_by<mi::hashed_unique<mi::member<challenge, key, &challenge::id>, keyHash>, mi::sequenced<>>>;
constexpr int byAge = 1;

}  // namespace

// The challenges are spread over shards by id, each with its own lock, table and share
// of the budget, so that the I/O threads creating challenges at once seldom meet on a
// lock. A store small enough to have one shard keeps the creation order of the whole
// store.
struct store::impl {
  static constexpr std::size_t oneShardUpTo = 64 * 1024;
  static constexpr std::size_t shards = 16;
  // A purge with an observer removes at most this many challenges per holding of a
  // shard's lock, keeping their ids on the stack to tell of them once it is released.
  static constexpr std::size_t purgeBatch = 64;

  struct shard {
    // Removes challenges older than maxAge, oldest first, at most `room` of them; their
    // ids go to `gone` when it is given. Gives how many went.
    std::size_t purge(clock::time_point at, key* gone, std::size_t room) {
      const std::lock_guard guard(mu);
      auto& order = challenges.get<byAge>();
      std::size_t n = 0;
      for (; n < room && !order.empty() && order.front().created + maxAge < at; ++n) {
        if (gone != nullptr) gone[n] = order.front().id;
        order.pop_front();
      }
      return n;
    }

    mutable std::mutex mu;
    table challenges;
    std::size_t maxLive = 0;
  };

  impl(boost::asio::any_io_executor ex, std::function<clock::time_point()> clockFn, std::size_t limit,
       randomSource& source)
      : executor(std::move(ex)),
        now(std::move(clockFn)),
        random(source),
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

  void purge(clock::time_point at) {
    for (std::size_t i = 0; i < shardCount; ++i) {
      if (!onRemoval) {
        parts[i].purge(at, nullptr, std::numeric_limits<std::size_t>::max());
        continue;
      }
      std::array<key, purgeBatch> gone;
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
  randomSource& random;
  const std::size_t maxLive;
  const std::size_t shardCount;
  const std::unique_ptr<shard[]> parts;
  store::removalCallback onRemoval;     // set before use, then only read
  std::atomic<std::size_t> created{0};  // creations since the last purge began
  std::atomic<bool> purgePosted{false};
  std::atomic<std::size_t> evicted{0};  // since the last takeEvictions
};

store::store(boost::asio::any_io_executor executor, std::function<clock::time_point()> now, std::size_t maxLive,
             randomSource& random)
    : impl_(std::make_shared<impl>(std::move(executor), std::move(now), std::max<std::size_t>(maxLive, 1), random)) {
  prepareDigits();  // at start-up rather than in the first challenge's reply
}

std::string store::create(int digits) {
  if (digits < 1 || digits > maxDigits) {
    throw std::invalid_argument("captcha::store::create: digits out of range");
  }
  draws rnd(impl_->random);
  challenge c;
  c.count = static_cast<std::uint8_t>(digits);
  for (int i = 0; i < digits; ++i) {
    c.digits[i] = static_cast<char>('0' + uniformBelow(rnd, 10));
  }

  std::optional<key> gone;
  for (bool filed = false; !filed;) {
    for (char& ch : c.id) {
      ch = idAlphabet[uniformBelow(rnd, idSymbols)];
    }
    impl::shard& part = impl_->shardOf(c.id);
    const std::lock_guard guard(part.mu);
    c.created = impl_->now();  // read under the lock, so that the creation order runs in clock order
    filed = part.challenges.insert(c).second;  // false: an id already filed, so draw another
    if (filed && part.challenges.size() > part.maxLive) {
      auto& order = part.challenges.get<byAge>();
      gone = order.front().id;
      order.pop_front();
    }
  }
  if (gone) {
    impl_->evicted.fetch_add(1, std::memory_order_relaxed);
    if (impl_->onRemoval) impl_->notify(*gone, removal::evicted);
  }

  // One purge pending at a time: it covers every creation made before it runs.
  if (impl_->created.fetch_add(1, std::memory_order_relaxed) + 1 > purgeAfter &&
      !impl_->purgePosted.exchange(true, std::memory_order_acq_rel)) {
    try {
      boost::asio::post(impl_->executor, [weak = std::weak_ptr<impl>(impl_)] {
        if (const std::shared_ptr<impl> self = weak.lock()) {
          // Reset before the walk: creations from now on count towards the next purge.
          self->created.store(0, std::memory_order_relaxed);
          self->purgePosted.store(false, std::memory_order_release);
          self->purge(self->now());
        }
      });
    } catch (...) {
      // The challenge is filed all the same; the next creation posts the purge.
      impl_->purgePosted.store(false, std::memory_order_release);
    }
  }
  return std::string(c.id.data(), c.id.size());
}

bool store::render(std::string_view id, int width, int height, std::string& png) const {
  key k;
  if (!keyOf(id, k)) {
    return false;
  }
  challenge c;
  {
    const impl::shard& part = impl_->shardOf(k);
    const std::lock_guard guard(part.mu);
    const auto it = part.challenges.find(k);
    if (it == part.challenges.end()) {
      return false;
    }
    c = *it;
  }
  std::string out;
  if (!drawDigits(std::string_view(c.digits.data(), c.count), width, height, seedOf(k), out)) {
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
    c = *it;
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

std::size_t store::takeEvictions() noexcept {
  // Read first: a store that evicts nothing costs its callers no write to a shared line.
  if (impl_->evicted.load(std::memory_order_relaxed) == 0) return 0;
  return impl_->evicted.exchange(0, std::memory_order_relaxed);
}

std::size_t store::maxLive() const noexcept { return impl_->maxLive; }

void store::clear() {
  for (std::size_t i = 0; i < impl_->shardCount; ++i) {
    impl::shard& part = impl_->parts[i];
    table all;  // freed, and told of, once the lock is released
    {
      const std::lock_guard guard(part.mu);
      all.swap(part.challenges);
    }
    if (!impl_->onRemoval) continue;
    for (const challenge& c : all.get<byAge>()) impl_->notify(c.id, removal::cleared);
  }
}

void store::purgeNow() { impl_->purge(impl_->now()); }

bool store::expire(std::string_view id) {
  key k;
  if (!keyOf(id, k)) {
    return false;
  }
  {
    impl::shard& part = impl_->shardOf(k);
    const std::lock_guard guard(part.mu);
    const auto it = part.challenges.find(k);
    if (it == part.challenges.end()) {
      return false;
    }
    part.challenges.erase(it);
  }
  if (impl_->onRemoval) impl_->notify(k, removal::purged);
  return true;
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
  return std::string(it->digits.data(), it->count);
}

}  // namespace captcha
