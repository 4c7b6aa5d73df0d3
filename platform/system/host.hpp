#pragma once
// What the server asks of the operating system that not every system answers the same
// way. Each question has one answer here: Linux's own call where it has one, and a
// portable one for everything else, so that another system's build has this unit alone
// to look at.
#include <span>

namespace hostsystem {

// Fills `out` with bytes from the system's cryptographic random source. Throws
// std::system_error when the source fails.
void fillRandom(std::span<unsigned char> out);

// The CPUs this process may run on (a CPU set or taskset narrows them), at least one.
unsigned usableCores();

// The longest accept queue the system allows a listening socket, at least SOMAXCONN.
int longestListenBacklog();

// The portable answers, which the ones above fall back to. Public so that they are
// tested on Linux too.
namespace portable {
void fillRandom(std::span<unsigned char> out);
unsigned usableCores();
int longestListenBacklog();
}  // namespace portable

}  // namespace hostsystem
