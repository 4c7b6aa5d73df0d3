// The global allocation functions of a test binary, replaced so that its tests can make
// chosen allocations fail. Include this in one file of the binary, which defines
// testAllocation(): the memory for `size` bytes, or nullptr for an allocation that fails.
// Clang links ThreadSanitizer's runtime statically, with allocation functions of its own
// that clash with these: add such a binary with lg_add_allocation_test (tests/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

void* testAllocation(std::size_t size) noexcept;

namespace testing_support {
// Out of line, so that the compiler does not pair the free() with a new expression.
[[gnu::noinline]] inline void releaseAllocation(void* p) noexcept { std::free(p); }
}  // namespace testing_support

void* operator new(std::size_t size) {
  if (void* p = testAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = testAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return testAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return testAllocation(size); }
void operator delete(void* p) noexcept { testing_support::releaseAllocation(p); }
void operator delete[](void* p) noexcept { testing_support::releaseAllocation(p); }
void operator delete(void* p, std::size_t) noexcept { testing_support::releaseAllocation(p); }
void operator delete[](void* p, std::size_t) noexcept { testing_support::releaseAllocation(p); }
