/*
 * Answers two questions about the running system through /proc: where the exec helper binary lies,
 * and whether another process already works in a given folder. Both read symlinks there and treat
 * an unreadable one as no match.
 */
#include "process/lifetime.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>

#include "common/paths.hpp"

namespace mavol::process {

namespace {

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as failure.
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                      : std::string();
}

bool executable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string findExecHelper() {
  std::string self = readLink("/proc/self/exe");
  if (!self.empty()) {
    std::string beside = paths::join(paths::dirName(self), kExecHelperName);
    if (executable(beside)) return beside;
  }
#ifdef MAVOL_EXEC_HELPER_BUILD
  if (executable(MAVOL_EXEC_HELPER_BUILD)) return MAVOL_EXEC_HELPER_BUILD;
#endif
  return {};
}

std::optional<pid_t> processInFolder(const std::string& folder) {
  // The kernel reports working folders as resolved paths, so the folder must be resolved too
  // before the two can compare equal.
  char* real = ::realpath(folder.c_str(), nullptr);
  if (!real) return std::nullopt;
  const std::string want(real);
  ::free(real);
  DIR* d = ::opendir("/proc");
  // An empty result can also mean that the folder or /proc could not be read.
  if (!d) return std::nullopt;
  const pid_t self = ::getpid();
  std::optional<pid_t> found;
  while (dirent* e = ::readdir(d)) {
    // Process entries have numeric names; others, such as "self", are skipped.
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    if (pid == self) continue;
    // A zombie has no working folder any more; a process of another user cannot be read.
    if (readLink(std::string("/proc/") + e->d_name + "/cwd") == want) {
      found = pid;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace mavol::process
