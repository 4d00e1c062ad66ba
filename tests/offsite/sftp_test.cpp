// The SFTP target against a real OpenSSH server on loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/files.hpp"
#include "offsite/offsite.hpp"
#include "support/sshd_stand_in.hpp"

namespace mavol::offsite {
namespace {

// A TCP relay from loopback to sshd that can cut the connection in the middle of an answer.
class CuttingRelay {
 public:
  explicit CuttingRelay(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  // Bytes the server has sent so far.
  int64_t received() const { return received_; }
  // Closes both sides once the server has sent `more` bytes beyond those so far.
  void cutAfter(int64_t more) { limit_ = received_ + more; }

 private:
  void run() {
    files::Fd client, server;
    while (!stop_ && !client) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) client = files::Fd(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
    }
    if (!client) return;
    server = files::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(target_));
    if (::connect(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        const int to = i == 0 ? server.get() : client.get();
        bool cut = false;
        if (i == 1) {
          if (received_ + n > limit_) {
            n = ssize_t(limit_ - received_);
            cut = true;
          }
          received_ += n;
        }
        if (n > 0 && ::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) return;
        if (cut) return;  // both sockets close here
      }
    }
  }

  int target_, port_ = 0, listen_ = -1;
  std::atomic<bool> stop_ = false;
  std::atomic<int64_t> received_ = 0, limit_ = INT64_MAX;
  std::thread thread_;
};

class Sftp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Sshd::available()) GTEST_SKIP() << "needs root and sshd";
    ssh.start();
    sftp = ssh.sftp;
  }
  Deadline soon() { return MonoClock::now() + std::chrono::seconds(30); }

  testing::Sshd ssh;
  Config sftp;
};

TEST_F(Sftp, UploadsListsAndDeletesUnderNestedFolders) {
  auto t = open(soon(), sftp);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ((*t)->fingerprint(), ssh.fingerprint);
  EXPECT_TRUE(ssh.fingerprint.starts_with("SHA256:")) << ssh.fingerprint;

  std::string local = ssh.dir.path() + "/7-a-2024-03-09_140509.zip";
  std::ofstream(local) << std::string(200'000, 'z');
  Config c = sftp;
  c.prefix = "/mavol/sub/";
  auto key = upload(soon(), **t, local, "7-", c);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, "mavol/sub/7-a-2024-03-09_140509.zip");
  EXPECT_EQ(std::filesystem::file_size(ssh.home + "/" + *key), 200'000u);
  // Part files and folders are not copies.
  std::ofstream(ssh.home + "/mavol/sub/7-b.zip.part") << "x";
  std::filesystem::create_directory(ssh.home + "/mavol/sub/7-dir");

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
  EXPECT_FALSE(std::filesystem::exists(ssh.home + "/" + *key));
  EXPECT_TRUE((*t)->close());
}

TEST_F(Sftp, PruningLeavesWhatItDidNotMake) {
  auto t = open(soon(), sftp);
  ASSERT_TRUE(t) << t.error().message;
  for (auto name : {"7-a-2024-03-01_120000.zip", "7-a-2999-01-01_000000.zip", "7-notes.txt"})
    ASSERT_TRUE((*t)->put(soon(), std::string("mavol/") + name, Body{"", "x", 1})) << name;
  std::string local = ssh.dir.path() + "/7-a-2024-03-09_140509.zip";
  std::ofstream(local) << "zip";
  Config c = sftp;
  c.prefix = "mavol";
  c.keep = 1;
  auto key = upload(soon(), **t, local, "7-", c);
  ASSERT_TRUE(key) << key.error().message;
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(ssh.home + "/mavol")) left.push_back(e.path().filename());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"7-a-2024-03-09_140509.zip", "7-a-2999-01-01_000000.zip", "7-notes.txt"}));
}

// The server's disk fills up mid-transfer: the write fails, and the part file goes with it.
TEST_F(Sftp, AnInterruptedStreamLeavesNeitherObjectNorPartFile) {
  const std::string full = ssh.home + "/full";
  std::filesystem::create_directory(full);
  if (std::system(fmt::format("mount -t tmpfs -o size=1m,mode=0777 tmpfs {}", full).c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { (void)std::system(("umount " + at).c_str()); }
  } unmount{full};

  std::string local = ssh.dir.path() + "/7-a-2024-03-09_140509.zip";
  std::ofstream(local) << std::string(3 << 20, 'z');
  Config c = sftp;
  c.prefix = "full";
  auto t = open(soon(), c);
  ASSERT_TRUE(t) << t.error().message;
  auto key = upload(soon(), **t, local, "7-", c);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().message.starts_with("upload interrupted: ")) << key.error().message;
  EXPECT_TRUE(std::filesystem::is_empty(full));
  // The session is still usable afterwards.
  auto listed = (*t)->list(soon(), "full/");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());
}

// The deadline passes mid-transfer: the part file is still removed.
TEST_F(Sftp, AStreamCutByTheDeadlineLeavesNoPartFile) {
  std::string local = ssh.dir.path() + "/7-a-2024-03-09_140509.zip";
  std::ofstream(local) << std::string(size_t(128) << 20, 'z');
  Config c = sftp;
  c.prefix = "cut";
  auto t = open(soon(), c);
  ASSERT_TRUE(t) << t.error().message;
  auto key = upload(MonoClock::now() + std::chrono::milliseconds(300), **t, local, "7-", c);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "upload interrupted: timed out");
  EXPECT_TRUE(std::filesystem::is_empty(ssh.home + "/cut"));
}

TEST_F(Sftp, RefusesAnotherServerKeyAndAWrongPassword) {
  Config pinned = sftp;
  pinned.hostKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto t = open(soon(), pinned);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "SFTP server's host key changed \u2014 refusing to connect (possible interception). Clear the pinned key "
            "in settings if you replaced the server");
  pinned.hostKey = ssh.fingerprint;
  EXPECT_TRUE(open(soon(), pinned));

  Config wrong = sftp;
  wrong.password = "nope";
  t = open(soon(), wrong);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "SFTP login failed (check username/password)");

  Config closed = sftp;
  closed.port = testing::freePort();
  t = open(soon(), closed);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, fmt::format("cannot reach 127.0.0.1:{}", closed.port));
}


// The connection breaks while a folder is listed: the entries read before the break are no answer.
TEST_F(Sftp, AListingCutShortIsAnError) {
  std::filesystem::create_directory(ssh.home + "/many");
  for (int i = 0; i < 300; ++i) std::ofstream(fmt::format("{}/many/7-{:03}-{}.zip", ssh.home, i, std::string(100, 'x')));
  CuttingRelay relay(ssh.port);
  Config c = sftp;
  c.port = relay.port();
  auto t = open(soon(), c);
  ASSERT_TRUE(t) << t.error().message;
  const int64_t before = relay.received();
  auto whole = (*t)->list(soon(), "many/7-");
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), 300u);
  relay.cutAfter((relay.received() - before) / 2);
  auto cut = (*t)->list(soon(), "many/7-");
  EXPECT_FALSE(cut) << cut->size() << " of 300 entries listed as a whole listing";
}

}  // namespace
}  // namespace mavol::offsite
