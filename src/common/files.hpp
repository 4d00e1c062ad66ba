#pragma once
// Whole-file reads and atomic writes.

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

#include "common/result.hpp"

namespace mavol::files {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  // Hands the descriptor over (to fdopendir, say).
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

Result<std::string> readFile(const std::string& path);

// Writes to a temporary file beside the target, fsyncs it, renames it over the target and fsyncs
// the folder. An existing target keeps its mode; a new one gets `mode`.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);

// The same for `name` in the folder dirFd, with the content written by `fill` into the temporary
// file's descriptor (so a large copy can stream). Whatever stands at name is replaced and a
// symlink there is never followed; a regular file there keeps its mode, otherwise the new file
// gets `mode`.
using FillFunc = std::function<Status(int fd)>;
Status writeAtomicAt(int dirFd, const std::string& name, const FillFunc& fill, mode_t mode = 0644);
Status writeAtomicAt(int dirFd, const std::string& name, std::string_view data, mode_t mode = 0644);

// Writes all of data to fd; errors name `what`.
Status writeAll(int fd, std::string_view data, std::string_view what);

// mkdir -p with the given mode for created folders.
Status makeDirs(const std::string& path, mode_t mode = 0755);

bool exists(const std::string& path);
bool isDir(const std::string& path);

// "errno text" for messages: "open /x: no such file or directory" style (lower-case strerror).
std::string errnoText(std::string_view op, std::string_view path, int err);

}  // namespace mavol::files
