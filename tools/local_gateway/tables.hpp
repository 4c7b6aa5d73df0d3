// What the program's two tables share: the instants they hold and the proof that their
// one mutex is held.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace gateway {

// Instants come from a clock that never runs backwards: in the program, the gateway's
// clock (gateway_clock.hpp), which a test may move ahead.
using clock = std::chrono::steady_clock;
using instant = clock::time_point;
using clockFunction = std::function<instant()>;
inline instant readClock() { return clock::now(); }

// Held around the table work itself, and only there: never across a wait, a log line,
// a reply or a CAPTCHA. Every table step takes one as proof that `mu` is held.
using tableLock = std::lock_guard<std::mutex>;

}  // namespace gateway
