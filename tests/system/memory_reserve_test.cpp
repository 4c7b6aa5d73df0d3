// The memory reserve under a capped address space: allocations that would fail are
// given its slices first, fail once it is spent, and the reserve fills again once the
// memory is given back.
#include "system/memory_reserve.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// The process's address space in bytes, as the kernel counts it against RLIMIT_AS.
rlim_t addressSpace() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) << 10;
  }
  return 0;
}

// Allocates 1 MiB blocks until one fails; how many went through.
std::size_t fill(std::vector<std::unique_ptr<char[]>>& blocks) {
  try {
    for (;;) blocks.emplace_back(new char[1u << 20]);
  } catch (const std::bad_alloc&) {
  }
  return blocks.size();
}

TEST(MemoryReserve, FailingAllocationsSpendItAndItFillsAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
#endif
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    hostsystem::holdMemoryReserve();
    // Room for 64 MiB more than the process maps now, the reserve included.
    const rlim_t cap = addressSpace() + (rlim_t{64} << 20);
    const rlimit limit{cap, cap};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(1024);
    const std::size_t first = fill(blocks);
    // The reserve's 32 MiB came on top of the cap's 64 MiB, all 8 slices of it.
    if (hostsystem::memoryReserveSlicesUsed() != 8 || first < 80) ::_exit(4);
    blocks.clear();
    hostsystem::refillMemoryReserve();
    const std::size_t second = fill(blocks);
    ::_exit(hostsystem::memoryReserveSlicesUsed() == 16 && second + 8 >= first ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
