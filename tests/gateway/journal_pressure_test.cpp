// Running out of memory at any one allocation while the journal files or updates an
// exchange leaves it as it was, its bytes counted right, and its watermark free to
// rise.
//
// This binary replaces the global allocation functions so that a test can make one
// chosen allocation of its own thread fail: the n-th one from when it arms the failure.
// Each test sweeps n over every allocation its step makes.
#include "journal.hpp"
#include "journal_views.hpp"

#include "support/replaced_allocation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

thread_local long failingAt = 0;  // counted from arming; 0: none
thread_local long counted = 0;

void* allocate(std::size_t size) {
  if (failingAt != 0 && ++counted == failingAt) {
    failingAt = 0;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* testAllocation(std::size_t size) noexcept { return allocate(size); }

namespace {

using gateway::journalEntry;
using httpserver::exchangeState;
using httpserver::exchangeView;
using httpserver::headerField;
using journal_views::answered;
using journal_views::bytesOf;
using journal_views::withBody;

// Makes the n-th allocation of this thread fail until it goes; tells whether one did.
class failingAllocation {
 public:
  explicit failingAllocation(long n) {
    counted = 0;
    failingAt = n;
  }
  ~failingAllocation() { failingAt = 0; }
  failingAllocation(const failingAllocation&) = delete;
  failingAllocation& operator=(const failingAllocation&) = delete;
  static bool failed() { return failingAt == 0; }
};

constexpr long mostAllocations = 100;

TEST(JournalPressure, AnUpdateIsWholeOrNotAtAll) {
  const std::string body(100, 'b');
  const std::string reply(200, 'r');
  const headerField replyHeaders[] = {{"Content-Type", "text/plain; charset=utf-8"}};
  exchangeView ended = answered(withBody(body), reply);
  ended.state = exchangeState::refused;
  ended.reason = "request bodies at their memory bound";  // long enough to be allocated
  ended.replyHeaders = replyHeaders;
  long n = 1;
  for (; n < mostAllocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    gateway::journal j;
    const std::uint64_t seq = j.open(withBody(""), {});
    bool threw = false;
    journalEntry copy;
    {
      const failingAllocation failing(n);
      try {
        EXPECT_TRUE(j.update(seq, ended, &copy));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      EXPECT_EQ(threw, failingAllocation::failed());
    }
    const auto kept = j.list(0, 10);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(j.keptBytes(), bytesOf(kept));
    if (!threw) {
      EXPECT_EQ(kept[0].state, exchangeState::refused);
      EXPECT_EQ(kept[0].reasonText(), ended.reason);
      EXPECT_EQ(kept[0].requestBody->body.bytes, body);
      EXPECT_EQ(kept[0].answer->body.bytes, reply);
      EXPECT_EQ(copy.answer, kept[0].answer);
      break;
    }
    EXPECT_EQ(kept[0].state, exchangeState::waiting);
    EXPECT_EQ(kept[0].reason, nullptr);
    EXPECT_EQ(kept[0].requestBody, nullptr);
    EXPECT_EQ(kept[0].answer, nullptr);
    EXPECT_EQ(copy.seq, 0u);
  }
  EXPECT_GT(n, 3);  // the body, the reply and the reason were each made
  EXPECT_LT(n, mostAllocations);
}

// Filing that fails files nothing, and a place taken gives itself up: the exchanges
// after it are seen.
TEST(JournalPressure, AFilingThatFailsHoldsNobodyBack) {
  const std::string body(100, 'b');
  for (const bool numberedFirst : {false, true}) {
    SCOPED_TRACE(numberedFirst ? "numbered first" : "open");
    long n = 1;
    for (; n < mostAllocations; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      gateway::journal j;
      bool threw = false;
      {
        gateway::journal::ticket place = numberedFirst ? j.number() : gateway::journal::ticket();
        const failingAllocation failing(n);
        try {
          EXPECT_EQ(numberedFirst ? j.file(std::move(place), withBody(body), {}) : j.open(withBody(body), {}), 1u);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      EXPECT_EQ(j.keptBytes(), bytesOf(j.list(0, 10)));
      if (!threw) break;
      EXPECT_EQ(j.size(), 0u);
      const std::uint64_t next = j.open(withBody(body), {});
      EXPECT_EQ(j.latest(), next);
      EXPECT_EQ(j.list(0, 10).size(), 1u);
    }
    EXPECT_GT(n, 2);
    EXPECT_LT(n, mostAllocations);
  }
}

}  // namespace
