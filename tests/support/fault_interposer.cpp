#include "support/fault_interposer.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

namespace mavol::testing::faults {
namespace {

std::mutex mu;
std::string lockPrefix, syncPath;
int lockErr = 0;
bool recordLocksToo = false;

// A test forks children while the program's background tasks may be inside a call checked here:
// the child gets the lock free, as a fork taken between two such calls would.
const int forkSafe = ::pthread_atfork([] { mu.lock(); }, [] { mu.unlock(); }, [] { mu.unlock(); });

std::string pathOf(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The error a call on fd is to fail with, or 0.
int lockRefusal(int fd, bool record) {
  std::lock_guard lock(mu);
  if (lockPrefix.empty() || (record && !recordLocksToo)) return 0;
  return pathOf(fd).starts_with(lockPrefix) ? lockErr : 0;
}

bool syncRefused(int fd) {
  std::lock_guard lock(mu);
  return !syncPath.empty() && pathOf(fd) == syncPath;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void failLocksUnder(std::string prefix, int err, bool recordLocks) {
  std::lock_guard lock(mu);
  lockPrefix = std::move(prefix);
  lockErr = err;
  recordLocksToo = recordLocks;
}

void failSyncOf(std::string path) {
  std::lock_guard lock(mu);
  syncPath = std::move(path);
}

}  // namespace mavol::testing::faults

namespace mavol::testing::faults {
namespace {

// fcntl, or fcntl64 (which libraries built for large files call, SQLite among them).
int lockCall(bool large, int fd, int cmd, void* arg) {
  const bool record = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK;
  if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK || record)
    if (const int err = lockRefusal(fd, record)) {
      errno = err;
      return -1;
    }
  using Fcntl = int (*)(int, int, ...);
  static const auto realFcntl = next<Fcntl>("fcntl");
  static const auto realFcntl64 = next<Fcntl>("fcntl64");
  return (large ? realFcntl64 : realFcntl)(fd, cmd, arg);
}

}  // namespace
}  // namespace mavol::testing::faults

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return mavol::testing::faults::lockCall(false, fd, cmd, arg);
}

extern "C" int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return mavol::testing::faults::lockCall(true, fd, cmd, arg);
}

extern "C" int fsync(int fd) {
  if (mavol::testing::faults::syncRefused(fd)) {
    errno = EIO;
    return -1;
  }
  static const auto real = mavol::testing::faults::next<int (*)(int)>("fsync");
  return real(fd);
}
