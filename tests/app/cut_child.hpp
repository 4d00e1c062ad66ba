#pragma once
// The program in a child process on the test's data folder, ended by kill -9 at a moment the test
// chooses: the child reports each step as a line, and the test kills it on the line it waits for.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app_fixture.hpp"

namespace mavol::testing {

class CutChild {
 public:
  using Say = std::function<void(const std::string&)>;
  ~CutChild() { kill(); }

  // Forks; the child starts the program (an administrator signed in, `shell` its window), runs
  // `work` and then waits to be killed. A program that cannot start says "fatal: …" and ends.
  void spawn(app::Shell& shell, const std::function<void(app::App&, const Say&)>& work) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that was killed
      ::close(fds[0]);
      const int out = fds[1];
      const Say say = [out](const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(out, text.data(), text.size());
      };
      auto* program = new app::App;  // never ended but by the kill
      program->startup(shell);
      if (!program->core.db) {
        say("fatal: the program did not start");
        ::_exit(1);
      }
      database::User admin;
      admin.ID = 1;
      admin.Username = "alice";
      admin.Role = "admin";
      program->core.setUser(admin);
      work(*program, say);
      say("done");
      for (;;) ::pause();
    }
    ::close(fds[1]);
    from_ = fds[0];
  }

  // The child's next line, or "" when none came in time (or it ended).
  std::string heard(std::chrono::seconds within = std::chrono::seconds(120)) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char c = 0;
      if (::read(from_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  pid_t pid() const { return pid_; }
  // Hands the child over to whoever ends it (a power cut kills it itself); its lines stay readable.
  pid_t release() { return std::exchange(pid_, 0); }

  // kill -9, and waits until it is gone.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (from_ >= 0) ::close(from_);
    from_ = -1;
  }

 private:
  pid_t pid_ = 0;
  int from_ = -1;
};

// A window that stops the import in the child on its first progress event, for the kill.
class StopAtProgress final : public app::Shell {
 public:
  explicit StopAtProgress(CutChild::Say say) : say_(std::move(say)) {}
  void emit(std::string_view name, Json) override {
    if (name != "import:progress") return;
    say_("copying");
    for (;;) ::pause();
  }
  Result<std::string> chooseFolder(std::string_view) override { return std::string(); }
  void openURL(std::string_view) override {}
  void quit() override {}
  void fatalError(std::string_view) override {}

 private:
  CutChild::Say say_;
};

}  // namespace mavol::testing
