// What the inspector itself did (a scan, an expire, a reset, a change of the fault
// rules), kept in the journal's order among the exchanges and told as an `action` event,
// so that a test run's record shows the harness's own steps where they happened.
#pragma once

#include "event_stream.hpp"
#include "journal.hpp"

#include <string>
#include <string_view>

namespace gateway {

class inspectorActions {
 public:
  inspectorActions(journal& j, eventHub& events) noexcept : journal_(j), events_(events) {}
  inspectorActions(const inspectorActions&) = delete;
  inspectorActions& operator=(const inspectorActions&) = delete;

  // Files the action `name` ("scan", "fault_add", …) with what it changed, `detail`: a
  // JSON object's text (json::writer's, or json::toText's). A failure to record is the
  // record's loss alone: the action stands.
  void record(std::string_view name, std::string detail) noexcept;

 private:
  journal& journal_;
  eventHub& events_;
};

}  // namespace gateway
