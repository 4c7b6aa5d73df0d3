#include "inspector_actions.hpp"

#include <memory>

namespace gateway {

void inspectorActions::record(std::string_view name, std::string detail) noexcept {
  try {
    auto action = std::make_shared<const inspectorAction>(
        inspectorAction{std::string(name), std::move(detail), wallClock::now()});
    journalEntry copy;
    if (journal_.record(std::move(action), &copy) == 0 || !events_.active()) return;
    std::string text;
    appendEntryJSON(text, copy);
    events_.publish("action", text);
  } catch (...) {
  }
}

}  // namespace gateway
