// The inspector's fault rules API: list, add and remove the rules of the main port; and
// the hits of the rules, told as events.
#pragma once

#include "event_stream.hpp"
#include "fault_rules.hpp"
#include "inspector_actions.hpp"
#include "inspector_routes.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>

namespace gateway {

// GET, POST and DELETE /api/faults, DELETE /api/faults/{id}. Every change is told as
// a `faults` event, and recorded as an action.
void addFaultRoutes(apiRoutes& routes, faultRules& faults, eventHub& events, inspectorActions& actions);

// Tells the hits of the rules as `faults` events, {"event":"hit","id","hits","times"}:
// a rule's latest count at most once an interval, so that a rule that a flood of
// requests meets costs the flood a few events a second rather than one a request (each
// costs about as much as an exchange's); a rule used up is told at once, as it goes.
class faultHits {
 public:
  static constexpr std::chrono::milliseconds interval{100};

  faultHits(faultRules& rules, eventHub& events) noexcept : rules_(rules), events_(events) {}
  faultHits(const faultHits&) = delete;
  faultHits& operator=(const faultHits&) = delete;

  // The executor of the thread the counts are told on; set before the first hit.
  void runOn(boost::asio::any_io_executor executor) { executor_ = std::move(executor); }
  // A rule applied (`c.fault`); from any thread.
  void hit(const faultRules::choice& c) noexcept;

 private:
  void tell();

  faultRules& rules_;
  eventHub& events_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> due_{false};  // a telling is on its way
};

}  // namespace gateway
