// What the request journal offers a test that queries it: scans in batches, in either
// order, with a filter; a listener told when there may be more to find; and the fields
// of a request body that filters look for.
#include "journal.hpp"
#include "journal_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gateway::journalEntry;
using gateway::journalRange;
using httpserver::exchangeView;
using journal_views::answered;
using journal_views::seqs;
using journal_views::withBody;

TEST(JournalQuery, ScansInBothOrdersInBatchesWithAFilter) {
  gateway::journal j(8);
  for (int i = 1; i <= 10; ++i) {
    exchangeView x = withBody("");
    x.method = i % 2 == 1 ? "POST" : "GET";
    j.open(x, {});
  }
  const gateway::journalFilter posts = [](const journalEntry& e) { return e.request->method == "POST"; };
  // Kept: 3 to 10.
  journalRange oldest;
  EXPECT_EQ(seqs(j.scan(oldest, 2, posts)), (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(oldest.after, 5u);
  EXPECT_EQ(seqs(j.scan(oldest, 2, posts)), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_TRUE(j.scan(oldest, 2, posts).empty());
  EXPECT_EQ(oldest.after, 10u);
  // A cursor goes on with what is filed later.
  j.open(withBody(""), {});
  EXPECT_EQ(seqs(j.scan(oldest, 2, posts)), (std::vector<std::uint64_t>{11}));

  journalRange newest{.newestFirst = true};
  EXPECT_EQ(seqs(j.scan(newest, 2, posts)), (std::vector<std::uint64_t>{11, 9}));
  EXPECT_EQ(newest.before, 9u);
  EXPECT_EQ(seqs(j.scan(newest, 2, posts)), (std::vector<std::uint64_t>{7, 5}));
  EXPECT_EQ(seqs(j.scan(newest, 2, posts)), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(newest.before, 4u);  // 4 is the oldest kept

  journalRange between{.after = 5, .before = 9};
  EXPECT_EQ(seqs(j.scan(between, 100)), (std::vector<std::uint64_t>{6, 7, 8}));
  between = {.after = 5, .before = 9, .newestFirst = true};
  EXPECT_EQ(seqs(j.scan(between, 100)), (std::vector<std::uint64_t>{8, 7, 6}));

  EXPECT_EQ(j.count({}, posts), 4u);  // 5, 7, 9 and 11 of 4 to 11
  EXPECT_EQ(j.count({}), 8u);
  EXPECT_EQ(j.count({.after = 9}), 2u);
}

struct listenerCalls final : gateway::journalListener {
  void filed(std::uint64_t watermark) noexcept override { calls.push_back("filed " + std::to_string(watermark)); }
  void changed(std::uint64_t seq) noexcept override { calls.push_back("changed " + std::to_string(seq)); }
  std::vector<std::string> calls;
};

TEST(JournalQuery, TellsItsListenerWhenTheWatermarkRisesAndAnEntryChanges) {
  gateway::journal j(10);
  listenerCalls told;
  j.listen(&told);
  j.open(withBody(""), {});
  gateway::journal::ticket second = j.number();
  j.open(withBody(""), {});  // 3, held back by 2
  j.file(std::move(second), withBody(""), {});
  j.update(3, answered(withBody(""), "ok"));
  j.update(99, answered(withBody(""), "ok"));
  EXPECT_EQ(told.calls, (std::vector<std::string>{"filed 1", "filed 3", "changed 3"}));

  j.listen(nullptr);
  j.open(withBody(""), {});
  j.update(4, answered(withBody(""), "ok"));
  EXPECT_EQ(told.calls.size(), 3u);
}

TEST(JournalQuery, ReadsTheFieldsThatQueriesLookForOnceFromTheBody) {
  const std::string longest(256, 'q');
  const std::string large = R"({"installation_uuid":"7f3c","pad":")" + std::string(16 << 10, ' ') + "\"}";
  struct row {
    const char* name;
    std::string body;
    std::uint64_t length;  // 0: the body's own
    std::string installation;
    std::string qr;
  };
  const row rows[] = {
      {"both", R"({"installation_uuid":"7f3c","app_version":"1.2","qr_uuid":"q-1"})", 0, "7f3c", "q-1"},
      {"white space first", " \r\n{\"qr_uuid\":\"q-2\"}", 0, "", "q-2"},
      {"names as the registration handler matches them", R"({"Installation_UUID":"7f3d"})", 0, "7f3d", ""},
      {"at the length kept and past it", R"({"qr_uuid":")" + longest + R"(","installation_uuid":")" + longest + "x\"}",
       0, "", longest},
      {"not an object", R"(["installation_uuid"])", 0, "", ""},
      {"not JSON", "installation_uuid=7f3c", 0, "", ""},
      {"cut by the keeping limit", R"({"installation_uuid":"7f3c"})", 70'000, "", ""},
      {"larger than bodies that carry them", large, 0, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    exchangeView x = withBody(r.body);
    if (r.length != 0) x.requestBodyLength = r.length;
    gateway::journal j;
    journalEntry filed;
    j.open(x, {}, &filed);
    ASSERT_NE(filed.requestBody, nullptr);
    EXPECT_EQ(filed.requestBody->installationUUID, r.installation);
    EXPECT_EQ(filed.requestBody->qrUUID, r.qr);
  }

  // A body read after the head.
  gateway::journal j;
  exchangeView x = withBody("");
  const std::uint64_t seq = j.open(x, {});
  journalEntry updated;
  ASSERT_TRUE(j.update(seq, withBody(R"({"installation_uuid":"7f3e"})"), &updated));
  EXPECT_EQ(updated.requestBody->installationUUID, "7f3e");
}

}  // namespace
