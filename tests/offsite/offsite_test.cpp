#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "offsite/offsite.hpp"

namespace mavol::offsite {
namespace {

std::string hexOf(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// AWS's published Signature Version 4 examples: the derived signing key, and the S3 bucket
// listing (GET /?max-keys=2&prefix=J, signed payload hash of the empty body).
TEST(OffsiteSigning, ReproducesThePublishedExamples) {
  EXPECT_EQ(hexOf(signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

  auto s = sign({.method = "GET", .path = "/", .query = "max-keys=2&prefix=J",
                 .host = "examplebucket.s3.amazonaws.com", .accessKey = "AKIAIOSFODNN7EXAMPLE",
                 .secretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", .region = "us-east-1",
                 .now = WallTime(std::chrono::seconds(1369353600)),  // 2013-05-24T00:00:00Z
                 .payloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
  EXPECT_EQ(s.amzDate, "20130524T000000Z");
  EXPECT_EQ(s.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "df57d21db20da04d7fa30298dd4488ba3a2b47ca3a489c74750e0f1e7df1b9b7");
  EXPECT_EQ(s.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(OffsiteSigning, EscapesEveryByteButTheUnreserved) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"a b", "a%20b"},         {"a+b", "a%2Bb"},     {"k=v", "k%3Dv"},           {"12:00", "12%3A00"},
      {"~-_.AZaz09", "~-_.AZaz09"}, {"\u00e9", "%C3%A9"}, {"a/b", "a%2Fb"},  {"$&@", "%24%26%40"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

TEST(OffsiteS3, EndpointRules) {
  struct Case {
    std::string endpoint, error;
  } cases[] = {
      {"http://192.168.1.20:9000", "endpoint must use https"},
      {"http://127.example.com", "endpoint must use https"},
      {"https://", "invalid endpoint"},
      {"http://localhost:9000", ""},
      {"http://127.0.0.1", ""},
      {"http://127.9.8.7:1", ""},
      {"http://[::1]:9000", ""},
      {"192.168.1.20:9000", ""},  // no scheme: https
  };
  for (const auto& c : cases) {
    auto t = newS3({.kind = "s3", .endpoint = c.endpoint, .bucket = "b", .accessKey = "a", .secretKey = "s"});
    EXPECT_EQ(t ? "" : t.error().message, c.error) << c.endpoint;
  }
}

TEST(OffsiteConfig, KeyTrimsThePrefixSlashes) {
  Config c;
  c.prefix = "/backups/";
  EXPECT_EQ(c.key("7-x.zip"), "backups/7-x.zip");
  c.prefix = "";
  EXPECT_EQ(c.key("7-x.zip"), "7-x.zip");
  c.prefix = "///";
  EXPECT_EQ(c.key("7-x.zip"), "7-x.zip");
}

TEST(OffsiteConfig, JsonKeysInFieldOrderAndLenientDecoding) {
  Config c{"s3", "e", "r", "b", "a", "s", "h", 22, "u", "p", "k", "x", 3};
  EXPECT_EQ(toJson(c).dump(),
            R"({"kind":"s3","endpoint":"e","region":"r","bucket":"b","accessKey":"a","secretKey":"s","host":"h",)"
            R"("port":22,"user":"u","password":"p","hostKey":"k","prefix":"x","keep":3})");
  EXPECT_EQ(configFromJson(nlohmann::json::parse(toJson(c).dump())), c);
  // A field of the wrong type stops decoding there; what came before stays.
  auto partial = configFromJson(nlohmann::json::parse(R"({"kind":"sftp","host":"h","port":"x","user":"u"})"));
  EXPECT_EQ(partial.kind, "sftp");
  EXPECT_EQ(partial.host, "h");
  EXPECT_EQ(partial.user, "");
}

TEST(OffsiteConfig, ValidateTexts) {
  struct Case {
    Config c;
    const char* error;
  } cases[] = {
      {{}, "offsite backups are off"},
      {{.kind = "s3", .bucket = "b", .accessKey = "a"}, "bucket, access key and secret key are required"},
      {{.kind = "sftp", .host = "h", .password = "p"}, "host, username and password are required"},
      {{.kind = "ftp\n"}, "unknown offsite type \"ftp\\n\""},
  };
  for (const auto& c : cases) {
    auto st = validate(c.c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.error);
  }
  EXPECT_TRUE(validate({.kind = "s3", .bucket = "b", .accessKey = "a", .secretKey = "s"}));
  EXPECT_TRUE(validate({.kind = "sftp", .host = "h", .user = "u", .password = "p"}));
}

// A store in memory that records what was deleted.
class MemTarget final : public Target {
 public:
  std::map<std::string, std::string> objects;
  std::vector<std::string> deleted;
  std::string failDelete;

  Status close() override { return ok(); }
  Status remove(Deadline, const std::string& key) override {
    if (key == failDelete) return fail("denied");
    deleted.push_back(key);
    objects.erase(key);
    return ok();
  }
  Result<std::vector<Object>> list(Deadline, const std::string& prefix) override {
    std::vector<Object> out;
    for (auto& [k, v] : objects)
      if (k.starts_with(prefix)) out.push_back({k, int64_t(v.size()), {}});
    return out;
  }
  Status put(Deadline, const std::string& key, const Body& body) override {
    objects[key] = body.data;
    return ok();
  }
};

Deadline soon() { return MonoClock::now() + std::chrono::seconds(10); }

// 2024-03-10T12:00:00Z; every dated name below is days away from it, so the zone does not matter.
const WallTime kNow = WallTime(std::chrono::seconds(1710072000));

// The name a backup of server 7 taken at t gets, in local time as backups are named.
std::string copyAt(WallTime t) {
  const LocalTime l = localTime(unixSeconds(t));
  return fmt::format("m/7-alpha-{:04}-{:02}-{:02}_{:02}{:02}{:02}.zip", l.year, l.month, l.day, l.hour, l.minute,
                     l.second);
}

TEST(OffsitePrune, DeletesOnlyItsOwnOldestCopies) {
  using std::chrono::hours;
  const std::string d1 = "m/7-alpha-2024-03-01_120000.zip", d2 = "m/7-alpha-2024-03-02_120000.zip",
                    d3 = "m/7-alpha-2024-03-03_120000.zip", d4 = "m/7-alpha-2024-03-04_120000.zip";
  struct Case {
    const char* name;
    std::vector<std::string> more;  // listed besides d1..d4
    int64_t keep;
    std::string keepKey;
    std::vector<std::string> deleted;
  };
  const std::vector<Case> cases = {
      {"newest by the date, whatever the server's name was", {"m/7-aaa-2024-03-05_120000.zip"}, 3, "", {d2, d1}},
      {"keys outside the prefix",
       {"other/7-alpha-2024-03-09_120000.zip", "7-alpha-2024-03-09_120000.zip", "m/70-alpha-2024-03-09_120000.zip",
        "M/7-alpha-2024-03-09_120000.zip"},
       2, "", {d2, d1}},
      {"nested deeper", {"m/7-alpha/7-alpha-2024-03-09_120000.zip", "m/7-x/y/8-a-2024-03-09_120000.zip"}, 2, "",
       {d2, d1}},
      {"undated and foreign names",
       {"m/7-notes.txt", "m/7-alpha.zip", "m/7-alpha-2024-03-09_120000.zip.bak", "m/7-Alpha-2024-03-09_120000.zip",
        "m/7-alpha-2024-13-09_120000.zip", "m/7-alpha-2024-03-09_240000.zip", "m/7-alpha-2024-03-09_120000-0.zip",
        "m/7-alpha-2024-03-09_120000.zip/"},
       2, "", {d2, d1}},
      {"far-future dates are not newer", {"m/7-alpha-2999-01-01_000000.zip", copyAt(kNow + hours(72))}, 2, "",
       {d2, d1}},
      {"a date within a day ahead counts", {copyAt(kNow + hours(2))}, 2, "", {d3, d2, d1}},
      {"numbered names of one second by their number",
       {"m/7-alpha-2024-03-04_120000-9.zip", "m/7-alpha-2024-03-04_120000-10.zip"}, 2, "", {d4, d3, d2, d1}},
      {"the copy just uploaded stays and counts, though dated older", {"m/7-alpha-2024-02-01_000000.zip"}, 2,
       "m/7-alpha-2024-02-01_000000.zip", {d3, d2, d1}},
      {"the copy just uploaded counts before the listing shows it", {}, 2, "m/7-alpha-2024-03-05_000000.zip",
       {d3, d2, d1}},
      {"a name listed twice is one copy", {d4, d3}, 2, "", {d2, d1}},
      {"keep 0 keeps all", {}, 0, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<Object> listing;
    for (const auto& n : c.more) listing.push_back({n, 1, {}});
    for (const auto& n : {d1, d2, d3, d4}) listing.push_back({n, 1, {}});
    EXPECT_EQ(staleCopies(listing, "m/7-", c.keep, c.keepKey, kNow), c.deleted) << c.name;
  }
  // With no folder in the prefix: only names without one.
  EXPECT_EQ(staleCopies({{"7-a-2024-03-01_120000.zip", 1, {}}, {"7-a-2024-03-02_120000.zip", 1, {}},
                         {"x/7-a-2024-03-03_120000.zip", 1, {}}},
                        "7-", 1, "", kNow),
            std::vector<std::string>{"7-a-2024-03-01_120000.zip"});
}

TEST(OffsitePrune, DeletesInOrderAndAFailedDeleteStops) {
  MemTarget t;
  t.objects["7-a-2024-03-01_120000.zip"] = "";
  t.objects["7-a-2024-03-02_120000.zip"] = "";
  t.objects["7-a-2024-03-03_120000.zip"] = "";
  t.failDelete = "7-a-2024-03-01_120000.zip";
  auto st = prune(soon(), t, "7-", 1, "", kNow);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "denied");
  EXPECT_EQ(t.deleted, std::vector<std::string>{"7-a-2024-03-02_120000.zip"});
}

TEST(OffsiteUpload, PrunesAfterTheUploadAndWrapsAPruneFailure) {
  MemTarget t;
  t.objects["p/7-a-2024-01-01_000000.zip"] = "";
  t.failDelete = "p/7-a-2024-01-01_000000.zip";
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/7-a-2024-02-01_000000.zip";
  FILE* f = fopen(path.c_str(), "w");
  fputs("zip", f);
  fclose(f);
  Config c{.kind = "s3", .prefix = "p/", .keep = 1};
  auto key = upload(soon(), t, path, "7-", c);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "uploaded, but pruning old copies failed: denied");
  EXPECT_TRUE(t.objects.contains("p/7-a-2024-02-01_000000.zip"));
  c.keep = 0;
  auto again = upload(soon(), t, path, "7-", c);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "p/7-a-2024-02-01_000000.zip");
}

TEST(OffsiteTest, ProbeIsPutThenRemoved) {
  MemTarget t;
  Config c{.prefix = "m"};
  auto at = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  ASSERT_TRUE(test(soon(), t, c, [&] { return at; }));
  EXPECT_EQ(t.deleted, std::vector<std::string>{"m/.mavol-probe-1700000000123456789"});
  t.failDelete = "m/.mavol-probe-1700000000123456789";
  auto st = test(soon(), t, c, [&] { return at; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "upload worked but delete failed: denied");
}

}  // namespace
}  // namespace mavol::offsite
