#pragma once
// A disk whose power can be cut: the data folder lives on an ext4 file system in an image file
// ("inner"), and that image lies on a second ext4 file system of its own ("outer"), each on a loop
// device. What the inner file system has written to its device sits in the outer one's page cache
// and reaches the copy; what it still holds in its own page cache (unsynced files, an uncommitted
// journal) does not. The cut freezes the outer file system, copies the inner image while frozen,
// kills the program, and then writes the copy back through the inner loop device and mounts it
// again, so the file system replays its journal. The device stays attached throughout: its number
// is unchanged, and no other program can take it meanwhile.
//
// The inner file system is mounted with a long journal commit interval, so only fsyncs (the
// program's, or `commit()` standing in for the 5-second timer at a chosen moment) reach the device.
//
// One cut per disk. Needs root, free /dev/loop* and mkfs.ext4; `unavailable()` names what is missing. Cases that use
// it take one machine-wide lock, so two never race for the same loop device; under it, what a
// run killed before its teardown left behind is swept away first.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mavol::testing {

class PowerCutDisk {
 public:
  // Why the rig can't run here, or "" when it can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "needs root (loop devices and mounts)";
    if (::access("/dev/loop-control", F_OK) != 0 && ::access("/dev/loop0", F_OK) != 0)
      return "no loop devices";
    if (findProgram("mkfs.ext4").empty()) return "no mkfs.ext4";
    return "";
  }

  PowerCutDisk() = default;
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;
  ~PowerCutDisk() { tearDown(); }

  // Builds both file systems and mounts them; "" on success, else what failed.
  std::string setUp(size_t outerMiB = 384, size_t innerMiB = 256) {
    lockFd_ = ::open("/tmp/mavol-powercut.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) return "lock: " + std::string(std::strerror(errno));
    sweepLeftovers();
    std::string tmpl = std::string(kPrefix) + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) return "mkdtemp: " + std::string(std::strerror(errno));
    root_ = tmpl;
    outerMount_ = root_ + "/outer";
    innerMount_ = root_ + "/inner";
    innerImage_ = outerMount_ + "/inner.img";
    copyImage_ = root_ + "/cut.img";
    std::filesystem::create_directories(outerMount_);
    std::filesystem::create_directories(innerMount_);

    const std::string outerImage = root_ + "/outer.img";
    if (auto e = makeExt4(outerImage, outerMiB); !e.empty()) return e;
    if (auto e = attach(outerImage, outerLoop_); !e.empty()) return e;
    if (auto e = mountOn(outerLoop_, outerMount_, "", outerMounted_); !e.empty()) return e;
    if (auto e = makeExt4(innerImage_, innerMiB); !e.empty()) return e;
    if (auto e = attach(innerImage_, innerLoop_); !e.empty()) return e;
    if (auto e = mountOn(innerLoop_, innerMount_, kInnerOptions, innerMounted_); !e.empty()) return e;
    return "";
  }

  const std::string& innerMount() const { return innerMount_; }
  std::string dataDir() const { return innerMount_ + "/data"; }
  // A folder outside both file systems, removed with the rig.
  std::string scratch() const { return root_; }
  dev_t innerDevice() const {
    struct stat st{};
    return ::stat(innerMount_.c_str(), &st) == 0 ? st.st_dev : 0;
  }
  // The inner file system's free inodes, which a delete in progress raises file by file.
  unsigned long freeInodes() const {
    struct statvfs v{};
    return ::statvfs(innerMount_.c_str(), &v) == 0 ? v.f_ffree : 0;
  }

  // Commits the inner file system's journal now, as its timer would: an fsync of a file of the
  // rig's own carries every metadata change made so far to the device.
  void commit() {
    const std::string tick = innerMount_ + "/.tick";
    const int fd = ::open(tick.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, "x", 1);
    ::fsync(fd);
    ::close(fd);
  }

  // Everything written so far onto the disk, as a setup that had long settled.
  void settle() {
    const int fd = ::open(innerMount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::syncfs(fd);
    ::close(fd);
  }

  // The cut. `program` (0 for none) is killed while the disk is held; afterwards the inner file
  // system is what the disk held at the freeze, mounted again on the same device. "" on success.
  std::string cut(pid_t program) {
    if (cuts_ > 0) return "one cut per disk";
    std::string error;
    {
      const int outer = ::open(outerMount_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (outer < 0) return "open outer: " + std::string(std::strerror(errno));
      if (::ioctl(outer, FIFREEZE, 0) != 0) {
        error = "FIFREEZE: " + std::string(std::strerror(errno));
      } else {
        error = copySparse(innerImage_, copyImage_);
        if (program > 0) ::kill(program, SIGKILL);
        // Thawed in every path: a frozen file system would hold every writer to it.
        while (::ioctl(outer, FITHAW, 0) != 0 && errno == EBUSY) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::close(outer);
    }
    if (program > 0) {
      ::kill(program, SIGKILL);
      int status = 0;
      while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!error.empty()) return error;
    if (auto e = unmount(innerMount_, innerMounted_); !e.empty()) return e;
    ++cuts_;
    if (auto e = writeBack(copyImage_, innerImage_, innerLoop_); !e.empty()) return e;
    std::error_code ec;
    std::filesystem::remove(copyImage_, ec);
    return mountOn(innerLoop_, innerMount_, kInnerOptions, innerMounted_);
  }

  // Unmounts and detaches everything it made and removes its folder; safe to call twice.
  void tearDown() {
    if (innerMounted_) (void)unmount(innerMount_, innerMounted_);
    if (!innerLoop_.empty()) (void)detach(innerLoop_);
    if (outerMounted_) (void)unmount(outerMount_, outerMounted_);
    if (!outerLoop_.empty()) (void)detach(outerLoop_);
    if (!root_.empty() && !innerMounted_ && !outerMounted_) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      root_.clear();
    }
    if (lockFd_ >= 0) {
      ::close(lockFd_);
      lockFd_ = -1;
    }
  }

 private:
  // Only fsyncs commit: the 5-second timer is modelled by commit() at the moment a case watches.
  static constexpr const char* kInnerOptions = "commit=600";

  static constexpr const char* kPrefix = "/tmp/mavol-powercut-";
  static constexpr int kAttachAttempts = 16;

  // What an earlier run killed before its teardown left (mounts, loop devices, folders). Only
  // under the lock, which no live rig then holds, so all of it is dead.
  static void sweepLeftovers() {
    // The loop devices first, while their files still have their full names: an inner image lies
    // under its outer mount, so the longer name is the inner one and goes first.
    std::vector<std::pair<std::string, std::string>> loops;  // backing file, device
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
      const std::string name = e.path().filename().string();
      std::string backing;
      if (name.starts_with("loop")) std::getline(std::ifstream(e.path() / "loop/backing_file"), backing);
      if (backing.starts_with(kPrefix)) loops.emplace_back(backing, "/dev/" + name);
    }
    std::vector<std::string> mounts;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
      std::istringstream fields(line);
      std::string id, parent, devno, root, point;
      fields >> id >> parent >> devno >> root >> point;
      if (point.starts_with(kPrefix)) mounts.push_back(point);
    }
    const auto longerFirst = [](const auto& a, const auto& b) { return a.size() > b.size(); };
    std::sort(mounts.begin(), mounts.end(), longerFirst);
    for (const auto& m : mounts) {
      const int fd = ::open(m.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        (void)::ioctl(fd, FITHAW, 0);
        ::close(fd);
      }
      bool mounted = true;
      (void)unmount(m, mounted);
    }
    std::sort(loops.begin(), loops.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto& [backing, device] : loops) (void)detach(device);
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec))
      if (e.path().string().starts_with(kPrefix)) std::filesystem::remove_all(e.path(), ec);
  }

  static std::string findProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
      const std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  static std::string run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return argv[0] + ": " + std::strerror(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return argv[0] + " failed";
    return "";
  }

  static std::string makeExt4(const std::string& image, size_t mib) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "create " + image + ": " + std::strerror(errno);
    const int rc = ::ftruncate(fd, static_cast<off_t>(mib) << 20);
    ::close(fd);
    if (rc != 0) return "truncate " + image + ": " + std::strerror(errno);
    // Inode tables and journal written now, so no background initialisation writes later.
    return run({findProgram("mkfs.ext4"), "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image});
  }

  // Attaches the image to a free loop device. Another program may take the device between the
  // question and the attach (EBUSY): then a free one is asked for again, a bounded number of
  // times, as losetup does.
  static std::string attach(const std::string& image, std::string& device) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return attachScanning(image, device);
    std::string error;
    for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        error = errno == ENOSPC ? "no free loop device" : "LOOP_CTL_GET_FREE: " + std::string(std::strerror(errno));
        break;
      }
      const std::string dev = "/dev/loop" + std::to_string(n);
      int err = 0;
      error = attachTo(image, dev, &err);
      if (error.empty()) {
        device = dev;
        break;
      }
      if (err != EBUSY && err != ENOENT) break;  // ENOENT: its node not made yet
    }
    ::close(control);
    return error;
  }

  // Without /dev/loop-control: the first device that takes the image.
  static std::string attachScanning(const std::string& image, std::string& device) {
    for (int n = 0; n < 64; ++n) {
      const std::string dev = "/dev/loop" + std::to_string(n);
      if (::access(dev.c_str(), F_OK) != 0) continue;
      if (attachTo(image, dev).empty()) {
        device = dev;
        return "";
      }
    }
    return "no free loop device";
  }

  static std::string attachTo(const std::string& image, const std::string& device, int* err = nullptr) {
    const int img = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (img < 0) return "open " + image + ": " + std::strerror(errno);
    const int dev = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    std::string error;
    if (dev < 0) {
      if (err) *err = errno;
      error = "open " + device + ": " + std::strerror(errno);
    } else {
      if (::ioctl(dev, LOOP_SET_FD, img) != 0) {
        if (err) *err = errno;
        error = "attach " + device + ": " + std::strerror(errno);
      }
      ::close(dev);
    }
    ::close(img);
    return error;
  }

  // Makes the unmounted device hold `copy`, through the device itself, so its own cache agrees.
  // Only what holds data in either image can differ, and of that only what differs is written.
  static std::string writeBack(const std::string& copy, const std::string& backing, const std::string& device) {
    // O_EXCL: refused while any file system still lives on the device.
    int dev = -1;
    for (int i = 0; i < 200; ++i) {
      dev = ::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
      if (dev >= 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (dev < 0) return "open " + device + ": " + std::strerror(errno);
    const int in = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      ::close(dev);
      return "open " + copy + ": " + std::strerror(errno);
    }
    std::string error;
    ::fsync(dev);  // what the unmount left in the device's cache reaches the backing file
    auto ranges = dataRanges(copy);
    for (auto& r : dataRanges(backing)) ranges.push_back(r);
    std::sort(ranges.begin(), ranges.end());
    std::vector<char> want(1 << 20), have(1 << 20);
    off_t done = 0;  // everything before it is written
    for (auto [at, end] : ranges) {
      at = std::max(at, done);
      for (; at < end && error.empty();) {
        const size_t n = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(want.size())));
        if (::pread(in, want.data(), n, at) != static_cast<ssize_t>(n) ||
            ::pread(dev, have.data(), n, at) != static_cast<ssize_t>(n)) {
          error = "read at " + std::to_string(at) + ": " + std::strerror(errno);
        } else if (std::memcmp(want.data(), have.data(), n) != 0 &&
                   ::pwrite(dev, want.data(), n, at) != static_cast<ssize_t>(n)) {
          error = "write " + device + ": " + std::strerror(errno);
        }
        at += static_cast<off_t>(n);
      }
      done = std::max(done, end);
      if (!error.empty()) break;
    }
    if (error.empty() && ::fsync(dev) != 0) error = "sync " + device + ": " + std::strerror(errno);
    (void)::ioctl(dev, BLKFLSBUF, 0);
    ::close(in);
    ::close(dev);
    return error;
  }

  // The [begin, end) ranges of a file that hold data, rounded out to whole blocks of 4 KiB.
  static std::vector<std::pair<off_t, off_t>> dataRanges(const std::string& path) {
    std::vector<std::pair<off_t, off_t>> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
      off_t end = ::lseek(fd, at, SEEK_HOLE);
      if (end < 0 || end > size) end = size;
      out.emplace_back(at & ~off_t{4095}, std::min(size, (end + 4095) & ~off_t{4095}));
      at = ::lseek(fd, end, SEEK_DATA);
    }
    ::close(fd);
    return out;
  }

  static std::string detach(std::string& device) {
    const int dev = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (dev < 0) return "open " + device + ": " + std::strerror(errno);
    int rc = -1;
    for (int i = 0; i < 200; ++i) {
      rc = ::ioctl(dev, LOOP_CLR_FD, 0);
      if (rc == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int err = errno;
    ::close(dev);
    if (rc != 0 && err != ENXIO) return "detach " + device + ": " + std::strerror(err);
    device.clear();
    return "";
  }

  static std::string mountOn(const std::string& device, const std::string& target, const char* options,
                             bool& mounted) {
    if (::mount(device.c_str(), target.c_str(), "ext4", MS_NOATIME, *options ? options : nullptr) != 0)
      return "mount " + device + " on " + target + ": " + std::strerror(errno);
    mounted = true;
    return "";
  }

  static std::string unmount(const std::string& target, bool& mounted) {
    int rc = -1;
    for (int i = 0; i < 200; ++i) {
      rc = ::umount2(target.c_str(), 0);
      if (rc == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc != 0) {
      // Never left behind: detached now, gone once its last user lets go.
      const int err = errno;
      (void)::umount2(target.c_str(), MNT_DETACH);
      mounted = false;
      return "unmount " + target + ": " + std::strerror(err);
    }
    mounted = false;
    return "";
  }

  // Copies only the parts of the image that hold data, keeping the holes.
  static std::string copySparse(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "open " + from + ": " + std::strerror(errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      return "create " + to + ": " + std::strerror(errno);
    }
    std::string error;
    const off_t size = ::lseek(in, 0, SEEK_END);
    std::vector<char> buf(1 << 20);
    for (off_t at = ::lseek(in, 0, SEEK_DATA); at >= 0 && at < size && error.empty();) {
      off_t end = ::lseek(in, at, SEEK_HOLE);
      if (end < 0) end = size;
      while (at < end) {
        const ssize_t n = ::pread(in, buf.data(), std::min<off_t>(end - at, static_cast<off_t>(buf.size())), at);
        if (n <= 0 || ::pwrite(out, buf.data(), static_cast<size_t>(n), at) != n) {
          error = "copy " + from + ": " + std::strerror(errno);
          break;
        }
        at += n;
      }
      at = ::lseek(in, end, SEEK_DATA);
    }
    if (error.empty() && ::ftruncate(out, size) != 0) error = "truncate " + to + ": " + std::strerror(errno);
    ::close(in);
    ::close(out);
    return error;
  }

  int lockFd_ = -1;
  std::string root_, outerMount_, innerMount_, innerImage_, copyImage_;
  std::string outerLoop_, innerLoop_;
  bool outerMounted_ = false, innerMounted_ = false;
  int cuts_ = 0;
};

}  // namespace mavol::testing
