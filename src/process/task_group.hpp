#pragma once
// Threads of background tasks. Finished ones are joined as new ones start; joinAll waits for the
// rest (the manager's destructor, after every process was killed), joinFor only for a while.
// Once closed, the group starts nothing more, so an owner that is ending can wait for a set of
// tasks that no longer grows.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace mavol::process {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { joinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; after close, fn is dropped without running.
  void spawn(std::function<void()> fn) {
    std::list<Task> finished;
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([this, fn = std::move(fn), done] {
                            fn();
                            {
                              std::lock_guard l(mu_);
                              done->store(true, std::memory_order_release);
                            }
                            ended_.notify_all();
                          }),
                          done});
    // Joined outside the loop above, still under the lock: each has returned from fn already.
    for (auto& t : finished) t.thread.join();
  }

  // Waits up to `timeout` for every task to end and joins those that did; true when none is left.
  // The others are joined by joinAll or the destructor.
  bool joinFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::list<Task> finished;
    std::unique_lock lock(mu_);
    const bool all = ended_.wait_until(lock, deadline, [this] {
      return std::all_of(tasks_.begin(), tasks_.end(),
                         [](const Task& t) { return t.done->load(std::memory_order_acquire); });
    });
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    lock.unlock();
    for (auto& t : finished) t.thread.join();
    return all;
  }

  // Refuses every later spawn; the tasks already started go on.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // Waits for every task, those started meanwhile included.
  void joinAll() {
    while (true) {
      std::list<Task> all;
      {
        std::lock_guard lock(mu_);
        all.swap(tasks_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::condition_variable ended_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

}  // namespace mavol::process
