/*
 * Serves random bytes from a 4096-byte block per thread, so fill() needs no lock and the shared
 * source object holds no state.
 */
#include "captcha/random_source.hpp"

#include "system/host.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace captcha {
namespace {

class systemSource final : public randomSource {
 public:
  void fill(std::span<unsigned char> out) override {
    block& b = threadBlock();
    while (!out.empty()) {
      if (b.pos == b.bytes.size()) {
        hostsystem::fillRandom(b.bytes);
        // Only after the refill returns: if it throws, the block still counts as spent.
        b.pos = 0;
      }
      // With 20 bytes left, a request for 32 takes 20, refills, then takes 12.
      const std::size_t n = std::min(out.size(), b.bytes.size() - b.pos);
      std::copy_n(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.pos), n, out.begin());
      b.pos += n;
      out = out.subspan(n);
    }
  }

 private:
  struct block {
    std::array<unsigned char, 4096> bytes{};
    // Starts as spent, so the initial zeros are never handed out.
    std::size_t pos = bytes.size();
  };
  static block& threadBlock() {
    thread_local block b;
    return b;
  }
};

}  // namespace

randomSource& systemRandom() noexcept {
  static systemSource source;
  return source;
}

}  // namespace captcha
