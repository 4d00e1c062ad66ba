#include "updater/install.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/release_signer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mavol::updater {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) { return files::readFile(path).value_or("<missing>"); }

class DownloadTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TestCA ca = testing::makeTestCA(dir.path());
  testing::ScopedEnv trust{"MAVOL_TEST_CA", ca.caCert.string()};
  testing::HttpsStandIn server{ca};
  std::string payload = std::string(300'000, 'p') + "end";

  Manifest manifestFor(const std::string& path, std::string digest) {
    return Manifest{"1.12.0", server.base() + path, std::move(digest), "", "", ""};
  }
};

TEST_F(DownloadTest, SavesTheFileWhenTheDigestMatches) {
  server.serve("/agent", payload);
  std::vector<std::pair<uint64_t, int64_t>> calls;
  const std::string target = dir / "mavol-agent-1.12.0";
  auto st = Download(manifestFor("/agent", " " + testing::sha256Hex(payload) + " "), target,
                     [&](uint64_t d, int64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(slurp(target), payload);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().first, payload.size());
  EXPECT_EQ(calls.back().second, static_cast<int64_t>(payload.size()));

  // Upper-case hex matches too.
  std::string upper = testing::sha256Hex(payload);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Download(manifestFor("/agent", upper), dir / "again"));
}

TEST_F(DownloadTest, FailuresLeaveNoFile) {
  server.serve("/agent", payload);
  server.on("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  testing::StandIn<> plain;
  plain.server().Get("/agent", [&](const httplib::Request&, httplib::Response& res) { res.set_content(payload, "x"); });
  plain.start();
  server.on("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.url("/agent"));
  });
  fs::create_directory(dir / "dl");
  const std::string target = dir / "dl/mavol-agent-1.12.0";
  struct Case {
    const char* path;
    std::string digest;
    std::string error;  // a part of the message
  } cases[] = {
      {"/agent", std::string(64, '0'), "downloaded installer does not match the signed SHA-256"},
      {"/gone", testing::sha256Hex(payload), "download failed: HTTP 404"},
      {"/to-http", testing::sha256Hex(payload), "redirect to a non-https address refused"},
  };
  for (const auto& c : cases) {
    auto st = Download(manifestFor(c.path, c.digest), target);
    ASSERT_FALSE(st) << c.path;
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << c.path << ": " << st.error().message;
    EXPECT_FALSE(fs::exists(target)) << c.path;
    EXPECT_TRUE(fs::is_empty(dir / "dl")) << c.path;
  }
  EXPECT_TRUE(isHashMismatch(Download(manifestFor("/agent", std::string(64, '0')), target).error()));
}

TEST_F(DownloadTest, ChunkedAnswersReportUnknownTotalAtAModestRate) {
  // About 1.2 s of data in 64 KiB pieces, with no announced size.
  const int pieces = 60;
  std::string all;
  server.on("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&, sent = 0](size_t, httplib::DataSink& sink) mutable {
      if (sent == pieces) {
        sink.done();
        return true;
      }
      std::string piece(65536, static_cast<char>('a' + sent % 26));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++sent;
      return sink.write(piece.data(), piece.size());
    });
  });
  for (int i = 0; i < pieces; ++i) all += std::string(65536, static_cast<char>('a' + i % 26));
  std::vector<std::pair<uint64_t, int64_t>> calls;
  auto start = std::chrono::steady_clock::now();
  auto st = Download(manifestFor("/slow", testing::sha256Hex(all)), dir / "f",
                     [&](uint64_t d, int64_t t) { calls.emplace_back(d, t); });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(st) << st.error().message;
  for (auto [d, t] : calls) EXPECT_EQ(t, -1);
  EXPECT_EQ(calls.back().first, all.size());
  // One call per 150 ms at most, plus the first and the final one.
  EXPECT_LE(calls.size(), static_cast<size_t>(seconds / 0.15) + 2);
  EXPECT_GE(calls.size(), 2u);
}

TEST(ReplaceBinary, ReplacesThroughASymlinkAndSyncs) {
  testing::TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir / "new", "NEW"));
  fs::create_directory(dir / "bin");
  ASSERT_TRUE(files::writeAtomic(dir / "bin/mavol", "OLD", 0755));
  fs::create_symlink(dir / "bin/mavol", dir / "link");
  // A leftover link at the ".new" name is not written through.
  ASSERT_TRUE(files::writeAtomic(dir / "victim", "precious"));
  fs::create_symlink(dir / "victim", dir / "bin/mavol.new");
  std::vector<std::string> warnings;
  auto st = LaunchInstaller(dir / "new", dir / "link", [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(slurp(dir / "bin/mavol"), "NEW");
  EXPECT_NE(fs::status(dir / "bin/mavol").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "bin/mavol.new")));
  EXPECT_EQ(slurp(dir / "victim"), "precious");
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(LaunchInstaller(dir / "new", "").error().message, "can't find the running Mavol agent binary");
}

// A folder the user can't write (or, for root, a ".new" name that can't be a file).
TEST(ReplaceBinary, AnUnwritableFolderLeavesTheProgramAsItWas) {
  testing::TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir / "new", "NEW"));
  fs::create_directory(dir / "ro");
  ASSERT_TRUE(files::writeAtomic(dir / "ro/mavol", "OLD", 0755));
  if (::geteuid() == 0) fs::create_directory(dir / "ro/mavol.new");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto st = ReplaceBinary(dir / "new", dir / "ro/mavol");
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("can't write next to " + (dir / "ro/mavol") +
                                             " (run the agent as the user that owns it): "))
      << st.error().message;
  EXPECT_EQ(slurp(dir / "ro/mavol"), "OLD");
  EXPECT_FALSE(ReplaceBinary(dir / "missing", dir / "ro/mavol"));
  EXPECT_EQ(slurp(dir / "ro/mavol"), "OLD");
}

// A folder its user may write and enter but not read: the rename works, opening the folder to
// sync it does not. Root reads every folder, so a child process drops to an unprivileged user.
TEST(ReplaceBinary, AFolderThatCannotBeSyncedStillEndsInstalled) {
  testing::TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir / "new", "NEW"));
  fs::create_directory(dir / "bin");
  ASSERT_TRUE(files::writeAtomic(dir / "bin/mavol", "OLD", 0755));
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const std::string& p : {dir.path(), dir / "new", dir / "bin", dir / "bin/mavol"})
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  fs::permissions(dir / "bin", fs::perms::owner_write | fs::perms::owner_exec);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                 ::setresuid(kNobody, kNobody, kNobody) != 0))
      ::_exit(10);
    std::string warning;
    auto st = ReplaceBinary(dir / "new", dir / "bin/mavol", [&](const std::string& w) { warning = w; });
    if (!st) ::_exit(11);
    if (!warning.starts_with("Mavol update installed, but its folder could not be synced: open " + (dir / "bin")))
      ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  fs::permissions(dir / "bin", fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: can't drop privileges, 11: failed, 12: no warning";
  EXPECT_EQ(slurp(dir / "bin/mavol"), "NEW");
  EXPECT_FALSE(fs::exists(dir / "bin/mavol.new"));
}

TEST(DecideSelf, SchedulesWhenEmptyAndTheRetryPause) {
  using namespace std::chrono;
  const WallTime now = WallTime{} + hours(24 * 20000);
  const WallTime unset{};
  const WallTime past = now - minutes(1), future = now + hours(1);
  struct Case {
    const char* name;
    WallTime snooze, scheduled;
    bool force, whenEmpty, online, unknown;
    WallTime lastAttempt;
    Decision want;
  } cases[] = {
      {"nothing set", unset, unset, false, false, false, false, unset, Decision::Nothing},
      {"schedule ahead", unset, future, false, false, false, false, unset, Decision::Nothing},
      {"schedule reached, unknown count", unset, past, false, false, false, true, unset, Decision::Wait},
      {"schedule reached, force", unset, past, true, false, true, false, unset, Decision::InstallNow},
      {"schedule reached, empty", unset, past, false, false, false, false, unset, Decision::InstallNow},
      {"when empty, players online", unset, unset, false, true, true, false, unset, Decision::Nothing},
      {"when empty, unknown count", unset, unset, false, true, false, true, unset, Decision::Nothing},
      {"when empty, everyone offline", unset, unset, false, true, false, false, unset, Decision::InstallNow},
      {"when empty, snoozed", future, unset, false, true, false, false, unset, Decision::Nothing},
      {"10 minutes after an attempt", unset, past, true, false, false, false, now - minutes(10), Decision::Nothing},
      {"15 minutes after an attempt", unset, past, true, false, false, false, now - minutes(15),
       Decision::InstallNow},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecideSelf(c.snooze, c.scheduled, c.force, c.whenEmpty, c.online, now, c.unknown, c.lastAttempt), c.want)
        << c.name;
  EXPECT_TRUE(BannerVisible(unset, now));
  EXPECT_TRUE(BannerVisible(now, now));
  EXPECT_FALSE(BannerVisible(future, now));
}

}  // namespace
}  // namespace mavol::updater
