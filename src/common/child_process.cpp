#include "common/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>

extern char** environ;

namespace mavol {

namespace {

std::string errText(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : "errno " + std::to_string(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// pipe2 with O_CLOEXEC; both ends are moved above 2 so that the child's dup2 onto 0–2 can never
// find its source already in place (which would leave the close-on-exec flag set).
int makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] <= 2) {
      int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return err;
      }
      close(fds[i]);
      fds[i] = moved;
    }
  }
  return 0;
}

void closeFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
  posix_spawnattr_t a;
  Attr() { posix_spawnattr_init(&a); }
  ~Attr() { posix_spawnattr_destroy(&a); }
};

// Runs fn on a thread that never ends (see SpawnOptions::execHelper) and waits for it.
void onLastingThread(const std::function<void()>& fn) {
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::packaged_task<void()>> jobs;
  };
  // Never destroyed: the thread outlives every static.
  static Queue* q = [] {
    auto* queue = new Queue;
    std::thread([queue] {
      for (;;) {
        std::packaged_task<void()> job;
        {
          std::unique_lock lock(queue->mu);
          queue->cv.wait(lock, [&] { return !queue->jobs.empty(); });
          job = std::move(queue->jobs.front());
          queue->jobs.pop_front();
        }
        job();
      }
    }).detach();
    return queue;
  }();
  std::packaged_task<void()> task([&fn] { fn(); });
  auto done = task.get_future();
  {
    std::lock_guard lock(q->mu);
    q->jobs.push_back(std::move(task));
  }
  q->cv.notify_one();
  done.get();
}

// The descriptor the exec helper reports on.
constexpr int kReportFd = 3;

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

ChildProcess::~ChildProcess() {
  closeFd(stdin_);
  closeFd(stdout_);
  closeFd(stderr_);
  closeChildEnds();
}

int ChildProcess::take(int& fd) {
  int v = fd;
  fd = -1;
  return v;
}

int ChildProcess::releaseStdin() { return take(stdin_); }
int ChildProcess::releaseStdout() { return take(stdout_); }
int ChildProcess::releaseStderr() { return take(stderr_); }

void ChildProcess::closeChildEnds() {
  closeFd(childIn_);
  closeFd(childOut_);
  closeFd(childErr_);
}

Status ChildProcess::openPipes(const SpawnOptions& opts) {
  int fds[2];
  if (opts.pipeStdin) {
    if (int err = makePipe(fds)) return fail("stdin pipe: " + errText(err));
    childIn_ = fds[0];
    stdin_ = fds[1];
    // A server that never reads its input must not block whoever writes to it.
    fcntl(stdin_, F_SETFL, fcntl(stdin_, F_GETFL) | O_NONBLOCK);
  }
  if (opts.pipeStdout) {
    if (int err = makePipe(fds)) return fail("stdout pipe: " + errText(err));
    stdout_ = fds[0];
    childOut_ = fds[1];
  }
  if (opts.pipeStderr) {
    if (int err = makePipe(fds)) return fail("stderr pipe: " + errText(err));
    stderr_ = fds[0];
    childErr_ = fds[1];
  }
  return ok();
}

Status ChildProcess::start(const SpawnOptions& opts) {
  ignoreSigpipe();
  if (pid_ > 0) return fail("already started");
  if (opts.argv.empty()) return fail("empty argument list");
  const bool helper = !opts.execHelper.empty();

  // The helper's report pipe, both ends above the report descriptor so that the dup2 below
  // always clears close-on-exec on the child's copy.
  int report[2] = {-1, -1};
  if (helper) {
    if (pipe2(report, O_CLOEXEC) != 0) return fail("report pipe: " + errText(errno));
    for (int& fd : report) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, kReportFd + 1);
      close(fd);
      fd = moved;
    }
    if (report[0] < 0 || report[1] < 0) {
      int err = errno;
      closeFd(report[0]);
      closeFd(report[1]);
      return fail("report pipe: " + errText(err));
    }
  }
  struct Closer {
    int* fds;
    ~Closer() {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  } closer{report};

  FileActions fa;
  // First, before the dup2s below could take its number.
  if (opts.workDirFd >= 0) {
    if (int rc = posix_spawn_file_actions_addfchdir_np(&fa.fa, opts.workDirFd)) return fail(errText(rc));
  }
  const int childFds[3] = {childIn_, childOut_, childErr_};
  for (int target = 0; target < 3; ++target) {
    int rc = childFds[target] >= 0
                 ? posix_spawn_file_actions_adddup2(&fa.fa, childFds[target], target)
                 : posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
    if (rc != 0) return fail(errText(rc));
  }
  if (helper) {
    if (int rc = posix_spawn_file_actions_adddup2(&fa.fa, report[1], kReportFd))
      return fail(errText(rc));
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Belt and braces: everything of ours is O_CLOEXEC, but a library may have opened a descriptor
  // without it.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, helper ? kReportFd + 1 : 3))
    return fail(errText(rc));
#endif
  if (opts.workDirFd < 0 && !opts.workDir.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.fa, opts.workDir.c_str()))
      return fail(errText(rc));
  }

  Attr attr;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.a, 0);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setflags(&attr.a, flags);

  // Through the helper: mavol-exec <parent pid> <executable> <argv...>.
  std::vector<std::string> helperArgs;
  if (helper) helperArgs = {opts.execHelper, std::to_string(getpid()), opts.executable};
  std::vector<char*> argv, envp;
  argv.reserve(helperArgs.size() + opts.argv.size() + 1);
  for (const auto& a : helperArgs) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  envp.reserve(opts.env.size() + 1);
  for (const auto& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  auto spawn = [&] {
    if (helper)
      rc = posix_spawn(&pid, opts.execHelper.c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
    else if (opts.executable.find('/') == std::string::npos)
      rc = posix_spawnp(&pid, opts.executable.c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
    else
      rc = posix_spawn(&pid, opts.executable.c_str(), &fa.fa, &attr.a, argv.data(), envp.data());
  };
  if (helper)
    onLastingThread(spawn);
  else
    spawn();
  closeChildEnds();
  if (rc != 0)
    return fail(helper ? "exec helper " + opts.execHelper + ": " + errText(rc) : errText(rc));
  if (helper) {
    // The helper's exec closes its end; a failure arrives as its errno first.
    closeFd(report[1]);
    int err = 0;
    ssize_t n;
    do n = read(report[0], &err, sizeof err);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
      int st;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return fail(errText(n == static_cast<ssize_t>(sizeof err) ? err : EIO));
    }
  }
  pid_ = pid;
  return ok();
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return fail("process not started");
  // Wait without reaping, so the id stays ours while killers might still use it; then reap
  // under the lock they take.
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  std::lock_guard lock(mu_);
  if (rc != 0) {
    int err = errno;
    reaped_ = true;  // someone else took it (or SIGCHLD is ignored): the id is no longer ours
    return fail("wait: " + errText(err));
  }
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  ExitStatus es;
  if (r < 0) {
    // Fall back to what waitid saw.
    if (info.si_code == CLD_EXITED) {
      es.exited = true;
      es.code = info.si_status;
    } else {
      es.signaled = true;
      es.signal = info.si_status;
    }
    return es;
  }
  if (WIFEXITED(st)) {
    es.exited = true;
    es.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    es.signaled = true;
    es.signal = WTERMSIG(st);
  }
  return es;
}

void ChildProcess::killGroup(int sig) {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || reaped_) return;
  // Only a group the child leads is ours to kill: a child that moved into another group
  // (possibly the application's own) is signalled alone.
  if (getpgid(pid_) == pid_)
    ::kill(-pid_, sig);
  else
    ::kill(pid_, sig);
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, sig);
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

}  // namespace mavol
