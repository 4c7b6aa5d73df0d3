// The request journal filed from many threads at once, as the main port's I/O threads
// do, while readers copy and page through it. Meant for ThreadSanitizer too.
#include "journal.hpp"
#include "journal_views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using gateway::journalEntry;
using httpserver::exchangeView;
using journal_views::answered;
using journal_views::bytesOf;
using journal_views::withBody;

constexpr int writers = 6;

// Every copy that filing and updating hand out is of the exchange filed, whole: in a
// small journal, many of them race for one slot. The count and the bytes stay within
// their bounds, and the bytes counted are those of the entries kept.
TEST(JournalThreads, ManyWritersAndAReader) {
  for (const std::size_t slots : {1u, 8u}) {
    SCOPED_TRACE("slots: " + std::to_string(slots));
    gateway::journal j(slots, 4000);
    const std::string body(300, 'b');
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) {
        const auto listed = j.list(0, 100);
        const std::uint64_t latest = j.latest();
        EXPECT_LE(listed.size(), slots);
        for (std::size_t i = 0; i < listed.size(); ++i) {
          ASSERT_NE(listed[i].request, nullptr);
          EXPECT_LE(listed[i].seq, latest);
          if (i > 0) {
            EXPECT_LT(listed[i - 1].seq, listed[i].seq);
          }
        }
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
      threads.emplace_back([&, t] {
        const std::string target = "/w/" + std::to_string(t);
        for (int i = 0; i < 2000; ++i) {
          exchangeView x = withBody(i % 3 == 0 ? std::string_view() : std::string_view(body));
          x.target = target;
          journalEntry opened;
          const std::uint64_t seq = j.open(x, {}, &opened);
          if (seq == 0) {
            EXPECT_EQ(opened.request, nullptr);
            continue;
          }
          EXPECT_EQ(opened.seq, seq);
          ASSERT_NE(opened.request, nullptr);
          EXPECT_EQ(opened.request->target, target);
          journalEntry closed;
          if (!j.update(seq, answered(x, body), &closed)) continue;
          EXPECT_EQ(closed.seq, seq);
          ASSERT_NE(closed.request, nullptr);
          ASSERT_NE(closed.answer, nullptr);
          EXPECT_EQ(closed.request->target, target);
          EXPECT_EQ(closed.answer->body.bytes, body);
        }
      });
    }
    for (auto& w : threads) w.join();
    done = true;
    reader.join();
    const auto kept = j.list(0, 100);
    EXPECT_LE(kept.size(), slots);
    EXPECT_EQ(j.size(), kept.size());
    EXPECT_EQ(j.keptBytes(), bytesOf(kept));
    EXPECT_LE(j.keptBytes(), 4000u);
    EXPECT_EQ(j.latest(), writers * 2000u);
  }
}

// A reader that pages with after=<the newest it saw> while many threads file gets
// every exchange, each once, in order: none is skipped while it is being filed. The
// journal is large enough to keep them all.
TEST(JournalThreads, ACursorMissesNothing) {
  constexpr std::uint64_t each = 3000;
  constexpr std::uint64_t total = writers * each;
  gateway::journal j(total, std::size_t(1) << 30);
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> seen;
  std::thread reader([&] {
    std::uint64_t after = 0;
    for (;;) {
      const bool last = done;  // then the pages that follow hold all the rest
      const auto page = j.list(after, 256);
      for (const auto& e : page) {
        seen.push_back(e.seq);
        after = e.seq;
      }
      if (last && page.size() < 256) break;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t i = 0; i < each; ++i) j.open(withBody(""), {});
    });
  }
  for (auto& w : threads) w.join();
  done = true;
  reader.join();
  ASSERT_EQ(seen.size(), total);
  for (std::uint64_t i = 0; i < total; ++i) {
    if (seen[i] != i + 1) {
      ADD_FAILURE() << "after " << i << " exchanges the cursor got seq " << seen[i];
      break;
    }
  }
}

}  // namespace
