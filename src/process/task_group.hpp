#pragma once
// Threads of the process manager's background tasks. Finished ones are joined as new ones start;
// joinAll waits for the rest (the manager's destructor, after every process was killed).

#include <atomic>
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

  void spawn(std::function<void()> fn) {
    std::list<Task> finished;
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true, std::memory_order_release);
                          }),
                          done});
    // Joined outside the loop above, still under the lock: each has returned from fn already.
    for (auto& t : finished) t.thread.join();
  }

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
  std::list<Task> tasks_;
};

}  // namespace mavol::process
