// The task group: once closed, it starts nothing more.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "process/task_group.hpp"

namespace mavol::process {
namespace {

TEST(TaskGroup, AClosedGroupStartsNothingAndReleasesWhatItWasGiven) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstEnded{false}, lateRan{false};
  group.spawn([&, released] {
    released.wait();
    firstEnded = true;
  });
  group.close();
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  group.spawn([&, held = std::move(held)] { lateRan = true; });
  EXPECT_TRUE(watched.expired()) << "the refused task's captures are still held";
  // A task already running goes on and is waited for.
  release.set_value();
  group.joinAll();
  EXPECT_TRUE(firstEnded);
  EXPECT_FALSE(lateRan);
}

}  // namespace
}  // namespace mavol::process
