#pragma once
// Another copy of the program's claims, in a child process: it shares the claims of the data
// folder, holds one claim, and lives until it is killed, as a copy that dies holding work does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/claims.hpp"
#include "database/records.hpp"

namespace mavol::testing {

class ClaimHolder {
 public:
  ClaimHolder() = default;
  ClaimHolder(const ClaimHolder&) = delete;
  ClaimHolder& operator=(const ClaimHolder&) = delete;
  ~ClaimHolder() { kill(); }

  // Forks the copy and returns once it holds the claim (a failed assertion when it could not).
  void hold(const std::string& dataDir, const database::Server& server, app::ServerClaims::Kind kind) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
      app::ServerClaims copy;
      if (!copy.share(dataDir)) ::_exit(1);
      auto held = copy.take(server, kind);
      if (!held) ::_exit(2);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    const bool holds = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ASSERT_TRUE(holds) << "the other copy could not take its claim";
  }

  // kill -9, and waits until it is gone: the kernel has dropped its locks by then.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace mavol::testing
