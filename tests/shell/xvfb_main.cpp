// Test entry point for the window tests: a private Xvfb display for the whole run, and an exit
// with _exit so that the allocations GTK and WebKit keep until exit are not reported as leaks
// (the program itself ends the same way).

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

pid_t startXvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The display goes with this process, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string display;
  char c;
  while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  close(fds[0]);
  if (pid <= 0 || display.empty()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return -1;
  }
  setenv("DISPLAY", (":" + display).c_str(), 1);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  pid_t xvfb = -1;
  // Listing the tests needs no display.
  if (!::testing::GTEST_FLAG(list_tests)) {
    xvfb = startXvfb();
    if (xvfb < 0) return 1;
  }
  const int rc = RUN_ALL_TESTS();
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  std::fflush(nullptr);
  _exit(rc);
}
