// See sync_switch.hpp. No libc header that declares the four is included here, so that their
// definitions need not match its exception specifications.
#include <sys/syscall.h>

#include <atomic>

#include "sync_switch.hpp"

extern "C" long syscall(long number, ...) noexcept;

namespace {
std::atomic<bool> flushing{true};
std::atomic<long> calls{0};

int flush(long number, long fd) {
  calls.fetch_add(1, std::memory_order_relaxed);
  if (!flushing.load(std::memory_order_relaxed)) return 0;
  return static_cast<int>(syscall(number, fd));
}
}  // namespace

namespace mavol::bench {
void setFlushes(bool on) { flushing.store(on); }
long flushCalls() { return calls.load(); }
}  // namespace mavol::bench

extern "C" {
int fsync(int fd) { return flush(SYS_fsync, fd); }
int fdatasync(int fd) { return flush(SYS_fdatasync, fd); }
int syncfs(int fd) { return flush(SYS_syncfs, fd); }
int sync_file_range(int fd, long long offset, long long count, unsigned int flags) {
  calls.fetch_add(1, std::memory_order_relaxed);
  if (!flushing.load(std::memory_order_relaxed)) return 0;
  return static_cast<int>(syscall(SYS_sync_file_range, fd, offset, count, flags));
}
}
