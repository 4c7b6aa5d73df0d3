// The request ledger: the memory one key holds, and the cost of a plain config
// request's ledger steps (record, then the over-limit test) for new and known keys;
// each at the threshold of 0 (no options) and of 5 (--free-requests 5).
#include "request_ledger.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using gateway::requestLedger;
using gateway::tableLock;

// A UUID-shaped installation id, 36 bytes, different for every n.
std::string installationID(std::uint64_t n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(n & 0xffffffff),
                static_cast<unsigned long long>(n));
  return text;
}

// Heap in use (mallinfo2) per key, for 200 000 keys of 36 bytes.
// The argument of each benchmark is the threshold.
void BM_MemoryPerLedgerKey(benchmark::State& state) {
  constexpr int count = 200'000;
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back(installationID(static_cast<std::uint64_t>(i)));
  for (auto _ : state) {
    std::mutex mu;
    const auto before = mallinfo2().uordblks;
    {
      requestLedger ledger(gateway::readClock, {}, static_cast<std::uint32_t>(state.range(0)));
      const tableLock hold(mu);
      for (const std::string& k : keys) {
        ledger.record(hold, k);
        benchmark::DoNotOptimize(ledger.overLimit(hold, k));
      }
      const auto after = mallinfo2().uordblks;
      state.counters["bytes_per_key"] = static_cast<double>(after - before) / count;
    }
  }
}
BENCHMARK(BM_MemoryPerLedgerKey)->Arg(0)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

// One plain request's ledger steps for a key seen before, among 100 000 known keys.
void BM_RecordKnownKey(benchmark::State& state) {
  std::mutex mu;
  requestLedger ledger(gateway::readClock, {}, static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::string> keys;
  for (int i = 0; i < 100'000; ++i) keys.push_back(installationID(static_cast<std::uint64_t>(i)));
  {
    const tableLock hold(mu);
    for (const std::string& k : keys) ledger.record(hold, k);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const tableLock hold(mu);
    const std::string& k = keys[i++ % keys.size()];
    ledger.record(hold, k);
    benchmark::DoNotOptimize(ledger.overLimit(hold, k));
  }
}
BENCHMARK(BM_RecordKnownKey)->Arg(0)->Arg(5);

// The same for a key never seen before (the table grows).
void BM_RecordNewKey(benchmark::State& state) {
  std::mutex mu;
  requestLedger ledger(gateway::readClock, {}, static_cast<std::uint32_t>(state.range(0)));
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string k = installationID(n++);
    state.ResumeTiming();
    const tableLock hold(mu);
    ledger.record(hold, k);
    benchmark::DoNotOptimize(ledger.overLimit(hold, k));
  }
}
BENCHMARK(BM_RecordNewKey)->Arg(0)->Arg(5);

}  // namespace
