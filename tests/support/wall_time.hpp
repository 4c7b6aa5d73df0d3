// The inspector's times read back: RFC 3339 text as a wall-clock time, and whether two
// times are one instant as a busy machine sees it.
#pragma once

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace testing_support {

using wallTime = std::chrono::system_clock::time_point;

// "2026-12-21T23:40:01.123Z" as a time; the epoch for anything else.
inline wallTime timeOf(const json::value& v) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!v.asString() ||
      std::sscanf(v.asString()->c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7) {
    return {};
  }
  const std::chrono::sys_days day{std::chrono::year{y} / mo / d};
  return day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         std::chrono::milliseconds(ms);
}

// Within a few seconds of each other.
inline ::testing::AssertionResult near(wallTime a, wallTime b) {
  using namespace std::chrono_literals;
  if (a - b < 5s && b - a < 5s) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::chrono::duration_cast<std::chrono::milliseconds>(a - b).count()
                                       << " ms apart";
}

}  // namespace testing_support
