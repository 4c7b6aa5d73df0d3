// The journal as HAR 1.2 (an HTTP archive), which browser devtools and desktop proxies
// open: GET /api/exchanges.har, and the file --har writes when the server stops.
#pragma once

#include "exchange_filter.hpp"
#include "journal.hpp"
#include "journal_reader.hpp"

#include "json/json.hpp"
#include "log/logger.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace gateway {

// One exchange as a HAR entry. Bodies as kept: text, or base64 (with "encoding", on a
// request's postData too) where the kept bytes are not UTF-8,
// "_truncated" where the journal cut them; sizes are the whole bodies'. The journal's
// own facts are custom fields: _seq, _state, _reason, _peer, _client_connected, _fault.
void writeHAREntry(json::writer& out, const journalEntry& x);

// The whole document, a piece at a time: the exchanges the filter takes in `range`,
// oldest first, as log.entries, and the inspector's actions when it takes those too,
// as log._actions (in the listing's JSON).
class harSource final : public pieceSource {
 public:
  harSource(const journal& j, const exchangeFilter& filter, journalRange range);
  bool next(std::string& out) override;
  std::size_t entries() const noexcept { return entries_; }

 private:
  enum class part { head, exchanges, actions, tail };
  // Appends the cursor's entries until the piece is full; true when it ran out.
  bool fill(std::string& out, entryCursor& from, bool action);

  entryCursor exchanges_;
  entryCursor actions_;
  bool withActions_;
  part at_ = part::head;
  bool first_ = true;  // of the current array
  std::size_t entries_ = 0;
};

// What the program does at its stop with --har: the journal (exchanges and actions) as
// HAR, written to a file beside `path` and renamed onto it once whole, in at most
// `budget`. One log line says how it went; past the budget it is given up, and a file
// left half-written keeps its temporary name.
void saveHAR(const journal& j, const std::string& path, std::chrono::milliseconds budget, logging::logger& log);
inline constexpr std::chrono::milliseconds harSaveBudget{2000};

}  // namespace gateway
