// The inspector's defaults and bounds that the command line needs too, kept apart so
// that reading the settings pulls in nothing of the inspector itself.
#pragma once

#include <chrono>
#include <cstddef>

namespace gateway {

inline constexpr std::size_t defaultJournalExchanges = 1000;
inline constexpr std::size_t maxJournalExchanges = 100'000;
// An event reader that takes nothing this long while an event waits for it is closed.
inline constexpr std::chrono::milliseconds defaultEventStallLimit{5000};

}  // namespace gateway
