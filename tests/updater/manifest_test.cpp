#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include "support/installpeers/install_peers.hpp"
#include "support/release_signer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/release.hpp"

namespace mavol::updater {
namespace {

using testing::ReleaseSigner;

TEST(Semver, ParsesAndOrdersAsReleasesDo) {
  struct Case {
    const char* text;
    bool ok;
    long long major, minor, patch;
    int release;
  } cases[] = {
      {"v2", true, 2, 0, 0, 1},        {"2.0.0", true, 2, 0, 0, 1},      {"2.0.0+build7", true, 2, 0, 0, 1},
      {"2.0.0-beta.1", true, 2, 0, 0, 0}, {" 1.11.1 ", true, 1, 11, 1, 1}, {"1.2.3.4", false, 0, 0, 0, 0},
      {"1..2", false, 0, 0, 0, 0},     {"-1.2", false, 0, 0, 0, 0},      {"", false, 0, 0, 0, 0},
      {"v", false, 0, 0, 0, 0},        {"1.x", false, 0, 0, 0, 0},       {"1.+2", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Semver v = ParseSemver(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(std::tuple(v.major, v.minor, v.patch, v.release), std::tuple(c.major, c.minor, c.patch, c.release))
        << c.text;
  }
  EXPECT_EQ(CompareSemver("1.11.1", "1.11.1-beta"), 1);
  EXPECT_EQ(CompareSemver("2.0.0-rc1", "2.0.0"), -1);
  EXPECT_EQ(CompareSemver("1.11.1+build7", "1.11.1"), 0);
  EXPECT_EQ(CompareSemver("1.2", "1.2.0"), 0);
  EXPECT_EQ(CompareSemver("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(CompareSemver("garbage", "1.0.0"), 0);
  EXPECT_EQ(CompareSemver("1.0.0", "garbage"), 0);
}

TEST(Manifest, AssetNameAndAddressesComeFromParsedValues) {
  EXPECT_EQ(updateAssetName("v2.1-../../etc/x"), "mavol-agent-2.1.0");
  EXPECT_EQ(platformManifestURL("https://h/agent/latest.json"), "https://h/agent/latest-linux-amd64.json");
  EXPECT_EQ(kSignedLabel.size(), 16u);
  EXPECT_TRUE(PublicKeyFromHex(releasePublicKeyHex()));
  EXPECT_EQ(PublicKeyFromHex(" " + std::string(64, 'a') + "\n")->size(), 32u);
  for (std::string bad : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a') + "g", std::string()})
    EXPECT_EQ(PublicKeyFromHex(bad).error().message, "invalid Ed25519 public key") << bad;
}

TEST(Manifest, CanonicalMessageTrimsAllButTheNotes) {
  EXPECT_EQ(CanonicalMessage(" 1.2.3 ", " https://x/y ", " ABcd ", "  notes\n", " 2026-01-02 "),
            std::string(kSignedLabel) + "\n1.2.3\nhttps://x/y\nabcd\n  notes\n\n2026-01-02");
}

TEST(Manifest, VerifyChecksInOrder) {
  ReleaseSigner signer;
  const Manifest base{"1.12.0", "https://releases.example/mavol-1.12.0", std::string(64, 'a'), "Fixes.",
                      "2026-12-01", ""};
  struct Case {
    const char* name;
    std::function<void(Manifest&)> signedAs;  // applied before signing
    std::function<void(Manifest&)> after;     // applied after signing
    std::string error;                        // "" = verifies
  } cases[] = {
      {"as signed", {}, {}, ""},
      {"padded version", {}, [](Manifest& m) { m.Version = "  1.12.0\t"; }, ""},
      {"upper-case digest", {}, [](Manifest& m) { m.SHA256 = std::string(64, 'A'); }, ""},
      {"signature with white space", {}, [](Manifest& m) { m.Signature = "  " + m.Signature + "\n"; }, ""},
      {"notes changed", {}, [](Manifest& m) { m.Notes = "Fixes!"; }, "release manifest signature is invalid"},
      {"notes white space", {}, [](Manifest& m) { m.Notes += " "; }, "release manifest signature is invalid"},
      {"63-byte signature", {},
       [](Manifest& m) { m.Signature = base64::encode(base64::decode(m.Signature)->substr(0, 63)); },
       "release manifest signature is invalid"},
      {"signature not base64", {}, [](Manifest& m) { m.Signature = "!!"; }, "release manifest signature is invalid"},
      {"bad version", [](Manifest& m) { m.Version = "1.x"; }, {}, "manifest has an invalid version \"1.x\""},
      {"short digest", [](Manifest& m) { m.SHA256 = std::string(62, 'a'); }, {}, "manifest has an invalid sha256"},
      {"digest not hex", [](Manifest& m) { m.SHA256 = std::string(64, 'z'); }, {}, "manifest has an invalid sha256"},
      {"loopback http with port and path", [](Manifest& m) { m.URL = "http://localhost:8080/a/b"; }, {}, ""},
      {"127.0.0.1 http", [](Manifest& m) { m.URL = "http://127.0.0.1/x"; }, {}, ""},
      {"other http", [](Manifest& m) { m.URL = "http://releases.example/x"; }, {},
       "manifest download URL must be https"},
      {"localhost as a prefix of a host", [](Manifest& m) { m.URL = "http://localhost.example.com/x"; }, {},
       "manifest download URL must be https"},
      {"loopback as user info", [](Manifest& m) { m.URL = "http://127.0.0.1@example.com/x"; }, {},
       "manifest download URL must be https"},
      {"ftp", [](Manifest& m) { m.URL = "ftp://releases.example/x"; }, {}, "manifest download URL must be https"},
  };
  for (const auto& c : cases) {
    Manifest m = base;
    if (c.signedAs) c.signedAs(m);
    m = signer.signed_(m);
    if (c.after) c.after(m);
    auto v = Verify(signer.publicKey(), m);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message, c.error) << c.name;
    }
  }
  Manifest m = signer.signed_(base);
  EXPECT_EQ(Verify(signer.publicKey().substr(1), m).error().message, "invalid release public key");
  auto other = Verify(ReleaseSigner().publicKey(), m);
  ASSERT_FALSE(other);
  EXPECT_TRUE(isBadSignature(other.error()));
}

class FetchTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TestCA ca = testing::makeTestCA(dir.path());
  testing::ScopedEnv trust{"MAVOL_TEST_CA", ca.caCert.string()};
  testing::HttpsStandIn server{ca};
  ReleaseSigner signer;
};

TEST_F(FetchTest, FetchesAndChecksTheManifest) {
  Manifest m = signer.signed_({"1.12.0", "https://127.0.0.1/x", std::string(64, 'b'), "n", "p", ""});
  server.on("/m.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"extra":[1,2],)" + ReleaseSigner::toJson(m).substr(1), "application/json");
  });
  auto r = Check(server.base() + "/m.json", "1.11.1", signer.publicKey());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->newer);
  EXPECT_EQ(r->manifest.Notes, "n");
  EXPECT_FALSE(Check(server.base() + "/m.json", "1.12.0", signer.publicKey())->newer);
  auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  auto cc = seen[0].headers.find("Cache-Control");
  ASSERT_NE(cc, seen[0].headers.end());
  EXPECT_EQ(cc->second, "no-cache");
  // A signature from another key is worth a warning, not silence.
  auto bad = Check(server.base() + "/m.json", "1.11.1", ReleaseSigner().publicKey());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isBadSignature(bad.error()));
  EXPECT_FALSE(isNoManifest(bad.error()));
}

TEST_F(FetchTest, AnythingButAReadableManifestIsNoManifest) {
  server.on("/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.serve("/notjson", "<html>");
  server.serve("/array", "[]");
  server.serve("/wrongtype", R"({"version": 2})");
  // Valid JSON of 65537 bytes: cut at 64 KiB, it no longer decodes.
  server.serve("/big", "{\"notes\":\"" + std::string(65537 - 12, 'x') + "\"}");
  for (std::string path : {"/404", "/notjson", "/array", "/wrongtype", "/big", "/missing"}) {
    auto r = Fetch(server.base() + path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(isNoManifest(r.error())) << path << ": " << r.error().message;
  }
  EXPECT_EQ(Fetch(server.base() + "/notjson").error().message, "no release manifest available: malformed manifest");
  EXPECT_EQ(Fetch(server.base() + "/404").error().message, "no release manifest available");
  // Nothing listens here.
  EXPECT_TRUE(isNoManifest(Fetch("https://127.0.0.1:9/m.json").error()));
}

TEST(FetchPlain, LoopbackHttpIsAllowed) {
  testing::StandIn<> plain;
  plain.server().Get("/m.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"2.0.0"})", "application/json");
  });
  plain.start();
  auto r = Fetch(plain.url("/m.json"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->Version, "2.0.0");
}

}  // namespace
}  // namespace mavol::updater
