// Fault rules for the main port: which requests to delay, answer with an error status,
// reset or leave hanging, and how many times.
#pragma once

#include "applied_fault.hpp"

#include "http/observer.hpp"
#include "json/json.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct faultRule {
  std::uint64_t id = 0;
  std::optional<std::string> method;  // absent: any method; else exact, case counting
  std::string path;                   // exact, as the router sees it
  httpserver::intervention act;
  std::optional<std::uint64_t> times;  // how many more requests it applies to; absent: until removed
  std::uint64_t hits = 0;
};

inline constexpr std::size_t maxFaultRules = 1000;
// So that the rules, listed, stay small whatever is filed.
inline constexpr std::size_t maxFaultPathBytes = 1024;
inline constexpr std::size_t maxFaultMethodBytes = 32;
inline constexpr std::chrono::milliseconds maxFaultDelay{600'000};

// A rule from the JSON body of POST /api/faults; nullopt with `why` for anything that
// is not one.
std::optional<faultRule> readFaultRule(std::string_view body, std::string& why);
void writeFaultRule(json::writer& out, const faultRule& r);

// Safe to use from many threads. The first rule (lowest id) that matches applies.
class faultRules {
 public:
  // The rule that applies to this request, its count taken; nullopt when none does.
  // With no rules it costs one atomic load.
  std::optional<appliedFault> take(std::string_view method, std::string_view path);

  // Files the rule under a new id; nullopt when maxFaultRules are filed already.
  std::optional<faultRule> add(faultRule r);
  std::vector<faultRule> list() const;
  bool remove(std::uint64_t id);
  std::size_t clear();
  // Removes the rules scoped to this installation or this QR id (an empty one names
  // none); gives how many.
  std::size_t removeScoped(std::string_view installation, std::string_view qr);

 private:
  mutable std::mutex mu_;
  std::vector<faultRule> rules_;  // by id
  std::atomic<std::size_t> count_{0};
  std::uint64_t lastID_ = 0;
};

}  // namespace gateway
