// See sync_switch.hpp. No libc header that declares the four is included here, so that their
// definitions need not match its exception specifications.
#include <sys/syscall.h>

#include <atomic>
#include <chrono>

#include "sync_switch.hpp"

// Stands in for the C library's four flush functions: a call is counted, then either handed to the
// kernel by raw system call or answered with 0, as one process-wide flag says. Calling the
// library's own names here would lead back into these definitions. The clock runs only around real
// syncfs and sync_file_range calls.
extern "C" long syscall(long number, ...) noexcept;

namespace {
std::atomic<bool> flushing{true};
std::atomic<long> calls{0};
std::atomic<long long> rangeNanos{0};
thread_local long long syncfsNanosHere = 0;

// While the switch is off, even a bad descriptor gets 0. While it is on, a kernel failure comes
// back as -1.
int flush(long number, long fd) {
  calls.fetch_add(1, std::memory_order_relaxed);
  if (!flushing.load(std::memory_order_relaxed)) return 0;
  if (number != SYS_syncfs) return static_cast<int>(syscall(number, fd));
  const auto t0 = std::chrono::steady_clock::now();
  const int r = static_cast<int>(syscall(number, fd));
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  syncfsNanosHere += ns;
  return r;
}
}  // namespace

namespace mavol::bench {
void setFlushes(bool on) { flushing.store(on); }
long flushCalls() { return calls.load(); }
double rangeSeconds() { return static_cast<double>(rangeNanos.load()) / 1e9; }
double syncfsSecondsHere() { return static_cast<double>(syncfsNanosHere) / 1e9; }
}  // namespace mavol::bench

extern "C" {
int fsync(int fd) { return flush(SYS_fsync, fd); }
int fdatasync(int fd) { return flush(SYS_fdatasync, fd); }
int syncfs(int fd) { return flush(SYS_syncfs, fd); }
int sync_file_range(int fd, long long offset, long long count, unsigned int flags) {
  calls.fetch_add(1, std::memory_order_relaxed);
  if (!flushing.load(std::memory_order_relaxed)) return 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int r = static_cast<int>(syscall(SYS_sync_file_range, fd, offset, count, flags));
  // Threads add up here: two that each wait one second at the same time make two seconds.
  rangeNanos.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count(),
      std::memory_order_relaxed);
  return r;
}
}
