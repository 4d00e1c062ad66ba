/*
 * Callers pass closures through a bounded queue to one lazily started thread, with mu_ guarding
 * the queue, the counters and the stop flag.
 */
#include "database/store_writer.hpp"

namespace mavol::database {

void StoreWriter::post(std::function<void()> write) {
  std::unique_lock lock(mu_);
  if (!stopped_ && !thread_.joinable()) thread_ = std::thread([this] { loop(); });
  cv_.wait(lock, [&] { return queue_.size() < capacity_ || stopped_; });
  if (stopped_) {
    lock.unlock();
    write();
    return;
  }
  queue_.push_back(std::move(write));
  ++posted_;
  cv_.notify_all();
}

void StoreWriter::flush() {
  std::unique_lock lock(mu_);
  // With posted_ at 5 and done_ at 3 this waits for two more writes; later posts don't extend it.
  const uint64_t target = posted_;
  cv_.wait(lock, [&] { return done_ >= target; });
}

void StoreWriter::stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Joined only after mu_ is released, since loop needs it to finish.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void StoreWriter::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !queue_.empty() || stopped_; });
    if (queue_.empty()) return;  // stopped with nothing left
    auto write = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();  // room for a waiting caller
    lock.unlock();
    write();
    // Destroys the captures unlocked and before done_ counts the write, so flush waits for that
    // too.
    write = nullptr;
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
}

}  // namespace mavol::database
