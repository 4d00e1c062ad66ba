#pragma once
// The offsite suites' SSH peer: a real OpenSSH server on loopback with a throw-away host key and user.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/net.hpp"
#include "offsite/offsite.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mavol::testing {

inline std::string output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A real sshd on 127.0.0.1 for one test: its own host key, and a user "mavoloff<pid>" with the
// password "pw-123" and a home folder in the temporary folder. Needs root (skips elsewhere).
class Sshd {
 public:
  static bool available() { return geteuid() == 0 && std::filesystem::exists("/usr/sbin/sshd"); }

  void start() {
    const std::string d = dir.path();
    user = fmt::format("mavoloff{}", getpid());
    home = d + "/home";
    ASSERT_EQ(std::system(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {0}/hostkey && "
                                      "chmod 755 {0} && useradd -M -d {1} -s /bin/sh {2} && mkdir -p {1} && chown {2} {1} && "
                                      "echo '{2}:pw-123' | chpasswd && mkdir -p /run/sshd",
                                      d, home, user).c_str()), 0);
    madeUser = true;
    fingerprint = output("ssh-keygen -l -E sha256 -f " + d + "/hostkey.pub | cut -d' ' -f2");
    while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
    port = freePort();
    std::ofstream(d + "/sshd_config") << fmt::format(
        "Port {}\nListenAddress 127.0.0.1\nHostKey {}/hostkey\nPidFile {}/sshd.pid\nUsePAM no\n"
        "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication no\n"
        "Subsystem sftp internal-sftp\nAllowUsers {}\nStrictModes no\nLogLevel ERROR\n",
        port, d, d, user);
    std::string cfg = d + "/sshd_config";
    const char* argv[] = {"/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&sshd, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(eventually([&] {
      auto c = net::Conn::dial(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(200));
      return bool(c);
    }));
    sftp = {.kind = "sftp", .host = "127.0.0.1", .port = port, .user = user, .password = "pw-123"};
  }
  ~Sshd() {
    if (sshd > 0) {
      kill(sshd, SIGTERM);
      waitpid(sshd, nullptr, 0);
    }
    if (madeUser) (void)std::system(("userdel " + user + " 2>/dev/null").c_str());
  }
  TempDir dir;
  std::string user, home, fingerprint;
  bool madeUser = false;
  pid_t sshd = 0;
  int port = 0;
  offsite::Config sftp;
};

}  // namespace mavol::testing
