// The queue of events to the page: order, one batch in flight at a time, the byte cap and what a
// flood drops.

#include "shell/event_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace mavol::testing {
namespace {

using shell::EventQueue;

Json consoleLine(int64_t server, int n) {
  return Json{{"serverId", server}, {"line", {{"kind", "out"}, {"text", "line " + std::to_string(n)}}}};
}

// Every batch the queue gives until it is empty, as [name, payload] pairs in order.
std::vector<Json> drain(EventQueue& q) {
  std::vector<Json> out;
  while (auto batch = q.take()) {
    for (auto& e : Json::parse(*batch)) out.push_back(std::move(e));
    if (!q.taken()) break;
  }
  return out;
}

TEST(EventQueue, SendsOneBatchAtATimeInEmitOrderOnceThePageIsReady) {
  EventQueue q({.maxBytes = 1 << 20, .maxBatchBytes = 200});
  EXPECT_FALSE(q.push("a", 1));  // no page yet
  EXPECT_TRUE(q.pageReady());
  EXPECT_FALSE(q.push("a", 2));  // a send is already scheduled
  auto first = q.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"([["a",1],["a",2]])");
  for (int i = 3; i < 40; ++i) EXPECT_FALSE(q.push("a", i)) << "sent while one is in flight";
  EXPECT_TRUE(q.taken());
  std::vector<Json> rest = drain(q);
  ASSERT_EQ(rest.size(), 37u);
  for (int i = 0; i < 37; ++i) ASSERT_EQ(rest[i], (Json{"a", i + 3}));
  EXPECT_EQ(q.bytes(), 0u);
  // Batches keep under their cap, each with at least one event however large.
  q.push("big", std::string(500, 'x'));
  q.push("a", 1);
  auto big = q.take();
  ASSERT_TRUE(big);
  EXPECT_EQ(Json::parse(*big).size(), 1u);
  EXPECT_TRUE(q.taken());
  EXPECT_FALSE(q.take() == std::nullopt);
  EXPECT_FALSE(q.taken());
  EXPECT_FALSE(q.take());
}

TEST(EventQueue, AFloodDropsTheFloodingServersLinesFirstAndNeverOtherEvents) {
  EventQueue q({.maxBytes = 4000, .maxBatchBytes = 1 << 20});
  q.push("server:status", Json{{"serverId", 1}, {"status", "running"}});
  for (int i = 0; i < 5; ++i) q.push("server:console", consoleLine(2, i));  // a quiet server
  for (int i = 0; i < 1000; ++i) {
    q.push("server:console", consoleLine(1, i));
    if (i == 500) q.push("server:crash", Json{{"serverId", 3}});
    ASSERT_LE(q.bytes(), 4000u + 200u) << "over the cap at line " << i;
  }
  q.push("server:console", consoleLine(1, 1000));
  ASSERT_TRUE(q.pageReady());
  std::vector<Json> got = drain(q);

  std::vector<std::string> names;
  int quietLines = 0, skips = 0, lastFlood = -1;
  size_t skipAt = got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string name = got[i][0];
    const Json& p = got[i][1];
    if (name == "server:console" && p["serverId"] == 2) ++quietLines;
    if (name == "server:console" && p["serverId"] == 1) {
      const int n = std::stoi(p["line"]["text"].get<std::string>().substr(5));
      EXPECT_GT(n, lastFlood) << "flood lines out of order";
      lastFlood = n;
    }
    if (name == "server:consoleskipped") {
      EXPECT_EQ(p, (Json{{"serverId", 1}}));
      ++skips;
      skipAt = std::min(skipAt, i);
    }
    if (name != "server:console") names.push_back(name);
  }
  EXPECT_EQ(quietLines, 5) << "the quiet server lost lines to the flood";
  EXPECT_EQ(lastFlood, 1000) << "the newest line is kept";
  EXPECT_GE(skips, 1);
  // The status and the crash are never dropped, and keep their order.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "server:status");
  EXPECT_NE(std::find(names.begin(), names.end(), "server:crash"), names.end());
  // Every flood line ahead of the notice went: the reload it asks for brings them back.
  for (size_t i = 0; i < skipAt; ++i)
    EXPECT_FALSE(got[i][0] == "server:console" && got[i][1]["serverId"] == 1) << i;
  EXPECT_EQ(q.bytes(), 0u);
}

TEST(EventQueue, ALineLargerThanTheCapIsDroppedWithANotice) {
  EventQueue q({.maxBytes = 1000, .maxBatchBytes = 1000});
  q.pageReady();
  Json huge = consoleLine(7, 0);
  huge["line"]["text"] = std::string(5000, 'y');
  q.push("server:console", huge);
  q.push("server:status", Json{{"serverId", 7}, {"status", "stopped"}});
  std::vector<Json> got = drain(q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Json{"server:consoleskipped", {{"serverId", 7}}}));
  EXPECT_EQ(got[1][0], "server:status");
}

}  // namespace
}  // namespace mavol::testing
