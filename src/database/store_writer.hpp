#pragma once
// One writer thread for the store's queued writes: they run in the order they were queued, one
// after the other. The queue is bounded; a caller finding it full waits for room.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mavol::database {

class StoreWriter {
 public:
  explicit StoreWriter(size_t capacity) : capacity_(capacity) {}
  ~StoreWriter() { stop(); }
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // After stop, a write runs at once on the caller's thread (it finds the store closed).
  void post(std::function<void()> write);
  // Returns once every write posted before the call has run.
  void flush();
  // Runs what is queued, then ends the thread. Never call it from a write.
  void stop();

 private:
  void loop();

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;  // room, work, progress: one variable, few waiters
  std::deque<std::function<void()>> queue_;
  uint64_t posted_ = 0, done_ = 0;
  bool stopped_ = false;
  std::thread thread_;  // started with the first write
};

}  // namespace mavol::database
