// signin_timing: how long a refused sign-in takes for a name that has no account, against one
// with a wrong password for a name that has. A ratio near 1 means the answer's time does not tell
// which names exist. Beside it, what the flushes cost a sign-in that succeeds (its activity line
// is a durable commit): timed as it is and with the flushes switched off (sync_switch.hpp), as
// durable/fast.
//
//   signin_timing [rounds]
//     default 20 sign-ins of each kind, interleaved; the medians count.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "quiet_shell.hpp"
#include "sync_switch.hpp"
#include "timing.hpp"

using namespace mavol;
using bench::median;
using bench::QuietShell;
using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string tmpl = (std::filesystem::temp_directory_path() / "mavol-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  setenv("MAVOL_DATA_DIR", (tmpl + "/data").c_str(), 1);

  int status = 0;
  {
    QuietShell shell;
    app::App application;
    application.startup(shell);
    if (!application.users.CompleteSetup("alice", "correct horse")) return 1;
    application.users.Logout();

    auto time = [&](const char* name) {
      const auto start = Steady::now();
      auto r = application.users.Login(name, "wrong password");
      const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
      if (r) status = 1;  // a wrong password must never sign in
      return ms;
    };
    std::vector<double> known, unknown;
    for (int i = 0; i < rounds; ++i) {
      known.push_back(time("alice"));
      unknown.push_back(time("nobody"));
    }
    const double k = median(known), u = median(unknown);
    fmt::print("known name {:.2f} ms, unknown name {:.2f} ms, ratio unknown/known {:.2f}\n", k, u,
               u / k);

    auto signIn = [&] {
      bench::settle();  // nothing of earlier rounds left to write
      const auto start = Steady::now();
      auto r = application.users.Login("alice", "correct horse");
      const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
      if (!r) status = 1;
      application.users.Logout();
      return ms;
    };
    std::vector<double> durable, fast;
    const long flushesBefore = bench::flushCalls();
    for (int i = 0; i < rounds; ++i) {
      durable.push_back(signIn());
      bench::FlushesOff off;
      fast.push_back(signIn());
    }
    bench::check(bench::flushCalls() > flushesBefore, "the flush switch saw the flushes");
    const double d = median(durable), f = median(fast);
    fmt::print("sign-in {:.2f} ms, without flushes {:.2f} ms: durable/fast = {:.2f}\n", d, f, d / f);
    application.shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return status;
}
