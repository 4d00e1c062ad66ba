// The SFTP target against a real OpenSSH server on loopback, with a throw-away host key and user
// (made for the test, so it needs root; skipped elsewhere).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/net.hpp"
#include "offsite/offsite.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace mavol::offsite {
namespace {

std::string output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

int freePort() {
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

class Sftp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs root and sshd";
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
    ASSERT_TRUE(testing::eventually([&] {
      auto c = net::Conn::dial(fmt::format("127.0.0.1:{}", port), std::chrono::milliseconds(200));
      return bool(c);
    }));
    cfgBase = {.kind = "sftp", .host = "127.0.0.1", .port = port, .user = user, .password = "pw-123"};
  }
  void TearDown() override {
    if (sshd > 0) {
      kill(sshd, SIGTERM);
      waitpid(sshd, nullptr, 0);
    }
    if (madeUser) (void)std::system(("userdel " + user + " 2>/dev/null").c_str());
  }
  Deadline soon() { return MonoClock::now() + std::chrono::seconds(30); }

  testing::TempDir dir;
  std::string user, home, fingerprint;
  bool madeUser = false;
  pid_t sshd = 0;
  int port = 0;
  Config cfgBase;
};

TEST_F(Sftp, UploadsListsAndDeletesUnderNestedFolders) {
  auto t = open(soon(), cfgBase);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ((*t)->fingerprint(), fingerprint);
  EXPECT_TRUE(fingerprint.starts_with("SHA256:")) << fingerprint;

  std::string local = dir.path() + "/7-a-2024-03-09_140509.zip";
  std::ofstream(local) << std::string(200'000, 'z');
  Config c = cfgBase;
  c.prefix = "/mavol/sub/";
  auto key = upload(soon(), **t, local, "7-", c);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, "mavol/sub/7-a-2024-03-09_140509.zip");
  EXPECT_EQ(std::filesystem::file_size(home + "/" + *key), 200'000u);
  // Part files and folders are not copies.
  std::ofstream(home + "/mavol/sub/7-b.zip.part") << "x";
  std::filesystem::create_directory(home + "/mavol/sub/7-dir");

  auto listed = (*t)->list(soon(), "mavol/sub/7-");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, *key);
  EXPECT_EQ((*listed)[0].size, 200'000);
  auto all = (*t)->list(soon(), "mavol/sub/");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  auto missing = (*t)->list(soon(), "nowhere/7-");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  ASSERT_TRUE(test(soon(), **t, c));
  ASSERT_TRUE((*t)->remove(soon(), *key));
  EXPECT_FALSE(std::filesystem::exists(home + "/" + *key));
  EXPECT_TRUE((*t)->close());
}

TEST_F(Sftp, RefusesAnotherServerKeyAndAWrongPassword) {
  Config pinned = cfgBase;
  pinned.hostKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto t = open(soon(), pinned);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "SFTP server's host key changed \u2014 refusing to connect (possible interception). Clear the pinned key "
            "in settings if you replaced the server");
  pinned.hostKey = fingerprint;
  EXPECT_TRUE(open(soon(), pinned));

  Config wrong = cfgBase;
  wrong.password = "nope";
  t = open(soon(), wrong);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "SFTP login failed (check username/password)");

  Config closed = cfgBase;
  closed.port = freePort();
  t = open(soon(), closed);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, fmt::format("cannot reach 127.0.0.1:{}", closed.port));
}

}  // namespace
}  // namespace mavol::offsite
