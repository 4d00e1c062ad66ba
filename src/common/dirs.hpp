#pragma once
// Folders by descriptor: an owning descriptor, the names a folder holds, and a removal beneath a
// root that never follows a symlink.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "common/result.hpp"

namespace mavol::files {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor over (to fdopendir, say).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Opens a folder for use as the base of *at calls.
Result<Fd> openFolder(const std::string& path);

// Names in a folder, without "." and "..", in byte order. Takes the descriptor.
Result<std::vector<std::string>> folderNames(int fd, std::string_view what);

// Removes rel (a clean relative name, never "." or "") beneath the folder rootFd with everything
// under it, never following a symlink: a link is removed itself. A missing target is no error.
Status removeBeneath(int rootFd, std::string_view rel);

}  // namespace mavol::files
