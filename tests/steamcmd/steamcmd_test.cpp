#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "steamcmd/steamcmd.hpp"
#include "archive/hostile_archives.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/temp_dir.hpp"

namespace mavol::steamcmd {
namespace {

using testing::ArchiveEntry;
using testing::TempDir;
using Args = std::vector<std::string>;

// Collects lines from any thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  // The returned callback keeps a pointer to this object, so the object must outlive the run that
  // reports to it.
  LineFunc func() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      all.push_back(l);
    };
  }
  bool has(const std::string& l) {
    std::lock_guard lock(mu);
    return std::find(all.begin(), all.end(), l) != all.end();
  }
};

// Pins which builders trim their input. installArgs turns "  380870 " into "380870" and a blank
// branch into "public", and buildIdArgs trims the app ID, but workshopArgs passes both IDs on with
// their spaces.
TEST(SteamCMDArgs, EachUseBuildsItsList) {
  struct Case {
    const char* what;
    Args got, want;
  } cases[] = {
      {"install, validate", installArgs("/srv/a", "896660", "beta", true),
       {"+force_install_dir", "/srv/a", "+login", "anonymous", "+app_update", "896660", "-beta", "beta", "validate",
        "+quit"}},
      {"update", installArgs("/srv/a", "896660", "", false),
       {"+force_install_dir", "/srv/a", "+login", "anonymous", "+app_update", "896660", "-beta", "public", "+quit"}},
      {"padded", installArgs("/srv/a", "  380870 ", " legacy41\t", false),
       {"+force_install_dir", "/srv/a", "+login", "anonymous", "+app_update", "380870", "-beta", "legacy41", "+quit"}},
      {"blank branch", installArgs("/srv/a", "1", "   ", true),
       {"+force_install_dir", "/srv/a", "+login", "anonymous", "+app_update", "1", "-beta", "public", "validate",
        "+quit"}},
      {"workshop", workshopArgs(" 107410", "123 "),
       {"+login", "anonymous", "+workshop_download_item", " 107410", "123 ", "+quit"}},
      {"build id", buildIdArgs(" 740 "),
       {"+login", "anonymous", "+app_info_update", "1", "+app_info_print", "740", "+quit"}},
      {"prime", primeArgs(), {"+quit"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(LineSplitter, SplitsTrimsLineEndsAndDropsBlankLines) {
  // Ten bytes over the limit, so the expected line loses exactly those ten. The over-long case
  // also splits this string at byte 5000, so it must stay at least that long or substr throws.
  const std::string big(kMaxLine + 10, 'x');
  // A multi-byte character straddling the cut is left out whole.
  const std::string straddle = std::string(kMaxLine - 1, 'y') + "é" + "tail";
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"lf", {"a\nb\n"}, {"a", "b"}},
      {"crlf and many cr", {"a\r\nb\r\r\r\n"}, {"a", "b"}},
      {"cr only and blanks dropped", {"\r\r\n", "   \n", "\t\r\n", "\n"}, {}},
      {"blanks around kept", {"  spaced  \n"}, {"  spaced  "}},
      {"inner cr kept", {"50%\r60%\n"}, {"50%\r60%"}},
      {"across chunks", {"hel", "lo\nwor", "ld"}, {"hello", "world"}},
      {"over-long cut, rest dropped", {big.substr(0, 5000), big.substr(5000) + "\nnext\n"},
       {std::string(kMaxLine, 'x'), "next"}},
      {"cut on a code point", {straddle + "\n"}, {std::string(kMaxLine - 1, 'y')}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter s([&](const std::string& l) { got.push_back(l); });
    for (const auto& ch : c.chunks) s.feed(ch);
    // The last line may have no line break: in the "across chunks" case the input ends with "ld",
    // and "world" is complete only once the splitter is told that nothing follows.
    s.finish();
    EXPECT_EQ(got, c.want) << c.what;
  }
}

class FakeSteamCMD : public ::testing::Test {
 protected:
  void SetUp() override { testing::installFakeSteamCMD(dir.path()); }
  TempDir dir;
  Lines lines;
};

// Each stream gets an over-long line of 1,100,000 bytes, far more than a pipe holds by default, so
// the script can only reach its end if both streams are drained while it runs. In bash, read
// returns 1 at end of input and more than 128 on a timeout, so "stdin rc=1" shows that standard
// input was at its end and not merely silent.
TEST_F(FakeSteamCMD, PumpPassesBothStreamsAndReportsTheExit) {
  testing::scriptRun(dir.path(), 0, R"(
printf 'out one\r\n\r\r\n   \nerr? no\n'
printf 'err one\r\r\n  padded  \n' >&2
head -c 1100000 /dev/zero | tr '\0' 'z'; printf '\nafter big\n'
{ printf '\r\r\n'; head -c 1100000 /dev/zero | tr '\0' 'w'; printf '\r\nafter big err\n'; } >&2
read -t 2 x; echo "stdin rc=$?"
printf 'no newline at end'
exit 3
)");
  auto st = runSteamCMD(dir.path(), lines.func(), {"+quit"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 3");
  for (const char* l : {"out one", "err? no", "err one", "  padded  ", "after big", "after big err", "stdin rc=1",
                        "no newline at end"})
    EXPECT_TRUE(lines.has(l)) << l;
  EXPECT_TRUE(lines.has(std::string(kMaxLine, 'z')));
  EXPECT_TRUE(lines.has(std::string(kMaxLine, 'w')));
  // The eight lines named above and the two cut ones make ten, so no blank line and no remainder
  // of an over-long line was passed on as a line of its own.
  EXPECT_EQ(lines.all.size(), 10u);
}

TEST_F(FakeSteamCMD, HelperHoldingThePipesDoesNotHangTheRun) {
  // The background subshell inherits the output pipes and holds them open for 20 s after the
  // launcher has exited. A run that waited for end of file would take that long and break the 10 s
  // bound below.
  testing::scriptRun(dir.path(), 0, "echo before\n(sleep 20; echo late) &\nexit 0\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(runSteamCMD(dir.path(), lines.func(), {"+quit"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(lines.has("before"));
  EXPECT_FALSE(lines.has("late"));
}

TEST_F(FakeSteamCMD, InstallRetriesOnceAndReturnsTheSecondResult) {
  // Scripts numbered 1 and 2 apply to the first and second run. Their exit codes differ so that
  // the message shows which result Install returned.
  testing::scriptRun(dir.path(), 1, "exit 1\n");
  testing::scriptRun(dir.path(), 2, "exit 2\n");
  auto st = Install(dir.path(), dir / "game", "896660", "", true, lines.func());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "exit status 2");
  EXPECT_EQ(std::count(lines.all.begin(), lines.all.end(), "SteamCMD reported an error — retrying once…"), 1);
  auto runs = testing::loggedRuns(dir.path());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], installArgs(dir / "game", "896660", "", true));
  EXPECT_TRUE(files::isDir(dir / "game"));
}

// Only the first run is scripted to fail; the second has no script of its own and counts as a
// success, which then hides the earlier failure from the caller.
TEST_F(FakeSteamCMD, InstallFailThenPassSucceeds) {
  testing::scriptRun(dir.path(), 1, "echo broken >&2\nexit 8\n");
  EXPECT_TRUE(Install(dir.path(), dir / "game", "1", "x", false, lines.func()));
  EXPECT_EQ(testing::loggedRuns(dir.path()).size(), 2u);
}

TEST_F(FakeSteamCMD, InstallChecksBeforeRunning) {
  // The launcher is present here, so it is the blank app ID alone that stops the call. The next
  // check turns this round, with a valid ID and an empty folder.
  EXPECT_EQ(Install(dir.path(), dir / "g", "  ", "", true, nullptr).error().message, "no Steam app ID for this game");
  TempDir empty;
  EXPECT_EQ(Install(empty.path(), dir / "g", "1", "", true, nullptr).error().message, "SteamCMD is not installed");
  std::filesystem::create_directories(empty / "steamcmd.sh");  // a folder is not SteamCMD
  EXPECT_FALSE(IsInstalled(empty.path()));
  EXPECT_TRUE(testing::loggedRuns(dir.path()).empty());
}

// A shell command for the scripted launcher, not the app info itself. In the raw string \n and \t
// stay as two characters each, and the shell's printf expands them.
constexpr const char* kVdf = R"(printf '"740"\n{\n "depots"\n {\n  "branches"\n  {\n   "public"\n   {\n    "buildid"\t\t"1001"\n   }\n   "beta"\n   {\n    "buildid"\t\t"2002"\n   }\n  }\n }\n}\n')";

TEST_F(FakeSteamCMD, LatestBuildIDReadsTheBranchEvenFromAFailingRun) {
  testing::scriptRun(dir.path(), 0, std::string(kVdf) + "\nexit 0\n");
  EXPECT_EQ(*LatestBuildID(dir.path(), "740", "beta"), "2002");
  EXPECT_EQ(*LatestBuildID(dir.path(), "740", " "), "1001");
  // A build id that can be read outweighs the exit status: this run prints the branches, exits
  // with 5 and still yields 1001. Without an id the status decides the message: exit 0 gives the
  // "couldn't read" error, exit 4 gives "exit status 4".
  testing::scriptRun(dir.path(), 0, std::string(kVdf) + "\nexit 5\n");
  EXPECT_EQ(*LatestBuildID(dir.path(), "740", ""), "1001");
  testing::scriptRun(dir.path(), 0, "echo nothing here\nexit 0\n");
  EXPECT_EQ(LatestBuildID(dir.path(), " 740", "").error().message, "couldn't read the latest build id for app  740");
  testing::scriptRun(dir.path(), 0, "exit 4\n");
  EXPECT_EQ(LatestBuildID(dir.path(), "740", "").error().message, "exit status 4");
}

TEST_F(FakeSteamCMD, WorkshopItemFolderOrError) {
  // $4 and $5 are the app and item IDs, because workshopArgs puts them after +login, anonymous and
  // +workshop_download_item. For this call the folder made ends in 107410/42.
  testing::scriptRun(dir.path(), 0, "mkdir -p \"$here/steamapps/workshop/content/$4/$5\"\n");
  EXPECT_EQ(*DownloadWorkshopItem(dir.path(), "107410", "42", nullptr), dir / "steamapps/workshop/content/107410/42");
  testing::scriptRun(dir.path(), 0, "exit 0\n");
  EXPECT_EQ(DownloadWorkshopItem(dir.path(), "107410", "43", nullptr).error().message,
            "workshop item not found after download — check the item ID");
  // Item 42 was already put in place by the first run, yet the call must fail: a folder from an
  // earlier download does not make up for a bad exit status.
  testing::scriptRun(dir.path(), 0, "exit 6\n");
  EXPECT_EQ(DownloadWorkshopItem(dir.path(), "107410", "42", nullptr).error().message, "exit status 6");
  EXPECT_EQ(testing::loggedRuns(dir.path()).size(), 3u);  // no retry
}

// Ensure against the HTTPS stand-in's tarball.
class EnsureSteamCMD : public ::testing::Test {
 protected:
  // The order matters: the server needs the test CA, and the endpoint variable needs the address
  // of the running server. HOME points to a temporary folder so that the .steam links are made
  // there and not in the real home.
  void SetUp() override {
    ca = testing::makeTestCA(certs.path());
    https = std::make_unique<testing::HttpsStandIn>(ca);
    endpoints = std::make_unique<testing::ScopedEnv>("MAVOL_TEST_ENDPOINTS", "steamcmd=" + https->base());
    caEnv = std::make_unique<testing::ScopedEnv>("MAVOL_TEST_CA", ca.caCert.string());
    homeEnv = std::make_unique<testing::ScopedEnv>("HOME", home.path());
    steam = root / "steamcmd";
  }
  // The archive is built in the certificate folder, apart from the root it is later unpacked
  // under. Calling this again serves the new content at the same path.
  void serveTarball(const std::vector<ArchiveEntry>& entries) {
    writeTarGz(certs / "t.tar.gz", entries);
    https->serve(std::string(kTarballPath), *files::readFile(certs / "t.tar.gz"));
  }
  // The modes 0744 and 0640 are chosen to differ from the 0755 and 0644 expected after unpacking,
  // and the two link entries are there to be left out. The launcher must stay second, because the
  // escape test inserts its bad entry right after it.
  static std::vector<ArchiveEntry> goodEntries() {
    return {{ArchiveEntry::Dir, "./", "", 0755},
            {ArchiveEntry::File, "./steamcmd.sh", testing::fakeSteamCMDScript(), 0744},
            {ArchiveEntry::File, "linux32/steamclient.so", "32", 0640},
            {ArchiveEntry::File, "linux64/steamclient.so", "64", 0644},
            {ArchiveEntry::Symlink, "linux64/link.so", "", 0777, "/etc/passwd"},
            {ArchiveEntry::Hardlink, "hard", "", 0644, "linux32/steamclient.so"}};
  }
  // Uses lstat, so a link would show its own mode and not that of its target. A missing file gives
  // 0, which matches none of the expected modes.
  static unsigned mode(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  // Members are destroyed in reverse order, so the environment overrides go before the server and
  // the folders they refer to.
  TempDir certs, root, home;
  testing::TestCA ca;
  std::unique_ptr<testing::HttpsStandIn> https;
  std::unique_ptr<testing::ScopedEnv> endpoints, caEnv, homeEnv;
  std::string steam;
  Lines lines;
};

TEST_F(EnsureSteamCMD, SetsUpPrimesAndLinksTheLibraries) {
  serveTarball(goodEntries());
  ASSERT_TRUE(Ensure(steam, lines.func()));
  EXPECT_EQ(lines.all, (std::vector<std::string>{
                           "Downloading SteamCMD…", "Unpacking SteamCMD…",
                           "Note: SteamCMD on Linux needs 32-bit libraries (Debian/Ubuntu: lib32gcc-s1).",
                           "Priming SteamCMD…", "SteamCMD ready."}));
  EXPECT_EQ(testing::loggedRuns(steam), (std::vector<Args>{{"+quit"}}));
  EXPECT_EQ(mode(steam + "/steamcmd.sh"), 0755u);
  EXPECT_EQ(mode(steam + "/linux32/steamclient.so"), 0644u);
  // symlink_status looks at the entry itself, so a link left behind is noticed whether or not its
  // target exists.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(steam + "/linux64/link.so")));
  EXPECT_FALSE(files::exists(steam + "/hard"));
  EXPECT_FALSE(files::exists(steam + "/steamcmd_linux.tar.gz"));
  for (const char* bits : {"32", "64"}) {
    std::string link = home / (std::string(".steam/sdk") + bits + "/steamclient.so");
    EXPECT_EQ(std::filesystem::read_symlink(link), std::filesystem::path(steam) / ("linux" + std::string(bits)) / "steamclient.so");
  }
  // Present: nothing downloaded again.
  ASSERT_TRUE(Ensure(steam, nullptr));
  EXPECT_EQ(https->count(std::string(kTarballPath)), 1);
}

TEST_F(EnsureSteamCMD, PresentOnlyChecksLinksAndKeepsABrokenOne) {
  testing::installFakeSteamCMD(steam);
  std::filesystem::create_directories(steam + "/linux64");
  std::filesystem::create_directories(steam + "/linux32");
  files::writeAtomic(steam + "/linux64/steamclient.so", "64");
  files::writeAtomic(steam + "/linux32/steamclient.so", "32");
  std::filesystem::create_directories(home / ".steam/sdk64");
  // A dangling link counts as present and must keep its target, while the missing sdk32 link is
  // still created.
  std::filesystem::create_symlink("/nowhere/at/all", home / ".steam/sdk64/steamclient.so");
  ASSERT_TRUE(Ensure(steam, lines.func()));
  EXPECT_TRUE(lines.all.empty());
  EXPECT_TRUE(https->seen().empty());
  EXPECT_EQ(std::filesystem::read_symlink(home / ".steam/sdk64/steamclient.so"), "/nowhere/at/all");
  EXPECT_TRUE(files::exists(home / ".steam/sdk32/steamclient.so"));
}

TEST_F(EnsureSteamCMD, DownloadFailureIsWrapped) {
  auto st = Ensure(steam, nullptr);  // nothing served: 404
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "download SteamCMD: unexpected status 404 Not Found");
  EXPECT_FALSE(IsInstalled(steam));
}

TEST_F(EnsureSteamCMD, EscapingEntriesAbortWithoutALauncher) {
  for (const char* bad : {"../escaped", "/tmp/mavol-absolute-entry"}) {
    // Clears what the previous round left, including the kept archive, so that each bad name meets
    // a fresh set-up.
    std::filesystem::remove_all(steam);
    auto entries = goodEntries();
    // Position 2 comes after "./" and steamcmd.sh, so the launcher has already been read when the
    // bad entry turns up. IsInstalled must still be false, or the next Ensure would take the
    // half-unpacked folder for a finished one.
    entries.insert(entries.begin() + 2, {ArchiveEntry::File, bad, "x", 0644});
    serveTarball(entries);
    auto st = Ensure(steam, nullptr);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, std::string("unpack SteamCMD: archive entry escapes the target folder: ") + bad);
    EXPECT_FALSE(IsInstalled(steam));
    EXPECT_FALSE(files::exists(root / "escaped"));
    EXPECT_FALSE(files::exists("/tmp/mavol-absolute-entry"));
    EXPECT_TRUE(files::exists(steam + "/steamcmd_linux.tar.gz"));  // kept for a look
  }
}

TEST(HostileArchives, UnpackRefusesWholeOrStaysInside) {
  for (const auto& c : testing::hostileArchives()) {
    SCOPED_TRACE(c.what);
    testing::HostileRun run(c, testing::Unpacker::SteamCMD);
    if (run.applies()) run.check(untarGz(run.archive, run.folder));
  }
}

TEST_F(EnsureSteamCMD, ConcurrentCallersDownloadOnce) {
  serveTarball(goodEntries());
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  // Each success adds 1, so a total of 3 means that every caller succeeded, including those that
  // did not download. The threads use locals by reference and are joined before these go out of
  // scope.
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { good += Ensure(steam, nullptr).has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good, 3);
  EXPECT_EQ(https->count(std::string(kTarballPath)), 1);
}

}  // namespace
}  // namespace mavol::steamcmd
