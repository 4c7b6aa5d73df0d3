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

// From now on SIGTERM, and SIGINT unless it was ignored when the process started, end
// the process at once as they would by default (the state is all in memory, there is
// nothing to save), also where the default would do nothing: as PID 1 of a container,
// where the kernel drops signals left at their default action. There the process exits
// with 128 + the signal's number, the status a shell shows for a death by that signal.
void endOnStopSignals();

// The portable answers, which the ones above fall back to. Public so that they are
// tested on Linux too.
namespace portable {
void fillRandom(std::span<unsigned char> out);
unsigned usableCores();
int longestListenBacklog();
}  // namespace portable

}  // namespace hostsystem
