#pragma once
// A file system in an image file, mounted through a loop device and mounted again through another
// one, as a disk numbered anew at a boot or plugged into another port. The image is made with a
// known volume UUID. Needs root, loop devices, the file system's mkfs and losetup: `unavailable()`
// says what is missing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace mavol::testing {

class LoopImage {
 public:
  struct Kind {
    std::string type;                // as mount(2) names it
    std::string mkfs;                // the program
    std::vector<std::string> args;   // before the image; "{uuid}" stands for the UUID
    size_t mib;                      // the least size the program takes, roughly
    friend void PrintTo(const Kind& k, std::ostream* os) { *os << k.type; }  // as tests are listed
  };
  static Kind ext4() { return {"ext4", "mkfs.ext4", {"-q", "-F", "-U", "{uuid}"}, 64}; }
  static Kind xfs() { return {"xfs", "mkfs.xfs", {"-q", "-f", "-m", "uuid={uuid}"}, 320}; }
  static Kind btrfs() { return {"btrfs", "mkfs.btrfs", {"-q", "-f", "-U", "{uuid}"}, 128}; }

  // Why this kind can't be made here, or "" when it can.
  static std::string unavailable(const Kind& kind) {
    if (::geteuid() != 0) return "needs root (loop devices and mounts)";
    if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices";
    for (const std::string& p : {kind.mkfs, std::string("losetup")})
      if (program(p).empty()) return "no " + p;
    std::ifstream known("/proc/filesystems");
    for (std::string line; std::getline(known, line);)
      if (line.ends_with("\t" + kind.type)) return "";
    return "the kernel has no " + kind.type;
  }

  // Makes the image in `folder` (with a mount point beside it) and mounts it; "" or what failed.
  std::string setUp(const Kind& kind, const std::string& folder, const std::string& uuid) {
    kind_ = kind;
    image_ = folder + "/disk.img";
    mountPoint_ = folder + "/disk";
    std::filesystem::create_directories(mountPoint_);
    {
      std::ofstream out(image_);
    }
    std::error_code ec;
    std::filesystem::resize_file(image_, kind.mib << 20, ec);
    if (ec) return "size " + image_ + ": " + ec.message();
    std::vector<std::string> argv{program(kind.mkfs)};
    for (const auto& a : kind.args) {
      std::string arg = a;
      if (auto at = arg.find("{uuid}"); at != std::string::npos) arg.replace(at, 6, uuid);
      argv.push_back(arg);
    }
    argv.push_back(image_);
    if (auto e = run(argv); !e.empty()) return e;
    return mountAnew();
  }

  // Unmounts it and mounts it again through a loop device of another number: the one it was on
  // stays attached meanwhile, so the next free one differs.
  std::string renumber() {
    if (auto e = unmount(); !e.empty()) return e;
    return mountAnew();
  }

  const std::string& mountPoint() const { return mountPoint_; }
  // The number of the loop device it is mounted through now.
  dev_t device() const {
    struct stat st{};
    return !devices_.empty() && ::stat(devices_.back().c_str(), &st) == 0 ? st.st_rdev : 0;
  }

  ~LoopImage() {
    (void)unmount();
    for (const auto& d : devices_) (void)run({program("losetup"), "-d", d});
  }

  // The other rigs that run a system program use these too.
  static std::string program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
      const std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  // Runs argv to its end; its output into `out` where given. "" or what failed.
  static std::string run(std::vector<std::string> argv, std::string* out = nullptr) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; rc == 0 && ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));)
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    if (rc != 0) return argv[0] + ": " + std::strerror(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return argv[0] + " failed";
    if (out) *out = text;
    return "";
  }

 private:
  std::string mountAnew() {
    std::string device;
    if (auto e = run({program("losetup"), "--find", "--show", image_}, &device); !e.empty()) return e;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    devices_.push_back(device);
    if (::mount(device.c_str(), mountPoint_.c_str(), kind_.type.c_str(), MS_NOATIME, nullptr) != 0)
      return "mount " + device + ": " + std::strerror(errno);
    mounted_ = true;
    return "";
  }

  std::string unmount() {
    if (!mounted_) return "";
    int rc = -1;
    for (int i = 0; i < 200; ++i) {  // a closing descriptor may hold it a moment
      rc = ::umount2(mountPoint_.c_str(), 0);
      if (rc == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc != 0) {
      const int err = errno;
      (void)::umount2(mountPoint_.c_str(), MNT_DETACH);
      mounted_ = false;
      return "unmount " + mountPoint_ + ": " + std::strerror(err);
    }
    mounted_ = false;
    return "";
  }

  Kind kind_;
  std::string image_, mountPoint_;
  std::vector<std::string> devices_;
  bool mounted_ = false;
};

}  // namespace mavol::testing
