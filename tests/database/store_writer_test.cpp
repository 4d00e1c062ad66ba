// The store's queued writes: order, the bound of the queue, flushing, and closing.

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "database/store_writer.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"

namespace mavol::database::testing {
namespace {

using namespace std::chrono_literals;

TEST(StoreWriter, RunsInOrderOnOneThreadAndFlushWaitsForWhatCameBefore) {
  // The queue holds 8 and 100 writes are posted, so it may fill up and empty many times; the order
  // must hold through that.
  StoreWriter w(8);
  std::vector<int> done;  // touched by the writer thread only, read after flush
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i)
    w.post([&, i] {
      done.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  // flush returns after the earlier writes have run, which is what allows done and threads to be
  // read here without a lock.
  w.flush();
  ASSERT_EQ(done.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(done[static_cast<size_t>(i)], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "never on the caller's thread";
}

TEST(StoreWriter, AFullQueueMakesTheCallerWaitAndStopRunsTheRest) {
  StoreWriter w(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  w.post([gate, &ran, &started] {
    started = true;
    gate.wait();  // the writer is held on its first write (say, a slow disk)
    ++ran;
  });
  // The first write must have left the queue before more are posted. Otherwise it would take one
  // of the two places and the next posts would block this thread, which has yet to open the gate.
  ASSERT_TRUE(mavol::testing::eventually([&] { return started.load(); }));
  w.post([&ran] { ++ran; });
  w.post([&ran] { ++ran; });
  std::atomic<bool> third{false};
  std::thread blocked([&] {
    w.post([&ran] { ++ran; });
    third = true;
  });
  // Gives the thread time to get past post if the bound did not hold.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third) << "a third queued write waits for room";
  release.set_value();
  blocked.join();
  EXPECT_TRUE(third);
  w.stop();
  EXPECT_EQ(ran.load(), 4) << "stop runs what was queued";
  w.post([&ran] { ++ran; });  // after stop: at once, on the caller's thread
  EXPECT_EQ(ran.load(), 5);
}

TEST_F(DbTest, QueuedWritesLandBeforeClose) {
  auto h = open();
  ASSERT_TRUE(h);
  std::atomic<int> failed{0};
  for (int i = 0; i < 50; ++i)
    h->Enqueue([i, &failed](DB& d) {
      if (!d.PlayerJoined(1, fmt::format("p{}", i), "", 100 + i)) ++failed;
    });
  // Close runs the queued writes before it closes the database, so all 50 sessions are counted
  // below.
  ASSERT_TRUE(h->Close());
  EXPECT_EQ(failed.load(), 0);
  // Still runs, but the store it is handed reports Closed; failed goes to 1 for exactly that
  // error.
  h->Enqueue([&failed](DB& d) {
    if (auto s = d.SetServerPlayers(1, 3); !s && s.error().is(ErrorKind::Closed)) ++failed;
  });
  EXPECT_EQ(failed.load(), 1) << "a write after Close finds the store closed";
  Raw raw(path_);
  EXPECT_EQ(raw.value("SELECT count(*) FROM player_sessions"), "50");
  EXPECT_EQ(raw.value("SELECT name FROM player_sessions ORDER BY id DESC LIMIT 1"), "p49");
}

}  // namespace
}  // namespace mavol::database::testing
