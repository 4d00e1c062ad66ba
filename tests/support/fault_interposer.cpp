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
int lockRefusal(int fd) {
  std::lock_guard lock(mu);
  if (lockPrefix.empty()) return 0;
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

void failLocksUnder(std::string prefix, int err) {
  std::lock_guard lock(mu);
  lockPrefix = std::move(prefix);
  lockErr = err;
}

void failSyncOf(std::string path) {
  std::lock_guard lock(mu);
  syncPath = std::move(path);
}

}  // namespace mavol::testing::faults

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK)
    if (const int err = mavol::testing::faults::lockRefusal(fd)) {
      errno = err;
      return -1;
    }
  static const auto real = mavol::testing::faults::next<int (*)(int, int, ...)>("fcntl");
  return real(fd, cmd, arg);
}

extern "C" int fsync(int fd) {
  if (mavol::testing::faults::syncRefused(fd)) {
    errno = EIO;
    return -1;
  }
  static const auto real = mavol::testing::faults::next<int (*)(int)>("fsync");
  return real(fd);
}
