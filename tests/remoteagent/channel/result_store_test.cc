#include "remoteagent/channel/result_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor::remoteagent::channel {
namespace {

KeptResult Result(const std::string& id, size_t bytes) {
  KeptResult r;
  r.call_id = id;
  r.status = "completed";
  r.result = mcp::CallToolResult{};
  r.bytes = bytes;
  return r;
}

using Ids = std::vector<std::string>;

TEST(ResultStoreTest, KeepsTheNewestWithinItsCountAndBytes) {
  struct Case {
    std::string name;
    size_t max_results, max_bytes;
    std::vector<std::pair<std::string, size_t>> keep;
    std::vector<Ids> dropped;  // by each Keep
    Ids waiting;
  } cases[] = {
      {"count",
       3,
       1000,
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}},
       {{}, {}, {}, {"a"}, {"b"}},
       {"c", "d", "e"}},
      {"bytes", 10, 100, {{"a", 40}, {"b", 40}, {"c", 40}, {"d", 90}}, {{}, {}, {"a"}, {"b", "c"}}, {"d"}},
      {"the newest stays even when it alone is over", 10, 100, {{"a", 10}, {"b", 500}}, {{}, {"a"}}, {"b"}},
      {"a second answer replaces the first",
       3,
       1000,
       {{"a", 1}, {"b", 1}, {"a", 2}, {"c", 1}},
       {{}, {}, {}, {}},
       {"b", "a", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultStore store(c.max_results, c.max_bytes);
    for (size_t i = 0; i < c.keep.size(); ++i) {
      EXPECT_EQ(store.Keep(Result(c.keep[i].first, c.keep[i].second)), c.dropped[i]) << i;
    }
    EXPECT_EQ(store.Waiting(), c.waiting);
    EXPECT_EQ(store.size(), c.waiting.size());
    EXPECT_LE(store.size(), c.max_results);
  }
}

TEST(ResultStoreTest, OneAttemptAtATimeAndAStoredResultIsForgotten) {
  ResultStore store(kMaxKeptResults, kMaxKeptResultBytes);
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kAbsent);
  EXPECT_EQ(store.Begin("a"), nullptr);
  store.Keep(Result("a", 10));
  store.Keep(Result("b", 20));
  EXPECT_EQ(store.bytes(), 30u);
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kKept);

  auto first = store.Begin("a");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->call_id, "a");
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kDelivering);
  EXPECT_EQ(store.Begin("a"), nullptr) << "two attempts at once";
  EXPECT_EQ(store.Waiting(), Ids{"b"});

  // Not stored: kept for the next attempt.
  store.Done(first, false);
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kKept);
  EXPECT_EQ(store.Waiting(), (Ids{"a", "b"}));

  auto second = store.Begin("a");
  ASSERT_NE(second, nullptr);
  store.Done(second, true);
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kAbsent);
  EXPECT_EQ(store.bytes(), 20u);
  EXPECT_EQ(store.Waiting(), Ids{"b"});
}

TEST(ResultStoreTest, AnAttemptAtAResultReplacedMeanwhileLeavesTheNewOne) {
  ResultStore store(kMaxKeptResults, kMaxKeptResultBytes);
  store.Keep(Result("a", 1));
  auto old_attempt = store.Begin("a");
  ASSERT_NE(old_attempt, nullptr);
  KeptResult newer = Result("a", 2);
  newer.status = "failed";
  store.Keep(newer);
  store.Done(old_attempt, true);
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kKept);
  auto attempt = store.Begin("a");
  ASSERT_NE(attempt, nullptr);
  EXPECT_EQ(attempt->status, "failed");
}

// A burst of large results in delivery never costs a result: only results
// waiting for an attempt count against the bounds and are dropped.
TEST(ResultStoreTest, AResultUnderAnAttemptIsNeverDropped) {
  ResultStore small(1, 100);
  small.Keep(Result("x", 60));
  auto x = small.Begin("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(small.Keep(Result("y", 60)), Ids{}) << "x is under an attempt";
  auto y = small.Begin("y");
  EXPECT_EQ(small.Keep(Result("z", 90)), Ids{});
  EXPECT_EQ(small.StateOf("x"), ResultStore::State::kDelivering);

  // x's attempt fails: it waits for the next one, and from then on counts.
  small.Done(x, false);
  EXPECT_EQ(small.StateOf("x"), ResultStore::State::kKept);
  EXPECT_EQ(small.Waiting(), (Ids{"x", "z"}));
  small.Done(y, true);
  EXPECT_EQ(small.Keep(Result("w", 1)), (Ids{"x", "z"}));
  EXPECT_EQ(small.Waiting(), Ids{"w"});
  EXPECT_EQ(small.bytes(), 1u);
}

// A dropped result leaves the mark that its call ran and lost its result:
// the newest ids within their count and bytes, whatever becomes of a later
// answer of the same call; a stored result leaves none.
TEST(ResultStoreTest, ADroppedResultIsRememberedAsLostWithinItsBounds) {
  struct Case {
    std::string name;
    size_t max_ids, max_id_bytes;
    Ids lost, absent;
  } cases[] = {
      {"all remembered", 100, 1000, {"a", "bb", "ccc", "dddd"}, {"e"}},
      {"the newest by count", 2, 1000, {"ccc", "dddd"}, {"a", "bb", "e"}},
      {"the newest by bytes", 100, 7, {"ccc", "dddd"}, {"a", "bb", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultStore store(1, 1000, c.max_ids, c.max_id_bytes);
    for (const char* id : {"a", "bb", "ccc", "dddd"}) store.Keep(Result(id, 1));
    store.Keep(Result("e", 1));  // drops dddd: e is the one kept
    for (const std::string& id : c.lost) EXPECT_EQ(store.StateOf(id), ResultStore::State::kLost) << id;
    for (const std::string& id : c.absent) EXPECT_NE(store.StateOf(id), ResultStore::State::kLost) << id;
  }

  ResultStore store(1, 1000);
  store.Keep(Result("a", 1));
  store.Keep(Result("b", 1));
  ASSERT_EQ(store.StateOf("a"), ResultStore::State::kLost);
  auto b = store.Begin("b");
  ASSERT_NE(b, nullptr);
  // The lost answer of a is kept and delivered like any result; once it is
  // stored, the mark stays.
  store.Keep(Result("a", 1));
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kKept);
  auto attempt = store.Begin("a");
  ASSERT_NE(attempt, nullptr);
  store.Done(attempt, true);
  EXPECT_EQ(store.StateOf("a"), ResultStore::State::kLost);
  store.Done(b, true);
  EXPECT_EQ(store.StateOf("b"), ResultStore::State::kAbsent);
}

}  // namespace
}  // namespace kelvor::remoteagent::channel
