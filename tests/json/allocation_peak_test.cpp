// What reading a body allocates at its peak, counted by the program's own operator
// new: never more than readBudget of the body's size, whatever the body's shape. A
// heap block that the reader takes without counting it shows up here.
#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LG_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LG_SANITIZED 1
#endif
#endif

namespace {

// Blocks as the reader counts them: the requested size plus 16 bytes each.
std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};
std::atomic<bool> outOfMemory{false};  // every allocation fails while set

#ifndef LG_SANITIZED
void* countedAlloc(std::size_t n) {
  if (outOfMemory.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // A 16-byte header keeps the block's size for the unsized delete and the
  // alignment that operator new promises.
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (p == nullptr) throw std::bad_alloc();
  *p = n;
  const std::size_t now = inUse.fetch_add(n + 16) + n + 16;
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
  return reinterpret_cast<char*>(p) + 16;
}

void countedFree(void* q) noexcept {
  if (q == nullptr) return;
  auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(q) - 16);
  inUse.fetch_sub(*p + 16);
  std::free(p);
}

#endif

}  // namespace

#ifndef LG_SANITIZED
void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
#endif

namespace {

std::string chains(std::size_t size, std::string_view open, std::string_view leaf, std::string_view close) {
  std::string chain;
  for (std::size_t i = 0; i + 2 < json::maxDepth; ++i) chain += open;
  chain += leaf;
  for (std::size_t i = 0; i + 2 < json::maxDepth; ++i) chain += close;
  return jsontest::repeatedBody(size, "{\"a\":[" + chain, "," + chain, "]}");
}

// The peak of what `read` allocates above what was in use before it.
template <class Read>
std::size_t peakOf(Read read) {
  const std::size_t before = inUse.load();
  peak.store(before);
  read();
  return peak.load() - before;
}

TEST(JsonAllocationPeak, neverPassesTheBudget) {
#ifdef LG_SANITIZED
  GTEST_SKIP() << "the sanitizers keep operator new to themselves";
#endif
  for (const std::size_t size : {std::size_t{4u << 10}, std::size_t{300u << 10}, std::size_t{1u << 20}}) {
    const struct {
      const char* name;
      std::string body;
    } cases[] = {
        {"array of zeros", jsontest::repeatedBody(size, R"({"a":[0)", ",0", "]}")},
        {"array of empty arrays", jsontest::repeatedBody(size, R"({"a":[[])", ",[]", "]}")},
        {"array of short arrays", jsontest::repeatedBody(size, R"({"a":[[0])", ",[0]", "]}")},
        {"array of 16-byte texts", jsontest::repeatedBody(size, R"({"a":["0123456789abcdef")", R"(,"0123456789abcdef")", "]}")},
        {"many short keys", jsontest::manyKeys(size, "0")},
        {"many short keys of objects", jsontest::manyKeys(size, "{}")},
        {"deep arrays", chains(size, "[", "0", "]")},
        {"deep objects", chains(size, R"({"":)", "0", "}")},
        {"text of invalid UTF-8", jsontest::repeatedBody(size, R"({"a":")", "\xFF", R"("})")},
        {"text of escapes", jsontest::repeatedBody(size, R"({"a":")", R"(\ud83d\ude00)", R"("})")},
    };
    for (const auto& c : cases) {
      const std::size_t budget = json::readBudget(c.body.size());
      EXPECT_LE(peakOf([&] {
                  std::optional<json::object> out;
                  json::readObject(c.body, out);
                }),
                budget)
          << c.name << ", " << size << " bytes";
      EXPECT_LE(peakOf([&] {
                  std::optional<json::object> info;
                  std::optional<json::textList> list;
                  std::string text;
                  json::readRecord(c.body, {json::genericObject("a", info), json::texts("l", list)});
                  json::readRecord(c.body, {json::text("a", text)});
                }),
                budget)
          << c.name << " in a record, " << size << " bytes";
    }
    const std::string list = jsontest::repeatedBody(size, R"({"l":["")", R"(,"")", "]}");
    EXPECT_LE(peakOf([&] {
                std::optional<json::textList> l;
                json::readRecord(list, {json::texts("l", l)});
              }),
              json::readBudget(list.size()))
        << "list of empty texts, " << size << " bytes";
  }
}

// Taking a value apart needs no memory: out of memory, a value nested as deep as the
// reader allows, and a wide one with nested members, still go without a trace (a
// destructor that allocated would end the process there).
TEST(JsonAllocationPeak, destroyingAValueAllocatesNothing) {
#ifdef LG_SANITIZED
  GTEST_SKIP() << "the sanitizers keep operator new to themselves";
#endif
  for (const std::string& text : {jsontest::nestedArrays(json::maxDepth), jsontest::nestedObjects(json::maxDepth),
                                  jsontest::repeatedBody(64u << 10, R"({"a":[{"b":[[1],{"c":"x"}]})",
                                                         R"(,{"b":[[1],{"c":"x"}]})", "]}")}) {
    std::optional<json::object> out;
    ASSERT_TRUE(json::readObject(text, out));
    const std::size_t before = inUse.load();
    outOfMemory = true;
    out.reset();
    outOfMemory = false;
    EXPECT_LT(inUse.load(), before);
  }
}

}  // namespace
