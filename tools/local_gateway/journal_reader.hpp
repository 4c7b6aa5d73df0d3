// The journal read for a reply: the entries a filter takes, a few at a time, and text
// made of them a piece at a time, so that what a reply holds stays small however much
// it lists.
#pragma once

#include "exchange_filter.hpp"
#include "journal.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace gateway {

// Text a reply sends is cut into pieces of about this size.
inline constexpr std::size_t pieceBytes = 64u << 10;
// A listing ends before the entry that would take it past this size.
inline constexpr std::size_t maxListingBytes = 4u << 20;

// The entries in `range` that `filter` takes, in the range's order, up to `limit`; the
// range's newest end is the watermark when the cursor is made, so a reply ends even
// while exchanges keep coming. It copies a few at a time (copies share what they
// hold), and looks at bodies for `text` outside the journal's locks.
class entryCursor {
 public:
  entryCursor(const journal& j, exchangeFilter filter, journalRange range,
              std::size_t limit = std::numeric_limits<std::size_t>::max());

  // The next entry; nullptr at the end. Valid until the next call.
  const journalEntry* next();

 private:
  static constexpr std::size_t batch = 16;

  const journal& journal_;
  exchangeFilter filter_;
  journalRange range_;
  std::size_t left_;
  std::vector<journalEntry> batch_;
  std::size_t at_ = 0;
  bool last_ = false;  // the batch in hand is the last
};

// How many entries in `range` the filter takes.
std::size_t countEntries(const journal& j, const exchangeFilter& filter, const journalRange& range);

// Text made a piece at a time.
class pieceSource {
 public:
  virtual ~pieceSource() = default;
  // Appends the next piece to `out` (about pieceBytes, or what is left); false when
  // nothing follows it.
  virtual bool next(std::string& out) = 0;
};

// The JSON array of a cursor's entries and a line feed; it ends before an entry that
// would take it past `maxBytes` (the first is always in it), and a reader goes on with
// after= (or before=, newest first) the last seq it got.
class listingSource final : public pieceSource {
 public:
  listingSource(entryCursor cursor, std::size_t maxBytes = maxListingBytes)
      : cursor_(std::move(cursor)), maxBytes_(maxBytes) {}
  bool next(std::string& out) override;
  std::size_t listed() const noexcept { return listed_; }

 private:
  entryCursor cursor_;
  const std::size_t maxBytes_;
  std::string entry_;
  std::size_t written_ = 0;
  std::size_t listed_ = 0;
  bool begun_ = false;
};

}  // namespace gateway
