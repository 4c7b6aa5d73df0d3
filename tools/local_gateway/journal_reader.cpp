#include "journal_reader.hpp"

#include <algorithm>

namespace gateway {

entryCursor::entryCursor(const journal& j, exchangeFilter filter, journalRange range, std::size_t limit)
    : journal_(j), filter_(std::move(filter)), range_(range), left_(limit) {
  const std::uint64_t w = j.latest();
  range_.before = std::min(range_.before, w + 1);
}

const journalEntry* entryCursor::next() {
  for (;;) {
    if (left_ == 0) return nullptr;
    while (at_ < batch_.size()) {
      journalEntry& e = batch_[at_++];
      if (filter_.takes(e)) {
        --left_;
        return &e;
      }
    }
    if (last_) return nullptr;
    batch_.clear();  // what is behind the cursor is not held any longer
    at_ = 0;
    batch_ = journal_.scan(range_, batch, [this](const journalEntry& e) { return filter_.takesFixed(e); });
    last_ = batch_.size() < batch;
  }
}

std::size_t countEntries(const journal& j, const exchangeFilter& filter, const journalRange& range) {
  entryCursor cursor(j, filter, range);
  std::size_t n = 0;
  while (cursor.next() != nullptr) ++n;
  return n;
}

bool listingSource::next(std::string& out) {
  if (!begun_) {
    begun_ = true;
    out += '[';
    ++written_;
  }
  for (;;) {
    const journalEntry* e = cursor_.next();
    if (e == nullptr) break;
    entry_.clear();
    if (listed_ > 0) entry_ += ',';
    appendEntryJSON(entry_, *e);
    // "]\n" must fit after it too.
    if (listed_ > 0 && written_ + entry_.size() + 2 > maxBytes_) break;
    out += entry_;
    written_ += entry_.size();
    ++listed_;
    if (out.size() >= pieceBytes) return true;
  }
  out += "]\n";
  // A long entry's text is not kept for the next reply.
  if (entry_.capacity() > pieceBytes) std::string().swap(entry_);
  return false;
}

}  // namespace gateway
