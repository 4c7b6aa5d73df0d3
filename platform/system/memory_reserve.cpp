#include "system/memory_reserve.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace hostsystem {
namespace {

// Pages mapped but never touched: they cost address space, not memory, which is what a
// capped address space runs out of; unmapping a slice gives it back to the allocator.
constexpr std::size_t sliceBytes = 4u << 20;
constexpr std::size_t sliceCount = 8;

std::mutex reserveLock;
std::array<void*, sliceCount> slices{};
std::atomic<std::size_t> missing{sliceCount};
std::atomic<unsigned long> used{0};
std::atomic<bool> installed{false};

// Fills the empty slots; under reserveLock.
void mapMissing() noexcept {
  for (void*& slice : slices) {
    if (slice != nullptr) continue;
    void* p = ::mmap(nullptr, sliceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    slice = p;
    missing.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Called by operator new when an allocation fails: gives one slice back to the system
// for the allocator's retry, or, with none left, lets the allocation fail.
void giveSlice() {
  {
    const std::lock_guard hold(reserveLock);
    for (void*& slice : slices) {
      if (slice == nullptr) continue;
      ::munmap(slice, sliceBytes);
      slice = nullptr;
      missing.fetch_add(1, std::memory_order_relaxed);
      used.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  throw std::bad_alloc();
}

// glibc gives each thread that allocates at the same time as another an arena of its
// own, and each one reserves 64 MiB of address space: under a capped address space a
// few threads would take it all before any memory is used. There the arenas are limited
// to what a quarter of the cap holds.
void fitArenasToAddressSpace() noexcept {
#if defined(__GLIBC__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  constexpr rlim_t arenaBytes = rlim_t{64} << 20;
  const rlim_t arenas = limit.rlim_cur / 4 / arenaBytes;
  ::mallopt(M_ARENA_MAX, static_cast<int>(arenas < 1 ? 1 : arenas > 64 ? 64 : arenas));
#endif
}

}  // namespace

void holdMemoryReserve() noexcept {
  if (installed.exchange(true)) return;
  fitArenasToAddressSpace();
  {
    const std::lock_guard hold(reserveLock);
    mapMissing();
  }
  if (std::get_new_handler() == nullptr) std::set_new_handler(giveSlice);
}

void refillMemoryReserve() noexcept {
  if (missing.load(std::memory_order_relaxed) == 0 || !installed.load(std::memory_order_relaxed)) return;
  const std::lock_guard hold(reserveLock);
  mapMissing();
}

unsigned long memoryReserveSlicesUsed() noexcept { return used.load(std::memory_order_relaxed); }

}  // namespace hostsystem
