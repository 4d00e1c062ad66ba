#include "support/standins/peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace mavol::standins {
namespace {

using Mono = std::chrono::steady_clock;

// Starts argv with stdout (and stderr, when errFd is not null) on fresh pipes; stdin is /dev/null.
pid_t spawnWithPipes(const std::vector<std::string>& argv, int& outFd, int* errFd) {
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (errFd && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (errFd) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (errFd) ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (errFd) ::close(err[0]);
    return -1;
  }
  outFd = out[0];
  if (errFd) *errFd = err[0];
  return pid;
}

int msLeft(Mono::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Mono::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

PeerRun runPeer(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  PeerRun run;
  int outFd = -1, errFd = -1;
  pid_t pid = spawnWithPipes(argv, outFd, &errFd);
  if (pid < 0) {
    run.err = "cannot start " + argv.at(0);
    return run;
  }
  auto deadline = Mono::now() + timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    int ms = msLeft(deadline);
    if (ms == 0) {
      run.timedOut = true;
      break;
    }
    pollfd p[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    int r = ::poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  if (run.timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(outFd);
  ::close(errFd);
  if (!run.timedOut && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

BackgroundPeer::BackgroundPeer(const std::vector<std::string>& argv) {
  pid_ = spawnWithPipes(argv, out_, nullptr);
}

BackgroundPeer::~BackgroundPeer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = Mono::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Mono::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(10'000);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> BackgroundPeer::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Mono::now() + timeout;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    int ms = msLeft(deadline);
    if (out_ < 0 || ms == 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace mavol::standins
