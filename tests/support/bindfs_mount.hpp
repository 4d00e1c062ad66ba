#pragma once
// A folder mounted again through bindfs (FUSE): the kernel keeps the locks taken through that
// mount to the mount itself, so they do not meet those taken on the folder, as with two mounts of
// one network share. Needs root, /dev/fuse and bindfs: `unavailable()` says what is missing.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/loop_image.hpp"

namespace mavol::testing {

class BindfsMount {
 public:
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root (FUSE mounts)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (LoopImage::program("bindfs").empty()) return "no bindfs (scripts/install-deps installs it)";
    return "";
  }
  // Mounts `folder` again at `at`; "" or what failed.
  std::string mount(const std::string& folder, const std::string& at) {
    std::filesystem::create_directories(at);
    if (auto e = LoopImage::run({LoopImage::program("bindfs"), folder, at}); !e.empty()) return e;
    at_ = at;
    return "";
  }
  ~BindfsMount() {
    if (at_.empty()) return;
    if (LoopImage::run({LoopImage::program("umount"), at_}).empty()) ::rmdir(at_.c_str());
  }

 private:
  std::string at_;
};

}  // namespace mavol::testing
