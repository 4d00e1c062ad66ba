/*
 * Tests installing and looking up game servers that are downloaded directly, against an HTTPS
 * server run by the test itself. The fixture creates a certificate authority and names it and the
 * server's address in environment variables, so the code under test makes real requests without
 * leaving the machine. A typical test serves a manifest, a list or an archive, calls Install, and
 * then compares the returned version or error, the progress lines and the files in the target
 * folder. Much of it is about failure: a broken download or archive must leave an installed server
 * as it was, with no part file or staging folder behind. The parsers and unzip are also called on
 * their own.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "directinstall/directinstall.hpp"
#include "archive/hostile_archives.hpp"
#include "archive/tree.hpp"
#include "support/installpeers/install_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_moves.hpp"

namespace mavol::directinstall {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::TempDir;

// The digest as 40 lower-case hex digits, the form the version record uses. The width of two keeps
// leading zeros: the byte 10 becomes "0a".
std::string sha1Hex(const std::string& s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string hex;
  for (unsigned char c : md) hex += fmt::format("{:02x}", c);
  return hex;
}

// Uses lstat, so a symlink is reported as itself and not as its target. A missing file gives 0,
// which fails a comparison with a real mode.
unsigned modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Downloads write their part file under a name of their own and installs stage in a folder of
// their own; none may stay behind.
bool holdsLeftovers(const std::string& folder) {
  // Looks at the top level only, and the folder must exist, since the iterator throws on a missing
  // one.
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".part") || archive::isStagingName(name)) return true;
  }
  return false;
}

class DirectInstall : public ::testing::Test {
 protected:
  // The order matters: the server needs the authority, and its address must be known before the
  // endpoints can be set. All three games share one address and differ only by path. The target
  // folder is only named here; a test that needs it beforehand has to create it.
  void SetUp() override {
    ca = testing::makeTestCA(certs.path());
    https = std::make_unique<testing::HttpsStandIn>(ca);
    const std::string b = https->base();
    endpoints = std::make_unique<testing::ScopedEnv>(
        "MAVOL_TEST_ENDPOINTS", "minecraft-java=" + b + ",minecraft-bedrock=" + b + ",terraria=" + b);
    caEnv = std::make_unique<testing::ScopedEnv>("MAVOL_TEST_CA", ca.caCert.string());
    folder = root / "srv";
  }
  LineFunc sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
  }
  // Reads the lines without taking the lock, so call it after Install has returned.
  bool said(const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); }

  // A manifest naming `release`, whose record gives the jar (with its digest and size).
  void serveJava(const std::string& release, const std::string& jar, Json server = nullptr) {
    // The manifest lists an older version before the release, so an installer that took the first
    // entry would ask for /v/1.0.json, which is not served. A null server record is replaced by a
    // correct one; a test passes its own to describe a faulty release.
    const std::string b = https->base();
    Json manifest = {{"latest", {{"release", release}}},
                     {"versions", {{{"id", "1.0"}, {"url", b + "/v/1.0.json"}}, {{"id", release}, {"url", b + "/v/r.json"}}}}};
    https->serve("/mc/game/version_manifest_v2.json", manifest.dump(), "application/json");
    if (server.is_null()) server = {{"url", b + "/jar"}, {"sha1", sha1Hex(jar)}, {"size", jar.size()}};
    https->serve("/v/r.json", Json{{"downloads", {{"server", server}}}}.dump(), "application/json");
    https->serve("/jar", jar);
  }
  // The archive; with misstated, every entry of that many bytes declares 1000.
  void serveZip(const std::string& path, const std::vector<ArchiveEntry>& entries, uint32_t misstated = 0) {
    // The archive is built next to the certificates and not below root, where the installs happen.
    // It is read into memory when served, so the next call may overwrite the file.
    testing::writeZip(certs / "z.zip", entries);
    if (misstated) testing::misstateZipSize(certs / "z.zip", misstated, 1000);
    https->serve(path, *files::readFile(certs / "z.zip"));
  }
  // The Windows link comes first and points to a host the test does not run, so choosing by
  // position instead of by type would fail.
  void serveBedrock(const std::vector<ArchiveEntry>& entries, uint32_t misstated = 0) {
    const std::string url = https->base() + "/bin-linux/bedrock-server-1.21.50.07.zip";
    https->serve("/api/v1.0/download/links",
                 Json{{"result", {{"links", {{{"downloadType", "serverBedrockWindows"}, {"downloadUrl", "https://x/w.zip"}},
                                             {{"downloadType", "serverBedrockLinux"}, {"downloadUrl", url}}}}}}}.dump());
    serveZip("/bin-linux/bedrock-server-1.21.50.07.zip", entries, misstated);
  }

  TempDir certs, root;
  testing::TestMoves moves;
  testing::TestCA ca;
  std::unique_ptr<testing::HttpsStandIn> https;
  std::unique_ptr<testing::ScopedEnv> endpoints, caEnv;
  std::string folder;
  std::mutex mu;
  std::vector<std::string> lines;
};

// Follows one complete install: the version, the progress lines in order, the files and the
// requests. It then installs again over a changed eula.txt.
TEST_F(DirectInstall, JavaInstallsTheJarAcceptsTheEulaAndSendsTheHeaders) {
  const std::string jar(1572864, 'j');  // 1.5 MiB
  serveJava("1.21.4", jar);
  auto v = Install("minecraft-java", folder, sink(), moves.gate);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "1.21.4");
  // The jar has 1572864 bytes, which is 1.5 times 1048576: the "MB" in the message is counted in
  // units of 1024 * 1024.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Looking up the latest Minecraft: Java Edition release…", "Latest release is 1.21.4.",
                       "Downloading server.jar…", "Downloaded server.jar (1.5 MB).", "Minecraft: Java Edition installed.",
                       "Note: this server needs Java (JRE 17+) installed on this machine to run."}));
  EXPECT_EQ(*files::readFile(folder + "/server.jar"), jar);
  auto eula = *files::readFile(folder + "/eula.txt");
  EXPECT_EQ(eula, "# EULA accepted via Mavol at install time.\neula=true\n");
  EXPECT_EQ(eula.size(), 53u);
  EXPECT_EQ(modeOf(folder + "/eula.txt"), 0644u);
  EXPECT_FALSE(holdsLeftovers(folder));

  auto seen = https->seen();
  // One request each for the manifest, the version record and the jar.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.version, "HTTP/1.1") << r.path;
    EXPECT_EQ(r.headers.find("User-Agent")->second,
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 "
              "Safari/537.36");
    EXPECT_EQ(r.headers.find("Accept")->second, "*/*");
    EXPECT_EQ(r.headers.find("Accept-Language")->second, "en-US,en;q=0.9");
  }

  // A second install downloads again and leaves the user's eula.txt alone.
  ASSERT_TRUE(files::writeAtomic(folder + "/eula.txt", "eula=false\n"));
  // A null sink is allowed; the install then reports no progress.
  ASSERT_TRUE(Install("minecraft-java", folder, nullptr, moves.gate));
  EXPECT_EQ(*files::readFile(folder + "/eula.txt"), "eula=false\n");
  // The jar is fetched again even though the same version is already there.
  EXPECT_EQ(https->count("/jar"), 2);
  EXPECT_EQ(*LatestVersion("minecraft-java"), "1.21.4");
}

// Each case starts with an old server.jar and must end with the same one. The table covers faults
// in the manifest, in the version record and in the downloaded bytes.
TEST_F(DirectInstall, JavaFailuresLeaveTheOldJar) {
  const std::string b = "https://127.0.0.1:1";
  struct Case {
    const char* what;
    std::string release;
    Json server;  // null = a good record
    bool badDigest;
    std::string want;
  } cases[] = {
      {"release missing from versions", "", nullptr, false, "latest release \"\" not found in the version manifest"},
      {"no server download", "1.21.4", Json{{"url", ""}}, false, "Minecraft 1.21.4 has no server download"},
      {"digest mismatch", "1.21.4", nullptr, true, "download server.jar: SHA-1 does not match the version record"},
  };
  fs::create_directories(folder);
  for (const auto& c : cases) {
    ASSERT_TRUE(files::writeAtomic(folder + "/server.jar", "old"));
    // Serves a consistent release first; the two conditions below then replace one answer with a
    // faulty one.
    serveJava(c.release, "new jar", c.server);
    if (c.release.empty())
      https->serve("/mc/game/version_manifest_v2.json", R"({"latest":{"release":""},"versions":[{"id":"1.0","url":"x"}]})");
    // The digest belongs to other content, so the download itself succeeds and the check after it
    // must refuse the jar.
    if (c.badDigest)
      https->serve("/v/r.json", Json{{"downloads", {{"server", {{"url", https->base() + "/jar"}, {"sha1", sha1Hex("other")}}}}}}.dump());
    auto v = Install("minecraft-java", folder, nullptr, moves.gate);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error().message, c.want) << c.what;
    EXPECT_EQ(*files::readFile(folder + "/server.jar"), "old") << c.what;
    EXPECT_FALSE(holdsLeftovers(folder)) << c.what;
  }
  // An entry with an empty url names the release too.
  https->serve("/mc/game/version_manifest_v2.json", R"({"latest":{"release":"2.0"},"versions":[{"id":"2.0","url":""}]})");
  EXPECT_EQ(Install("minecraft-java", folder, nullptr, moves.gate).error().message,
            "latest release \"2.0\" not found in the version manifest");
  // The lookup needs only the name of the latest release, so it still answers where the install
  // cannot find a download.
  EXPECT_EQ(LatestVersion("minecraft-java").value_or("?"), "2.0");
  https->serve("/mc/game/version_manifest_v2.json", "not json");
  // For the same broken manifest the lookup gives a fixed sentence, while Install passes on the
  // parser's own message behind a prefix.
  EXPECT_EQ(LatestVersion("minecraft-java").error().message, "couldn't read the latest Minecraft release");
  EXPECT_TRUE(Install("minecraft-java", folder, nullptr, moves.gate).error().message.starts_with("parse version manifest: "));
}

TEST_F(DirectInstall, DownloadCutHalfWayOrRedirectedToHttpLeavesNothing) {
  serveJava("1.21.4", "unused");
  // What the folder holds while the download is under way, which is what a cut leaves.
  std::vector<std::string> midway;
  // Announces 1000000 bytes, sends 400000 and drops the connection at the next call, when the
  // offset is 400000. The folder is listed at that moment, while Install is still waiting for
  // data.
  https->on("/jar", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {  // the connection drops after the first part
        for (const auto& e : fs::directory_iterator(folder)) midway.push_back(e.path().filename().string());
        return false;
      }
      std::string part(400000, 'p');
      sink.write(part.data(), part.size());
      return true;
    });
  });
  fs::create_directories(folder);
  ASSERT_TRUE(files::writeAtomic(folder + "/server.jar", "old"));
  auto v = Install("minecraft-java", folder, nullptr, moves.gate);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message.starts_with("download server.jar: ")) << v.error().message;
  EXPECT_EQ(*files::readFile(folder + "/server.jar"), "old");
  EXPECT_FALSE(holdsLeftovers(folder));
  // Beside the old jar only a staging folder, which start-up removes: no part file, no eula.txt.
  ASSERT_EQ(midway.size(), 2u);
  // Directory listings have no fixed order; sorted, the staging name comes before "server.jar".
  std::sort(midway.begin(), midway.end());
  EXPECT_TRUE(archive::isStagingName(midway[0])) << midway[0];
  EXPECT_EQ(midway[1], "server.jar");

  // The status is a proper redirect, but to plain http. It must be refused because of the scheme,
  // before the address is tried.
  https->on("/jar", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:9/jar");
  });
  v = Install("minecraft-java", folder, nullptr, moves.gate);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("redirect to a non-https address refused"), std::string::npos) << v.error().message;
  EXPECT_EQ(*files::readFile(folder + "/server.jar"), "old");
}

TEST(BedrockLinks, JsonCapitalsRawTextAndNone) {
  const std::string url = "https://cdn.example/bin-linux/bedrock-server-1.2.3.zip";
  // An empty want means that an error is expected. The cases show that the type is compared
  // without regard to case, that an empty link in the JSON leads to a search of the raw text, and
  // that this search takes a bin-linux address and not the bin-win one.
  struct Case {
    std::string body, want;
  } cases[] = {
      {Json{{"result", {{"links", {{{"downloadType", "serverBedrockLinux"}, {"downloadUrl", url}}}}}}}.dump(), url},
      {Json{{"result", {{"links", {{{"downloadType", "SERVERBEDROCKLINUX"}, {"downloadUrl", url}}}}}}}.dump(), url},
      {Json{{"result", {{"links", {{{"downloadType", "serverBedrockLinux"}, {"downloadUrl", ""}}}}}}}.dump() + " " + url, url},
      {"<html><a href=\"" + url + "\">get</a> https://x/bin-win/bedrock-server-1.zip</html>", url},
      {"nothing useful", ""},
  };
  for (const auto& c : cases) {
    auto got = parseBedrockLinks(c.body, "linux");
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message,
                "couldn't find a Linux Bedrock server download link — install manually via the Files tab");
    } else {
      EXPECT_EQ(got.value_or("?"), c.want) << c.body;
    }
  }
}

// Installs an archive with awkward entries into an empty folder, then installs it again over files
// the user has changed.
TEST_F(DirectInstall, BedrockKeepsWorldAndSettingsOnUpdateAndWritesThemFirstTime) {
  // Backslashes count as folder separators, "./" is dropped, and of two entries with the same name
  // the first is kept. The entry starting with ".." is skipped without failing the install, unlike
  // "a/../.." in the next test.
  std::vector<ArchiveEntry> zip = {
      {ArchiveEntry::File, "bedrock_server", "new binary", 0755},
      {ArchiveEntry::File, "server.properties", "from archive", 0644},
      {ArchiveEntry::File, "allowlist.json", "[]", 0644},
      {ArchiveEntry::File, "worlds/Bedrock level/db", "archive world", 0644},
      {ArchiveEntry::File, "config\\default\\permissions.json", "nested", 0644},
      {ArchiveEntry::File, "./readme.txt", "hi", 0640},
      {ArchiveEntry::File, "../outside.txt", "skipped", 0644},
      {ArchiveEntry::Symlink, "link", "", 0777, "/etc/passwd"},
      {ArchiveEntry::File, "server.properties", "a second copy", 0644},
  };
  serveBedrock(zip);
  auto v = Install("minecraft-bedrock", folder, sink(), moves.gate);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "bedrock-server-1.21.50.07.zip");
  EXPECT_TRUE(said("Downloading bedrock-server-1.21.50.07.zip…"));
  EXPECT_TRUE(said("Minecraft: Bedrock installed."));
  EXPECT_EQ(*files::readFile(folder + "/server.properties"), "from archive");
  EXPECT_EQ(*files::readFile(folder + "/config/default/permissions.json"), "nested");
  EXPECT_EQ(modeOf(folder + "/bedrock_server"), 0755u);
  // The archive says 0640; a file that is not executable gets 0644, while bedrock_server above
  // keeps its 0755.
  EXPECT_EQ(modeOf(folder + "/readme.txt"), 0644u);
  EXPECT_EQ(*files::readFile(folder + "/link"), "/etc/passwd");  // a plain file, never a link
  // This is where "../outside.txt" would have landed, since the target is a folder directly below
  // root.
  EXPECT_FALSE(files::exists(root / "outside.txt"));
  EXPECT_FALSE(holdsLeftovers(folder));
  EXPECT_FALSE(files::exists(folder + "/bedrock-server.zip"));

  // An update keeps what the user has.
  ASSERT_TRUE(files::writeAtomic(folder + "/server.properties", "mine"));
  ASSERT_TRUE(files::writeAtomic(folder + "/worlds/Bedrock level/db", "my world"));
  ASSERT_TRUE(files::writeAtomic(folder + "/bedrock_server", "old binary"));
  // Settings and worlds that already exist are kept, but the program is replaced. An update that
  // overwrote everything would destroy the user's world.
  ASSERT_TRUE(Install("minecraft-bedrock", folder, nullptr, moves.gate));
  EXPECT_EQ(*files::readFile(folder + "/server.properties"), "mine");
  EXPECT_EQ(*files::readFile(folder + "/worlds/Bedrock level/db"), "my world");
  EXPECT_EQ(*files::readFile(folder + "/bedrock_server"), "new binary");
}

// Every case has one bad entry after good ones, so some files are already unpacked when the fault
// is found. The whole tree must still equal the state recorded before, which shows that nothing
// reaches the target until the archive has been unpacked completely.
TEST_F(DirectInstall, FailedUnpackingLeavesTheFolderAsItWas) {
  // An installed server, with a link to a folder elsewhere.
  testing::writeText(folder + "/bedrock_server", "old binary");
  fs::permissions(folder + "/bedrock_server", fs::perms(0755));
  testing::writeText(folder + "/server.properties", "mine");
  testing::writeText(folder + "/worlds/Bedrock level/db", "my world");
  testing::writeText(folder + "/behavior_packs/vanilla/manifest.json", "old pack");
  testing::writeText(folder + "/logs/latest.log", "log");
  fs::create_directories(root / "elsewhere");
  // The entries "bin/evil" and "bin" meet this link: following it would write outside the server's
  // folder, and replacing it would lose the user's link.
  fs::create_symlink(root / "elsewhere", folder + "/bin");
  const auto before = testing::treeState(folder);

  // No other entry has this many bytes, so changing the declared size by length touches the large
  // entry alone.
  const std::string big(1048573, 'b');
  struct Case {
    std::string game;
    ArchiveEntry bad;  // between good entries
    std::string want;
  } cases[] = {
      {"minecraft-bedrock", {ArchiveEntry::File, "a/../..", "x"}, "unpack Bedrock server: unsafe path in archive: .."},
      {"minecraft-bedrock", {ArchiveEntry::File, "/etc/mavol-test-abs", "x"},
       "unpack Bedrock server: unsafe path in archive: /etc/mavol-test-abs"},
      {"minecraft-bedrock", {ArchiveEntry::File, "bin/evil", "x"},
       "unpack Bedrock server: unsafe path in archive: bin/evil"},
      {"minecraft-bedrock", {ArchiveEntry::File, "bin", "x"}, "unpack Bedrock server: unsafe path in archive: bin"},
      {"minecraft-bedrock", {ArchiveEntry::File, "big.bin", big},
       "unpack Bedrock server: archive entry " + folder + "/big.bin is larger than it declares"},
      // Found only when the unpacked tree is moved into place, before anything moves.
      {"minecraft-bedrock", {ArchiveEntry::File, "logs", "x"}, "unpack Bedrock server: open logs: is a directory"},
      {"terraria", {ArchiveEntry::File, "1449/Linux/big.bin", big},
       "unpack Terraria server: archive entry " + folder + "/big.bin is larger than it declares"},
      {"terraria", {ArchiveEntry::File, "1449/Linux/bin/evil", "x"},
       "unpack Terraria server: unsafe path in archive: bin/evil"},
  };
  https->serve("/api/get/dedicated-servers-names", R"(["terraria-server-1449.zip"])");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bad.name);
    // Only what lies below the Linux folder is taken from a Terraria archive, so the good entries
    // need that prefix to be unpacked at all.
    const std::string under = c.game == "terraria" ? "1449/Linux/" : "";
    const std::vector<ArchiveEntry> entries = {
        {ArchiveEntry::File, under + "bedrock_server", "new binary", 0755},
        {ArchiveEntry::File, under + "behavior_packs/vanilla/manifest.json", "new pack"},
        c.bad,
        {ArchiveEntry::File, under + "fresh.txt", "new file"},
    };
    // Archives of the other cases keep their true sizes, so that the path is the one thing wrong
    // with them.
    const uint32_t misstated = c.bad.content == big ? big.size() : 0;
    if (c.game == "terraria")
      serveZip("/api/download/pc-dedicated-server/terraria-server-1449.zip", entries, misstated);
    else
      serveBedrock(entries, misstated);
    auto v = Install(c.game, folder, nullptr, moves.gate);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.want);
    EXPECT_EQ(testing::treeState(folder), before);
  }
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  EXPECT_FALSE(files::exists("/etc/mavol-test-abs"));
}

// Unpacking must not keep a descriptor open for each folder it has visited. The archive has 700
// outer folders and 1500 inner ones, far more than the limit set below.
TEST(Unzip, ThousandsOfFoldersDoNotExhaustDescriptors) {
  TempDir dir;
  testing::TestMoves moves;
  std::vector<ArchiveEntry> entries;
  for (int i = 0; i < 1500; ++i) entries.push_back({ArchiveEntry::File, fmt::format("d{}/e{}/f.txt", i % 700, i), "x", 0644});
  testing::writeZip(dir / "many.zip", entries);
  fs::create_directories(dir / "out");
  // A low descriptor limit, as many desktops have, for this unpacking.
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Takes the smaller value, so a limit that is already below 400 is not raised.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 400);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto st = unzip(dir / "many.zip", dir / "out", {}, {}, moves.gate);
  // Put back before the result is checked, because a failing ASSERT leaves the test at once and
  // the limit holds for the whole process.
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(st) << st.error().message;
  // Entry 1399 lies in folder 1399 % 700 = 699, in the second pass over the outer folders.
  EXPECT_TRUE(files::exists(dir / "out/d699/e1399/f.txt"));
}

// Runs unzip over the shared set of hostile archives. Those that do not apply to this unpacker are
// passed over; for the others the run checks the result together with the folder.
TEST(HostileArchives, BedrockUnzipRefusesOrStaysInside) {
  testing::TestMoves moves;
  for (const auto& c : testing::hostileArchives()) {
    SCOPED_TRACE(c.what);
    testing::HostileRun run(c, testing::Unpacker::Install);
    if (run.applies()) run.check(unzip(run.archive, run.folder, {}, {}, moves.gate));
  }
}

// Names are trimmed, and four or five digits are accepted but not three. The list must be an array
// of strings: with a number in it the whole list is rejected, even though its first name would
// match, and the default 1458 is used.
TEST(TerrariaNames, FirstMatchWinsElseTheDefault) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"(["terraria-server-1449.zip", " terraria-server-1450.zip "])", "1449"},
      {R"(["readme.txt", " terraria-server-14500.zip\n"])", "14500"},
      {R"(["terraria-server-144.zip"])", "1458"},
      {R"({"name": "terraria-server-1449.zip"})", "1458"},
      {R"(["terraria-server-1449.zip", 3])", "1458"},
      {"garbage", "1458"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTerrariaVersion(c.body), c.want) << c.body;
}

// Checks that the contents of the Linux folder land directly in the target without the Windows
// files, and what happens when the version list cannot be read.
TEST_F(DirectInstall, TerrariaUnpacksTheLinuxFolderAndFallsBackWhenTheListFails) {
  std::vector<ArchiveEntry> zip = {
      {ArchiveEntry::File, "1449/Windows/TerrariaServer.exe", "win", 0644},
      {ArchiveEntry::Dir, "1449/Linux/", "", 0755},
      {ArchiveEntry::File, "1449/Linux/TerrariaServer.bin.x86_64", "bin", 0755},
      {ArchiveEntry::File, "1449/Linux/lib64/libx.so", "lib", 0644},
  };
  https->serve("/api/get/dedicated-servers-names", R"(["terraria-server-1449.zip"])");
  serveZip("/api/download/pc-dedicated-server/terraria-server-1449.zip", zip);
  auto v = Install("terraria", folder, sink(), moves.gate);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "1449");
  EXPECT_TRUE(said("Downloading terraria-server-1449.zip…"));
  EXPECT_TRUE(said("Terraria installed."));
  EXPECT_EQ(modeOf(folder + "/TerrariaServer.bin.x86_64"), 0755u);
  EXPECT_EQ(*files::readFile(folder + "/lib64/libx.so"), "lib");
  EXPECT_FALSE(files::exists(folder + "/TerrariaServer.exe"));
  EXPECT_FALSE(files::exists(folder + "/terraria-server.zip"));
  EXPECT_EQ(*LatestVersion("terraria"), "1449");

  // The list fails: the install takes 1458 and records no version; the lookup reports the error.
  https->on("/api/get/dedicated-servers-names", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // The folder inside is still called 1449, so the Linux folder is found without its parent having
  // to match the version asked for.
  serveZip("/api/download/pc-dedicated-server/terraria-server-1458.zip", zip);
  v = Install("terraria", folder, nullptr, moves.gate);
  ASSERT_TRUE(v);
  // An empty version with a successful install: 1458 was only assumed, so it is not reported as
  // the installed version.
  EXPECT_EQ(*v, "");
  EXPECT_EQ(LatestVersion("terraria").error().message,
            "GET " + https->base() + "/api/get/dedicated-servers-names: unexpected status 500 Internal Server Error");

  // A valid archive without a Linux folder must give an error and not count as an install of
  // nothing.
  serveZip("/api/download/pc-dedicated-server/terraria-server-1458.zip", {{ArchiveEntry::File, "Mac/x", "m", 0644}});
  EXPECT_EQ(Install("terraria", folder, nullptr, moves.gate).error().message,
            "unpack Terraria server: no Linux/ folder found in the archive");
  EXPECT_FALSE(files::exists(folder + "/terraria-server.zip"));
}

TEST_F(DirectInstall, OtherGamesHaveNoInstaller) {
  auto v = Install("valheim", folder, nullptr, moves.gate);
  EXPECT_EQ(v.error().message, "no direct installer for \"valheim\"");
  // The target folder is created before the game is looked up, so it exists even after this error.
  EXPECT_TRUE(files::isDir(folder));
  // Game names are compared exactly: "terraria" is known, "Terraria" is not.
  EXPECT_EQ(LatestVersion("Terraria").error().message, "no version lookup for \"Terraria\"");
  EXPECT_FALSE(Supported("Terraria"));
  EXPECT_TRUE(Supported("minecraft-bedrock"));
}

}  // namespace
}  // namespace mavol::directinstall
