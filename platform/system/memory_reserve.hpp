#pragma once
// A reserve of memory for the moment the process runs out of it. The first allocations
// that would fail are given the reserve's pages instead, one slice at a time, so that
// code that is unwinding after a failure (and whose cleanup allocates too) can finish,
// and the process lives on; an allocation fails only once the reserve is spent.

namespace hostsystem {

// Maps the reserve and installs the allocation failure handler that gives it out (not
// where a handler is installed already), and fits the allocator to a capped address
// space. Later calls do nothing.
void holdMemoryReserve() noexcept;

// Maps again the slices that were given out, as far as the system allows. Cheap while
// the reserve is whole.
void refillMemoryReserve() noexcept;

// Slices of the reserve given out since the start.
unsigned long memoryReserveSlicesUsed() noexcept;

}  // namespace hostsystem
