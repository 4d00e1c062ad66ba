// Concurrent callers on the one connection, and use after Close.

#include <atomic>
#include <thread>

#include "fixture.hpp"

namespace mavol::database::testing {
namespace {

TEST_F(DbTest, ConcurrentCreatesOfOneNameGiveOneUser) {
  for (int round = 0; round < 5; round++) {
    const std::string name = fmt::format("player{}", round);
    std::atomic<int> created{0}, refused{0};
    db();  // opened before the threads start
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
      threads.emplace_back([&, i] {
        std::string n = name;
        if (i % 2) n[0] = 'P';
        auto r = db_->CreateUser(n, "h", "admin");
        if (r) created++;
        else if (r.error().message.find("already exists") != std::string::npos) refused++;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), 7);
  }
  EXPECT_EQ(*db().CountUsers(), 5);
}

// Every caller passes its own check of an empty table first; the table takes one first user.
TEST_F(DbTest, ConcurrentFirstUsersGiveOne) {
  db();
  std::atomic<int> created{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&, i] {
      auto r = db_->CreateFirstUser(fmt::format("admin{}", i), "h", "admin");
      if (r)
        created++;
      else if (r.error().message == "setup has already been completed")
        refused++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(*db().CountUsers(), 1);
  EXPECT_EQ(db().ListUsers()->front().Role, "admin");
}

TEST_F(DbTest, EveryOperationAnswersClosedAfterClose) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->SetSetting("k", "v"));
  ASSERT_TRUE(h->Close());
  ASSERT_TRUE(h->Close());  // twice is fine

  auto expectClosed = [](const Error& e) {
    EXPECT_EQ(e.message, "database is closed");
    EXPECT_TRUE(e.is(ErrorKind::Closed));
  };
  expectClosed(h->CountUsers().error());
  expectClosed(h->CreateUser("a", "b", "admin").error());
  expectClosed(h->ListGames().error());
  expectClosed(h->GetServer(1).error());
  expectClosed(h->DeleteServer(1).error());
  expectClosed(h->ListTasks(0).error());
  expectClosed(h->Log("info", "x", 0).error());
  expectClosed(h->GetSetting("k").error());
  expectClosed(h->SetSetting("k", "v").error());
  expectClosed(h->CompactMetrics(0).error());
  expectClosed(h->Metrics(1, 0).error());
  expectClosed(h->PlayerJoined(1, "a", "", 1).error());
  expectClosed(h->PlayerHistory(1).error());
  EXPECT_EQ(h->GetSettingDefault("k", "dflt"), "dflt");
  EXPECT_EQ(h->ServerSteamBranch(1), "");
}

TEST_F(DbTest, CloseWhileOthersAreWriting) {
  auto h = open();
  ASSERT_TRUE(h);
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < 200; n++) {
        Status s = (n % 2) ? h->SetSetting(fmt::format("k{}", i), "v")
                           : h->AddMetric(i, n, 1, 1, n);
        if (!s && !s.error().is(ErrorKind::Closed)) bad++;
        (void)h->ListServers();
        (void)h->PlayerHistory(i);
      }
    });
  go = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(h->Close());
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(h->ListGames().error().is(ErrorKind::Closed));
}

}  // namespace
}  // namespace mavol::database::testing
