#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace mavol::config {
namespace {

namespace fs = std::filesystem;
using mavol::testing::TempDir;

// Sets (or unsets, with nullopt) environment variables for one test and restores them.
class ScopedEnv {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LinuxDataRoot, Resolution) {
  const HomeLookup home = [] { return Result<std::string>("/home/ann"); };
  const HomeLookup noHome = [] { return Result<std::string>(fail("$HOME is not defined")); };
  struct Case {
    uid_t euid;
    std::string_view xdg;
    const HomeLookup* lookup;
    std::string_view want;  // or the error text
    bool ok;
  } cases[] = {
      {0, "", &noHome, "/var/lib/mavol", true},
      {0, "/xdg/data", &home, "/var/lib/mavol", true},  // root ignores XDG_DATA_HOME
      {1000, "/xdg/data", &noHome, "/xdg/data/mavol", true},
      {1000, "/xdg/data/", &home, "/xdg/data/mavol", true},
      {1000, "relative/data", &home, "/home/ann/.local/share/mavol", true},
      {1000, "", &home, "/home/ann/.local/share/mavol", true},
      {1000, "", &noHome, "$HOME is not defined", false},
      {1000, "rel", &noHome, "$HOME is not defined", false},
  };
  for (const auto& c : cases) {
    auto r = linuxDataRoot(c.euid, c.xdg, *c.lookup);
    ASSERT_EQ(r.has_value(), c.ok) << c.euid << " " << c.xdg;
    EXPECT_EQ(c.ok ? *r : r.error().message, c.want) << c.euid << " " << c.xdg;
  }
}

TEST(DataRoot, EnvironmentOverrideIsMadeAbsoluteForAnyUser) {
  ScopedEnv env;
  env.set("MAVOL_DATA_DIR", "data");
  env.set("XDG_DATA_HOME", "/somewhere/else");
  auto r = dataRoot();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (fs::current_path() / "data").string());

  env.set("MAVOL_DATA_DIR", " spaced ");  // not trimmed
  EXPECT_EQ(*dataRoot(), (fs::current_path() / " spaced ").string());
}

TEST(DataRoot, EmptyOverrideFallsThrough) {
  ScopedEnv env;
  env.set("MAVOL_DATA_DIR", "");
  env.set("XDG_DATA_HOME", "/xdg");
  env.set("HOME", "/home/ann");
  EXPECT_EQ(*dataRoot(), geteuid() == 0 ? "/var/lib/mavol" : "/xdg/mavol");
}

TEST(UserHomeDir, PrefersHome) {
  ScopedEnv env;
  env.set("HOME", "/home/zed");
  EXPECT_EQ(*userHomeDir(), "/home/zed");
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("MAVOL_DATA_DIR", dir()); }
  std::string dir() const { return tmp / "nested/data"; }
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(LoadTest, BuildsPathsAndCreatesFolders) {
  auto c = Load();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->DataDir, dir());
  EXPECT_EQ(c->DBPath, dir() + "/mavol.db");
  EXPECT_EQ(c->ServersDir, dir() + "/servers");
  EXPECT_EQ(c->BackupsDir, dir() + "/backups");
  EXPECT_EQ(c->SnapshotsDir, dir() + "/snapshots");
  EXPECT_EQ(c->SteamCMDDir, dir() + "/steamcmd");
  EXPECT_EQ(c->LogsDir, dir() + "/logs");
  mode_t mask = umask(0);
  umask(mask);
  // Only the owner enters the data folder; its parent and the folders inside are as before.
  for (const auto& d : {tmp / "nested", c->DataDir, c->ServersDir, c->BackupsDir, c->SnapshotsDir,
                        c->SteamCMDDir, c->LogsDir}) {
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, (d == c->DataDir ? 0700u : 0755u) & ~mask) << d;
  }
  EXPECT_FALSE(fs::exists(c->DBPath));
}

TEST_F(LoadTest, SecondLoadChangesNothing) {
  auto first = Load();
  ASSERT_TRUE(first);
  std::ofstream(first->ServersDir + "/keep") << "x";
  ASSERT_EQ(chmod(first->LogsDir.c_str(), 0700), 0);
  // A data folder an older version made open to everyone is left as its owner has it.
  ASSERT_EQ(chmod(first->DataDir.c_str(), 0755), 0);
  auto second = Load();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->DataDir, first->DataDir);
  EXPECT_EQ(second->LogsDir, first->LogsDir);
  EXPECT_TRUE(fs::exists(first->ServersDir + "/keep"));
  EXPECT_EQ(fs::status(first->LogsDir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(first->DataDir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

TEST_F(LoadTest, FileInPlaceOfBackupsFailsAfterEarlierFolders) {
  fs::create_directories(dir());
  std::ofstream(dir() + "/backups") << "not a folder";
  auto c = Load();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "mkdir " + dir() + "/backups: not a directory");
  EXPECT_TRUE(fs::is_directory(dir() + "/servers"));
  EXPECT_FALSE(fs::exists(dir() + "/snapshots"));
  EXPECT_FALSE(fs::exists(dir() + "/logs"));
}

}  // namespace
}  // namespace mavol::config
