#pragma once
// What the server asks of the operating system that not every system answers the same
// way. Each question has one answer here: Linux's own call where it has one, and a
// portable one for everything else, so that another system's build has this unit alone
// to look at.
#include <functional>
#include <span>

namespace hostsystem {

// Fills `out` with bytes from the system's cryptographic random source. Throws
// std::system_error when the source fails.
void fillRandom(std::span<unsigned char> out);

// The CPUs this process may run on (a CPU set or taskset narrows them), at least one.
unsigned usableCores();

// The longest accept queue the system allows a listening socket, at least SOMAXCONN.
int longestListenBacklog();

// From now on a write to a pipe or socket whose reader has gone fails with EPIPE, which
// every writer here takes as a value, instead of ending the process by SIGPIPE: a log
// reader that quits must not take the server with it.
void ignoreBrokenPipes();

// From now on SIGTERM, and SIGINT unless it was ignored when the process started, are
// taken by a thread of their own: it runs `beforeEnd` (which bounds its own time), then
// ends the process as the signal's default action does, also where that action would
// do nothing: as PID 1 of a container, where the kernel drops signals left at their
// default. There the process exits with 128 + the signal's number, the status a shell
// shows for a death by that signal. A second such signal while `beforeEnd` runs ends
// the process at once. Called once.
void endOnStopSignals(std::function<void()> beforeEnd);

// The portable answers, which the ones above fall back to. Public so that they are
// tested on Linux too.
namespace portable {
void fillRandom(std::span<unsigned char> out);
unsigned usableCores();
int longestListenBacklog();
}  // namespace portable

}  // namespace hostsystem
