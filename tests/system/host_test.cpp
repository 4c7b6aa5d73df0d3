#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "system/host.hpp"

namespace {

using fillFunction = void (*)(std::span<unsigned char>);

// Both sources fill buffers longer than one getentropy call serves, to the last byte.
TEST(HostRandom, FillsEveryPartOfALongBuffer) {
  for (const fillFunction fill : {&hostsystem::fillRandom, &hostsystem::portable::fillRandom}) {
    std::vector<unsigned char> a(1000), b(1000);
    fill(a);
    fill(b);
    EXPECT_NE(a, b);
    // A 100-byte stretch left all zero would be a part not filled.
    for (std::size_t at = 0; at < a.size(); at += 100) {
      const auto from = a.begin() + static_cast<std::ptrdiff_t>(at);
      EXPECT_TRUE(std::any_of(from, from + 100, [](unsigned char c) { return c != 0; }))
          << "bytes " << at << " to " << at + 99 << " all zero";
    }
    std::array<unsigned char, 0> none{};
    fill(none);
  }
}

TEST(HostCores, CountsOnlyTheCpusTheProcessMayRunOn) {
  EXPECT_GE(hostsystem::usableCores(), 1u);
  EXPECT_GE(hostsystem::portable::usableCores(), 1u);
  // Narrowed to one CPU (as taskset would), the answer is one. Affinity is per thread,
  // so a thread of its own is narrowed.
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    narrowed = hostsystem::usableCores();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

TEST(HostBacklog, IsAtLeastSomaxconn) {
  EXPECT_EQ(hostsystem::portable::longestListenBacklog(), SOMAXCONN);
  EXPECT_GE(hostsystem::longestListenBacklog(), SOMAXCONN);
}

}  // namespace
