// Cost of one CAPTCHA challenge as the config endpoint makes it (creation, a 240 x 80
// picture, base64 of the picture), each part alone, and the memory per live challenge.
#include "captcha/base64.hpp"
#include "captcha/captcha_picture.hpp"
#include "captcha/captcha_store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using captcha::store;

// A clock that moves ten seconds per reading, so that with the purge run every
// iteration the store settles at the size that steady traffic leaves it.
struct steadyTraffic {
  boost::asio::io_context io;
  std::shared_ptr<std::atomic<store::clock::rep>> ticks = std::make_shared<std::atomic<store::clock::rep>>(0);
  store s{io.get_executor(), [t = ticks] {
            return store::clock::time_point(
                store::clock::duration(t->fetch_add(std::chrono::nanoseconds(std::chrono::seconds(10)).count())));
          }};

  void runPurges() {
    io.restart();
    io.poll();
  }
};

void BM_Challenge(benchmark::State& state) {
  steadyTraffic t;
  double pngBytes = 0;
  for (auto _ : state) {
    const std::string id = t.s.create(6);
    std::string png;
    t.s.render(id, 240, 80, png);
    std::string image = captcha::base64Encode(png);
    benchmark::DoNotOptimize(image.data());
    pngBytes += static_cast<double>(png.size());
    t.runPurges();
  }
  state.counters["png_bytes"] = benchmark::Counter(pngBytes, benchmark::Counter::kAvgIterations);
  state.counters["live"] = static_cast<double>(t.s.size());
}
BENCHMARK(BM_Challenge);

void BM_Create(benchmark::State& state) {
  steadyTraffic t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.s.create(6));
    t.runPurges();
  }
  state.counters["live"] = static_cast<double>(t.s.size());
}
BENCHMARK(BM_Create);

// Creation and verification from several threads at once on one store of the
// server's size (16 shards), as the I/O threads make and check challenges; the first
// thread also runs the purges the creations post.
void BM_CreateAndVerifyThreaded(benchmark::State& state) {
  static boost::asio::io_context io;
  static store s(io.get_executor());
  for (auto _ : state) {
    const std::string id = s.create(6);
    benchmark::DoNotOptimize(s.verify(id, "000000"));
    if (state.thread_index() == 0) {
      io.restart();
      io.poll();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateAndVerifyThreaded)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Pictures of other digits and seeds each time, as challenges come; the sizes of the
// files, their mean, least and largest.
void BM_Picture(benchmark::State& state) {
  captcha::prepareDigits();
  std::uint64_t seed = 0;
  double pngBytes = 0;
  double least = 1e9;
  double largest = 0;
  std::string digits(6, '0');
  std::string png;
  for (auto _ : state) {
    ++seed;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      digits[i] = static_cast<char>('0' + (seed * 0x9e3779b97f4a7c15u >> (40 + 4 * i)) % 10);
    }
    captcha::drawDigits(digits, 240, 80, seed, png);
    const auto size = static_cast<double>(png.size());
    pngBytes += size;
    least = std::min(least, size);
    largest = std::max(largest, size);
  }
  state.counters["png_bytes"] = benchmark::Counter(pngBytes, benchmark::Counter::kAvgIterations);
  state.counters["png_bytes_min"] = least;
  state.counters["png_bytes_max"] = largest;
}
BENCHMARK(BM_Picture);

void BM_Base64(benchmark::State& state) {
  std::string png;
  captcha::drawDigits("407193", 240, 80, 1, png);
  for (auto _ : state) {
    benchmark::DoNotOptimize(captcha::base64Encode(png));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * png.size()));
  state.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_Base64);

// Heap in use (mallinfo2) per live challenge, 100 000 of them filed in one store whose
// clock never moves, so that the purges remove none.
void BM_MemoryPerLiveChallenge(benchmark::State& state) {
  constexpr int count = 100'000;
  for (auto _ : state) {
    boost::asio::io_context io;
    const auto before = mallinfo2().uordblks;
    {
      store s(io.get_executor(), [] { return store::clock::time_point(); });
      for (int i = 0; i < count; ++i) {
        s.create(6);
        io.restart();
        io.poll();
      }
      const auto after = mallinfo2().uordblks;
      state.counters["bytes_per_challenge"] = static_cast<double>(after - before) / count;
      state.counters["live"] = static_cast<double>(s.size());
    }
  }
}
BENCHMARK(BM_MemoryPerLiveChallenge)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
