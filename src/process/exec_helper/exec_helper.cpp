// mavol-exec: starts a game server so that it dies with the program.
//
//   mavol-exec <parent pid> <executable> <argv0> [args...]
//
// posix_spawn cannot set the parent-death signal, so the program spawns this helper, which asks
// for SIGTERM on the parent's death and then replaces itself with the game server: same pid,
// same process group, the descriptors 0-2 and the signal state the spawn gave it. Descriptor 3
// is the report pipe: it closes on a successful exec; a failed one writes its errno there.
// Nothing here allocates or opens a descriptor, so nothing can leak into the server.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kReportFd = 3;

[[noreturn]] void failed(int err) {
  while (write(kReportFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// The executable search of posix_spawnp: a name without "/" is tried in each PATH entry; a
// permission error is remembered and reported when nothing else is found.
[[noreturn]] void execSearch(const char* name, char** argv) {
  const char* path = getenv("PATH");
  if (!path || !*path) path = "/bin:/usr/bin";
  const size_t nameLen = strlen(name);
  bool denied = false;
  int last = ENOENT;
  for (const char* p = path;; ++p) {
    const char* end = strchrnul(p, ':');
    const size_t dirLen = static_cast<size_t>(end - p);
    char full[4096];
    if (dirLen + 1 + nameLen + 1 <= sizeof full) {
      size_t n = 0;
      if (dirLen == 0) {
        full[n++] = '.';  // an empty entry is the working folder
      } else {
        memcpy(full, p, dirLen);
        n = dirLen;
      }
      full[n++] = '/';
      memcpy(full + n, name, nameLen + 1);
      execve(full, argv, environ);
      if (errno == EACCES) denied = true;
      else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG)
        failed(errno);
      last = errno;
    }
    if (*end == '\0') break;
    p = end;
  }
  failed(denied ? EACCES : last);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) _exit(126);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) failed(errno);
  // The program may have died before the signal was armed: then nothing must start.
  if (getppid() != static_cast<pid_t>(strtol(argv[1], nullptr, 10))) _exit(126);
  if (fcntl(kReportFd, F_SETFD, FD_CLOEXEC) != 0) failed(errno);
  const char* exe = argv[2];
  if (strchr(exe, '/')) {
    execve(exe, argv + 3, environ);
    failed(errno);
  }
  execSearch(exe, argv + 3);
}
