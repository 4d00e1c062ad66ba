// The activity log and the settings store.

#include "common/time.hpp"
#include "fixture.hpp"

namespace mavol::database::testing {
namespace {

TEST_F(DbTest, RecentLogsNewestFirstWithItsLimit) {
  // An empty log turns into JSON null, not an empty array.
  EXPECT_EQ(toJson(*db().RecentLogs(10)), Json(nullptr));
  // The last row has i = 249, which is odd, so its level is "warn"; 249 % 3 = 0 gives it server id
  // 0.
  for (int i = 0; i < 250; i++) ASSERT_TRUE(db().Log(i % 2 ? "warn" : "info", fmt::format("Line {}", i), i % 3));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // Zero and negative limits fall back to 100 rows. A limit of 1000 returns just the 250 rows that
  // exist.
  for (auto [limit, want] : {Case{0, 100}, Case{-5, 100}, Case{200, 200}, Case{1, 1}, Case{1000, 250}}) {
    auto logs = db().RecentLogs(limit);
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->size(), want) << limit;
    EXPECT_EQ(logs->front().Message, "Line 249");
    // The clock stands still while the rows are written, so timestamps tie and the falling ids
    // must show the order.
    for (size_t i = 1; i < logs->size(); i++) EXPECT_GT((*logs)[i - 1].ID, (*logs)[i].ID);
  }
  auto last = db().RecentLogs(1)->front();
  EXPECT_EQ(toJson(last), (Json{{"id", 250}, {"timestamp", formatRfc3339Local(now())}, {"level", "warn"},
                                {"message", "Line 249"}, {"serverId", 0}}));
}

TEST_F(DbTest, SettingsDefaultsEmptyValuesAndDeletion) {
  auto missing = db().GetSetting("never_written");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found");
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(db().GetSettingDefault("never_written", "dflt"), "dflt");

  const std::string key = serverKey(7, "crash_loop");
  EXPECT_EQ(key, "srv:7:crash_loop");
  ASSERT_TRUE(db().SetSetting(key, "1"));
  // Writing an empty value over "1" must keep the key, since only a missing key may yield the
  // caller's default.
  ASSERT_TRUE(db().SetSetting(key, ""));
  EXPECT_EQ(db().GetSettingDefault(key, "dflt"), "");  // an empty value is a value
  EXPECT_EQ(*db().GetSetting(key), "");

  ASSERT_TRUE(db().SetSetting("a", "first"));
  ASSERT_TRUE(db().SetSetting("a", "second"));
  auto all = db().AllSettings();
  ASSERT_TRUE(all);
  // The exact match shows that the second write to "a" replaced the first, and that a new database
  // starts with no settings of its own.
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "second"}, {key, ""}}));

  ASSERT_TRUE(db().DeleteSetting(key));
  EXPECT_EQ(db().GetSettingDefault(key, "dflt"), "dflt");
  // Deleting a key that was never there counts as success.
  ASSERT_TRUE(db().DeleteSetting("no_such_key"));

  // Values are bound, never spliced into SQL.
  ASSERT_TRUE(db().SetSetting("q", "it's'); DROP TABLE settings; --"));
  EXPECT_EQ(*db().GetSetting("q"), "it's'); DROP TABLE settings; --");
}

TEST(ServerKey, FormatsIdAndName) {
  EXPECT_EQ(serverKey(0, "x"), "srv:0:x");
  // This id does not fit in 32 bits, so the key must be formatted from a 64-bit integer.
  EXPECT_EQ(serverKey(123456789012, "auto_update_hour"), "srv:123456789012:auto_update_hour");
}

}  // namespace
}  // namespace mavol::database::testing
