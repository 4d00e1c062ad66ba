#pragma once
// Child processes: posix_spawn with piped standard streams, a process group of their own, default
// signal dispositions and an empty signal mask, and only descriptors 0–2 inherited.
//
// The leader stays unreaped until `wait` has seen its end, and signals to its group are sent only
// while it is known unreaped, so a kill never reaches a process that reused its id.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace mavol {

struct SpawnOptions {
  // A name without "/" is looked up on the application's PATH; anything else is used as it is.
  std::string executable;
  // The whole argument vector, argv[0] included.
  std::vector<std::string> argv;
  // The whole environment, "NAME=value" entries.
  std::vector<std::string> env;
  // Working folder of the child; empty keeps the application's.
  std::string workDir;
  // A folder the caller holds open, which the child enters (fchdir) before anything else, in place
  // of workDir: the very folder opened, even where its path names another one by now. A relative
  // executable is found from there.
  int workDirFd = -1;
  // Leader of a new process group (its id becomes the group id).
  bool newProcessGroup = true;
  bool pipeStdin = true;
  bool pipeStdout = true;
  bool pipeStderr = true;
  // When set, the child is started through this helper (mavol-exec), which arms SIGTERM for the
  // program's death and then runs the executable in its place; a failed exec is reported by
  // `start` like a failed spawn. Such children are spawned from one thread that lives as long as
  // the program, since the kernel signals a child when the thread that started it ends.
  std::string execHelper;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;    // ended with a status
  int code = -1;          // the status when exited
  bool signaled = false;  // ended by a signal
  int signal = 0;
};

// The application's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// SIGPIPE is ignored process-wide so that a write to a closed pipe fails with EPIPE.
void ignoreSigpipe();

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();  // closes the parent's pipe ends; never kills or reaps
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Creates the pipes the options ask for (O_CLOEXEC on both ends; the parent's write end of
  // standard input is non-blocking). Errors: "stdin pipe: %s", "stdout pipe: %s", "stderr pipe: %s".
  Status openPipes(const SpawnOptions& opts);

  // Starts the process. The cause of a failure is the lower-case system error text
  // ("no such file or directory"). The child's pipe ends are closed in the parent afterwards.
  Status start(const SpawnOptions& opts);

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The parent's ends; -1 when not piped or released.
  int stdinFd() const { return stdin_; }
  int stdoutFd() const { return stdout_; }
  int stderrFd() const { return stderr_; }

  // Hands the descriptor over to the caller, who closes it from then on.
  int releaseStdin();
  int releaseStdout();
  int releaseStderr();

  // Blocks until the process ends, then reaps it. Call once, from one thread.
  Result<ExitStatus> wait();

  // Sends sig to the process group when the child leads its own group, else to the child alone;
  // nothing once the child has been reaped or when it never started.
  void killGroup(int sig = 9);
  // Sends sig to the child alone, under the same guard.
  void signal(int sig);

  bool reaped() const;

 private:
  static int take(int& fd);
  void closeChildEnds();

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;                 // parent's ends
  int childIn_ = -1, childOut_ = -1, childErr_ = -1;           // child's ends until start
  mutable std::mutex mu_;  // guards reaped_ against signals sent from other threads
  bool reaped_ = false;
};

}  // namespace mavol
