// Offsite copies through the app: the settings with the credential sealed and masked, the mask
// refused for another destination, the connection test that leaves no trace, and the upload of
// every new backup against a real S3-compatible store on loopback (over https, every request's
// signature checked), one at a time, with its outcome recorded.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/files.hpp"
#include "notify/smtp_peer.hpp"
#include "server_fixture.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "support/s3_peer.hpp"
#include "support/sshd_stand_in.hpp"

namespace mavol::testing {
namespace {

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

class Offsite : public AppServers {
 protected:
  void SetUp() override {
    AppServers::SetUp();
    app.core.clock = &clock;  // every backup in one second: numbered names
    game = fakeGame("--game fake --ready");
  }
  offsite::Config s3Config() { return s3.config("/mavol/"); }
  std::string setting(const char* key) { return app.core.db->GetSettingDefault(key, "<none>"); }
  database::Server server(const std::string& name) {
    auto s = fakeServer(game, name);
    std::ofstream(s.Directory + "/world.dat") << "world";
    return s;
  }
  bool waitStatus(const std::string& prefix, int64_t after = 0) {
    return eventually([&] {
      auto st = app.offsite.GetOffsiteStatus();
      return st.at > after && st.message.starts_with(prefix);
    });
  }

  FakeClock clock;
  S3Peer s3;
  database::Game game;
};

TEST_F(Offsite, SettingsKeepTheCredentialSealedAndMasked) {
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(s3Config())), "");
  EXPECT_EQ(setting("offsite_config"),
            offsite::toJson({.kind = "s3", .endpoint = s3.url(), .region = "eu-test-1", .bucket = "bkt",
                             .accessKey = "AK", .prefix = "/mavol/"}).dump());
  EXPECT_EQ(setting("offsite_secret").find("SK/secret"), std::string::npos);
  EXPECT_EQ(app.core.getSecret("offsite_secret"), "SK/secret");

  auto shown = app.offsite.GetOffsiteConfig();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->secretKey, kMask);
  EXPECT_EQ(shown->password, "");
  // Saved back unchanged, the credential stays.
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(*shown)), "");
  EXPECT_EQ(app.core.getSecret("offsite_secret"), "SK/secret");
  EXPECT_EQ(errorOf(app.offsite.TestOffsite(*shown)), "");

  EXPECT_EQ(errorOf(app.offsite.SetOffsiteConfig({.kind = "s3", .bucket = "b"})), "bucket, access key and secret key are required");

  // Off and on again: the credential survives.
  auto off = *shown;
  off.kind = "";
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(off)), "");
  EXPECT_EQ(app.core.getSecret("offsite_secret"), "SK/secret");
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(*shown)), "");
  EXPECT_EQ(app.offsite.offsiteConfig().secretKey, "SK/secret");
}

// Each row saves a destination with its credential, takes the form as the page shows it (the
// credential masked), changes one thing and sends it back: the credential is kept, or the mask is
// refused and the stored credential stays as it was. A row through copies off saves the changed
// form with copies off first, then sends it again with copies on.
TEST_F(Offsite, WhichChangesKeepAMaskedCredential) {
  const std::string storage = "enter the secret access key again: the storage or access key changed";
  const std::string server = "enter the SFTP password again: the server or user name changed";
  const std::string key = "enter the SFTP password again: the server key changed";
  const std::string earlierSecret = "enter the secret access key again: it was saved by an earlier version";
  const std::string earlierPassword = "enter the SFTP password again: it was saved by an earlier version";
  using Change = std::function<void(offsite::Config&)>;
  auto set = [](auto field, auto value) -> Change { return [=](offsite::Config& c) { c.*field = value; }; };
  const Change nothing = [](offsite::Config&) {};
  using C = offsite::Config;

  const C atEndpoint = s3Config();
  const C aws{.kind = "s3", .region = "eu-west-1", .bucket = "bkt", .accessKey = "AK", .secretKey = "SK/secret"};
  C awsDefault = aws;
  awsDefault.region = "";
  const C pinned{.kind = "sftp", .host = "127.0.0.1", .port = 2222, .user = "u", .password = "pw",
                 .hostKey = "SHA256:saved"};
  C unpinned = pinned;
  unpinned.hostKey = "";

  // The owner record as this version writes it, or as earlier ones did: without the pin, and
  // before that without the region.
  enum class Record { Now, WithoutPin, WithoutRegion };
  struct Case {
    const char* name;
    C saved;
    Change change;
    std::string refused;  // "" = kept
    Record record = Record::Now;
    bool throughCopiesOff = false;
  };
  const std::vector<Case> cases = {
      {"S3 at an endpoint, nothing", atEndpoint, nothing, ""},
      {"S3, folder and copies kept", atEndpoint, [](C& c) { c.prefix = "elsewhere"; c.keep = 9; }, ""},
      {"S3 at an endpoint, signing region", atEndpoint, set(&C::region, "us-west-2"), ""},
      {"S3, endpoint", atEndpoint, set(&C::endpoint, "http://127.0.0.1:1"), storage},
      {"S3, endpoint cleared", atEndpoint, set(&C::endpoint, ""), storage},
      {"S3, bucket", atEndpoint, set(&C::bucket, "other"), storage},
      {"S3, access key", atEndpoint, set(&C::accessKey, "AK2"), storage},
      {"S3 at an endpoint, record without pin", atEndpoint, nothing, "", Record::WithoutPin},
      {"S3 without endpoint, nothing", aws, nothing, ""},
      {"S3 without endpoint, region", aws, set(&C::region, "eu-central-1"), storage},
      {"S3 without endpoint, a host in the region", aws, set(&C::region, "attacker.example/"), storage},
      {"S3 without endpoint, the default region named", awsDefault, set(&C::region, "us-east-1"), ""},
      {"S3 without endpoint, region cleared", aws, set(&C::region, ""), storage},
      {"S3 without endpoint, record without pin", aws, nothing, "", Record::WithoutPin},
      {"S3 without endpoint, record without region", aws, nothing, earlierSecret, Record::WithoutRegion},
      {"S3 without endpoint, region through copies off", aws, set(&C::region, "eu-central-1"), storage,
       Record::Now, true},
      {"S3 to SFTP",
       atEndpoint,
       [](C& c) {
         c.kind = "sftp";
         c.host = "127.0.0.1";
         c.user = "u";
         c.password = kMask;
       },
       server},
      {"SFTP, nothing", pinned, nothing, ""},
      {"SFTP, pin left blank", pinned, set(&C::hostKey, ""), ""},
      {"SFTP, another pin", pinned, set(&C::hostKey, "SHA256:other"), key},
      {"SFTP, a pin where none was", unpinned, set(&C::hostKey, "SHA256:other"), key},
      {"SFTP, host", pinned, set(&C::host, "127.0.0.2"), server},
      {"SFTP, port", pinned, set(&C::port, 22), server},
      {"SFTP, user", pinned, set(&C::user, "v"), server},
      {"SFTP, nothing through copies off", pinned, nothing, "", Record::Now, true},
      {"SFTP, another pin through copies off", pinned, set(&C::hostKey, "SHA256:other"), key, Record::Now, true},
      {"SFTP, a pin where none was through copies off", unpinned, set(&C::hostKey, "SHA256:other"), key,
       Record::Now, true},
      {"SFTP, user through copies off", pinned, set(&C::user, "v"), server, Record::Now, true},
      {"SFTP, record without pin", pinned, nothing, earlierPassword, Record::WithoutPin},
      {"SFTP unpinned, record without pin", unpinned, nothing, earlierPassword, Record::WithoutPin},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (auto key : {"offsite_config", "offsite_secret", "offsite_secret_for"}) ASSERT_TRUE(app.core.db->DeleteSetting(key));
    // Twice: a pin sent for a server other than the stored one is not taken the first time.
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(row.saved)), "");
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(row.saved)), "");
    ASSERT_EQ(app.offsite.offsiteConfig().hostKey, row.saved.hostKey);
    if (row.record != Record::Now) {
      auto owner = parseJson(setting("offsite_secret_for"));
      ASSERT_TRUE(owner);
      ASSERT_EQ(owner->erase("pinKept"), 1u);
      if (row.record == Record::WithoutRegion) (*owner)["region"] = "";
      ASSERT_TRUE(app.core.db->SetSetting("offsite_secret_for", owner->dump()));
    }
    auto sent = app.offsite.GetOffsiteConfig();
    ASSERT_TRUE(sent);
    row.change(*sent);
    if (row.throughCopiesOff) {
      sent->kind = "";
      ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(*sent)), "");
      sent->kind = row.saved.kind;
    }
    EXPECT_EQ(errorOf(app.offsite.SetOffsiteConfig(*sent)), row.refused);
    if (!row.refused.empty()) {
      EXPECT_EQ(errorOf(app.offsite.TestOffsite(*sent)), row.refused);
    }
    EXPECT_EQ(app.core.getSecret("offsite_secret"), row.saved.kind == "s3" ? row.saved.secretKey : row.saved.password);
  }
}

// The stored credential is remembered with the destination it was saved for, also while copies are
// off and the form holds the fields of another one.
TEST_F(Offsite, TheMaskServesOnlyTheDestinationTheCredentialWasSavedFor) {
  const offsite::Config sftpA{.kind = "sftp", .host = "127.0.0.1", .port = 2222, .user = "u", .password = "pw"};
  auto masked = [](offsite::Config c) {
    c.password = kMask;
    return c;
  };
  auto off = [](offsite::Config c) {
    c.kind = "";
    return c;
  };
  const std::string refused = "enter the SFTP password again: the server or user name changed";

  {
    SCOPED_TRACE("an S3 secret saved after the SFTP server, then copies off");
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(sftpA)), "");
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(s3Config())), "");
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(off(masked(sftpA)))), "");
    EXPECT_EQ(errorOf(app.offsite.SetOffsiteConfig(masked(sftpA))), refused);
    EXPECT_EQ(errorOf(app.offsite.TestOffsite(masked(sftpA))), refused);
    EXPECT_EQ(app.core.getSecret("offsite_secret"), "SK/secret");
    // The store it was saved for still takes it.
    auto s3 = s3Config();
    s3.secretKey = kMask;
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(s3)), "");
    EXPECT_EQ(app.offsite.offsiteConfig().secretKey, "SK/secret");
  }
  {
    SCOPED_TRACE("copies off with another server in the form");
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(sftpA)), "");
    auto sftpB = masked(sftpA);
    sftpB.host = "127.0.0.2";
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(off(sftpB))), "");
    EXPECT_EQ(errorOf(app.offsite.SetOffsiteConfig(sftpB)), refused);
    auto resolved = app.offsite.resolveOffsite(masked(sftpA));
    ASSERT_TRUE(resolved) << errorOf(resolved);
    EXPECT_EQ(resolved->password, "pw");
  }
  {
    SCOPED_TRACE("settings saved before the destination was remembered");
    ASSERT_TRUE(app.core.db->DeleteSetting("offsite_secret_for"));
    ASSERT_TRUE(app.core.db->SetSetting("offsite_config", offsite::toJson(off(sftpA)).dump()));
    // Off, the credential's kind is unknown; on, the key it was checked against is.
    const std::string earlier = "enter the SFTP password again: it was saved by an earlier version";
    EXPECT_EQ(errorOf(app.offsite.resolveOffsite(masked(sftpA))), earlier);
    auto on = sftpA;
    on.password.clear();
    ASSERT_TRUE(app.core.db->SetSetting("offsite_config", offsite::toJson(on).dump()));
    EXPECT_EQ(errorOf(app.offsite.resolveOffsite(masked(sftpA))), earlier);
    EXPECT_EQ(errorOf(app.offsite.resolveOffsite(masked(on))), earlier);
    // An S3 store at an endpoint is named whole by the settings.
    auto s3 = s3Config();
    ASSERT_TRUE(app.core.db->SetSetting("offsite_config", offsite::toJson(s3).dump()));
    s3.secretKey = kMask;
    auto resolved = app.offsite.resolveOffsite(s3);
    ASSERT_TRUE(resolved) << errorOf(resolved);
    EXPECT_EQ(resolved->secretKey, "pw");
  }
}

TEST_F(Offsite, PinIsClearedByAnotherHostOrPort) {
  offsite::Config c{.kind = "sftp", .host = "h", .port = 2222, .user = "u", .password = "pw", .hostKey = "SHA256:abc"};
  // A key typed for a new server is not taken; for the stored one it is.
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(c)), "");
  EXPECT_EQ(app.offsite.offsiteConfig().hostKey, "");
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(c)), "");
  EXPECT_EQ(app.offsite.offsiteConfig().hostKey, "SHA256:abc");
  auto shown = app.offsite.GetOffsiteConfig();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->password, kMask);
  auto same = *shown;
  same.hostKey = "";
  auto resolved = app.offsite.resolveOffsite(same);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->hostKey, "SHA256:abc");
  EXPECT_EQ(resolved->password, "pw");
  auto moved = *shown;
  moved.port = 22;
  moved.password = "new";
  resolved = app.offsite.resolveOffsite(moved);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->hostKey, "");
}

TEST_F(Offsite, TestLeavesNoTraceAndNeedsAKind) {
  auto before = activity();
  EXPECT_EQ(errorOf(app.offsite.TestOffsite({})), "offsite backups are off");
  auto bad = s3Config();
  bad.secretKey = "wrong";
  EXPECT_EQ(errorOf(app.offsite.TestOffsite(bad)),
            "upload failed: storage error 403: SignatureDoesNotMatch The request signature we calculated does not "
            "match the signature you provided. Check your key and signing method.");
  auto fine = app.offsite.TestOffsite(s3Config());
  ASSERT_TRUE(fine) << errorOf(fine);
  EXPECT_EQ(*fine, "");
  EXPECT_EQ(setting("offsite_config"), "<none>");
  EXPECT_EQ(setting("offsite_status"), "<none>");
  EXPECT_EQ(activity(), before);
  EXPECT_TRUE(s3.keys().empty());
}

TEST_F(Offsite, NotSignedIn) {
  app.core.setUser(std::nullopt);
  EXPECT_EQ(errorOf(app.offsite.GetOffsiteConfig()), "sign in to continue");
  EXPECT_EQ(app.offsite.GetOffsiteStatus().at, 0);
}

TEST_F(Offsite, EveryNewBackupIsCopiedOneAtATime) {
  auto s = server("Alpha");
  auto c = s3Config();
  c.keep = 2;
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(c)), "");
  s3.delay(30, "PUT");
  std::vector<database::Backup> made;
  for (int i = 0; i < 3; ++i) {
    auto b = app.backups.createBackup(s.ID);
    ASSERT_TRUE(b) << errorOf(b);
    made.push_back(*b);
  }
  ASSERT_TRUE(eventually([&] {
    auto lines = activity();
    return std::ranges::count_if(lines, [](auto& l) { return l.starts_with("Offsite copy uploaded: "); }) == 3;
  }));
  // Strictly one after another: no request starts before the one before it has been answered.
  auto seen = s3.requests();
  std::ranges::sort(seen, {}, &S3Peer::Seen::start);
  EXPECT_EQ(std::ranges::count(seen, std::string("PUT"), &S3Peer::Seen::method), 3);
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i].start, seen[i - 1].end) << seen[i].method << " " << seen[i].rawPath << " overlaps "
                                              << seen[i - 1].method << " " << seen[i - 1].rawPath;
  EXPECT_EQ(s3.problems(), std::vector<std::string>{});
  // Keep 2: the first copy is pruned (same second: the numbered names are the later ones).
  EXPECT_EQ(s3.keys(), (std::vector<std::string>{"mavol/" + made[1].Filename, "mavol/" + made[2].Filename}));
  auto st = app.offsite.GetOffsiteStatus();
  EXPECT_TRUE(st.ok);
  EXPECT_TRUE(st.message.starts_with("Offsite copy uploaded: mavol/")) << st.message;
}

TEST_F(Offsite, NothingIsCopiedWhileOff) {
  auto s = server("Alpha");
  database::Backup b;
  b.ServerID = s.ID;
  b.Filename = "x.zip";
  app.offsite.uploadOffsite(b);
  EXPECT_EQ(setting("offsite_status"), "<none>");
  EXPECT_TRUE(s3.requests().empty());
}

// A copy made while a long one runs waits for it, then uses the settings as they are at its turn.
TEST_F(Offsite, AQueuedUploadUsesTheSettingsOfItsTurn) {
  auto s = server("Alpha");
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(s3.config("first"))), "");
  s3.delay(3000, "PUT");
  auto first = app.backups.createBackup(s.ID);
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] {
    if (!app.offsite.offsiteLocks.upload.try_lock()) return true;
    app.offsite.offsiteLocks.upload.unlock();
    return false;
  }));
  auto second = app.backups.createBackup(s.ID);
  ASSERT_TRUE(second);
  // Time for the second copy's task to queue behind the first before the settings change.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s3.delay(0);
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(s3.config("second"))), "");
  ASSERT_TRUE(eventually([&] {
    auto lines = activity();
    return std::ranges::count_if(lines, [](auto& l) { return l.starts_with("Offsite copy uploaded: "); }) == 2;
  }));
  EXPECT_EQ(s3.keys(), (std::vector<std::string>{"first/" + first->Filename, "second/" + second->Filename}));
}

TEST_F(Offsite, AFailedCopyIsRecordedAndNotifiedAndLeavesTheBackup) {
  // The notification goes out as an e-mail to a real SMTP server on loopback.
  SmtpPeer smtp;
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_host", "127.0.0.1"));
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_port", std::to_string(smtp.plainPort())));
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_from", "mavol@pc.example"));
  ASSERT_TRUE(app.core.db->SetSetting("notify_smtp_to", "ops@example.org"));

  auto s = server("Alpha");
  auto c = s3Config();
  c.keep = 1;
  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(c)), "");
  s3.seed("mavol/" + std::to_string(s.ID) + "-alpha-2000-01-01_000000.zip", "old");
  s3.fail("DELETE", 403, "AccessDenied", "no deletes", -1);
  auto b = app.backups.createBackup(s.ID);
  ASSERT_TRUE(b);
  const std::string want =
      "Offsite backup failed: uploaded, but pruning old copies failed: storage error 403: AccessDenied no deletes";
  ASSERT_TRUE(waitStatus(want));
  EXPECT_EQ(app.offsite.GetOffsiteStatus().message, want);
  EXPECT_FALSE(app.offsite.GetOffsiteStatus().ok);
  // The page shows the outcome on this server's tab only.
  EXPECT_EQ(app.offsite.GetOffsiteStatus().serverId, s.ID);
  EXPECT_EQ(toJson(app.offsite.GetOffsiteStatus())["serverId"], s.ID);
  auto mail = smtp.next();
  ASSERT_TRUE(mail);
  ASSERT_EQ((*mail)["messages"].size(), 1u);
  EXPECT_EQ((*mail)["messages"][0]["to"], Json::array({"ops@example.org"}));
  const std::string data = base64::decode((*mail)["messages"][0]["data"].get<std::string>()).value();
  EXPECT_NE(data.find("\r\nSubject: Mavol offsite backup failed\r\n"), std::string::npos) << data;
  EXPECT_TRUE(data.ends_with("\r\n\r\n" + want + "\r\n")) << data;
  auto lines = activity();
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
  for (auto& l : lines) EXPECT_EQ(l.find("SK/secret"), std::string::npos) << l;
  // The local backup is untouched.
  auto listed = app.backups.GetBackups(s.ID);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(app.core.cfg.BackupsDir + "/" + b->Filename));
}

}  // namespace
}  // namespace mavol::testing

namespace mavol::testing {
namespace {

// Against a real sshd: the test shows the server's key, and the first upload pins it.
TEST_F(Offsite, SftpTestShowsTheKeyAndTheFirstUploadPinsIt) {
  if (!Sshd::available()) GTEST_SKIP() << "needs root and sshd";
  Sshd ssh;
  ssh.start();
  auto wrong = ssh.sftp;
  wrong.password = "nope";
  EXPECT_EQ(errorOf(app.offsite.TestOffsite(wrong)), "SFTP login failed (check username/password)");
  auto key = app.offsite.TestOffsite(ssh.sftp);
  ASSERT_TRUE(key) << errorOf(key);
  EXPECT_EQ(*key, ssh.fingerprint);
  EXPECT_EQ(app.offsite.offsiteConfig().hostKey, "");

  ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(ssh.sftp)), "");
  auto s = server("Alpha");
  auto b = app.backups.createBackup(s.ID);
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitStatus("Offsite copy uploaded: "));
  EXPECT_TRUE(std::filesystem::exists(ssh.home + "/" + b->Filename));
  EXPECT_EQ(app.offsite.offsiteConfig().hostKey, ssh.fingerprint);
  EXPECT_EQ(app.offsite.offsiteConfig().password, ssh.sftp.password);
  // The saved password now goes to that key, and to no other.
  auto shown = app.offsite.GetOffsiteConfig();
  ASSERT_TRUE(shown);
  EXPECT_EQ(errorOf(app.offsite.TestOffsite(*shown)), "");
  shown->hostKey = "SHA256:other";
  EXPECT_EQ(errorOf(app.offsite.TestOffsite(*shown)), "enter the SFTP password again: the server key changed");
}

// The first upload pins the server's key into the settings as they are when it ends: an edit made
// while it ran stays, and the key of the old server is never pinned for another one.
TEST_F(Offsite, AnEditMadeWhileTheFirstSftpUploadRunsSurvivesThePin) {
  if (!Sshd::available()) GTEST_SKIP() << "needs root and sshd";
  Sshd ssh;
  ssh.start();
  auto s = server("Alpha");
  const int64_t elsewhere = freePort();
  struct Case {
    const char* name;
    std::function<void(offsite::Config&)> edit;
    std::string pinned;
  };
  const std::vector<Case> cases = {
      {"moved to another port",
       [&](offsite::Config& c) {
         c.port = elsewhere;
         c.password = ssh.sftp.password;
       },
       ""},
      {"more copies kept", [](offsite::Config& c) { c.keep = 4; }, ssh.fingerprint},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(errorOf(app.offsite.SetOffsiteConfig(ssh.sftp)), "");
    ASSERT_EQ(app.offsite.offsiteConfig().hostKey, "");
    auto edit = app.offsite.GetOffsiteConfig();
    ASSERT_TRUE(edit);
    cases[i].edit(*edit);
    // The archive is a FIFO: the upload stays inside its stream until the test writes it.
    database::Backup b;
    b.ServerID = s.ID;
    b.Filename = fmt::format("{}-alpha-2026-01-0{}_000000.zip", s.ID, i + 1);
    const std::string fifo = app.core.cfg.BackupsDir + "/" + b.Filename;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> done = false;
    std::thread upload([&] {
      app.offsite.uploadOffsite(b);
      done = true;
    });
    const bool running = eventually([&] { return std::filesystem::exists(ssh.home + "/" + b.Filename + ".part"); });
    const std::string edited = errorOf(app.offsite.SetOffsiteConfig(*edit));
    // Written once the upload has the FIFO open (a writer that opens without blocking needs a reader).
    eventually([&] {
      files::Fd fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return (fd && ::write(fd.get(), "zip", 3) == 3) || done;
    });
    upload.join();
    ASSERT_TRUE(running);
    ASSERT_EQ(edited, "");

    EXPECT_EQ(app.offsite.GetOffsiteStatus().message, "Offsite copy uploaded: " + b.Filename);
    auto want = *edit;
    want.password = ssh.sftp.password;
    want.hostKey = cases[i].pinned;
    EXPECT_EQ(offsite::toJson(app.offsite.offsiteConfig()), offsite::toJson(want));
  }
}

}  // namespace
}  // namespace mavol::testing
