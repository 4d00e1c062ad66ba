// The S3 target against a loopback store that checks every request's signature.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "offsite/offsite.hpp"
#include "support/http_stand_in.hpp"
#include "support/s3_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace mavol::offsite {
namespace {

class S3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    store.attach(standIn.server());
    standIn.start();
    cfg = {.kind = "s3", .endpoint = standIn.url(""), .region = "eu-test-1", .bucket = "bkt", .accessKey = "AK",
           .secretKey = "SK/secret", .prefix = "mavol"};
  }
  std::unique_ptr<Target> target(const Config& c) {
    auto t = newS3(c);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? std::move(*t) : nullptr;
  }
  std::string file(const std::string& name, const std::string& data) {
    std::string p = dir.path() + "/" + name;
    std::ofstream(p) << data;
    return p;
  }
  Deadline soon() { return MonoClock::now() + std::chrono::seconds(20); }

  testing::FakeS3 store;
  testing::StandIn<> standIn;
  testing::TempDir dir;
  Config cfg;
};

TEST_F(S3Test, UploadListsAndPrunesThroughEveryPage) {
  auto t = target(cfg);
  for (int d = 1; d <= 4; ++d) store.objects[fmt::format("mavol/7-a-2024-03-0{}_120000.zip", d)] = "old";
  store.objects["mavol/70-a-2024-03-01_120000.zip"] = "other";
  cfg.keep = 3;
  auto key = upload(soon(), *t, file("7-a-2024-03-05_120000.zip", "new archive"), "7-", cfg);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, "mavol/7-a-2024-03-05_120000.zip");
  std::lock_guard lock(store.mu);
  EXPECT_TRUE(store.problems.empty()) << store.problems.front();
  EXPECT_EQ(store.objects[*key], "new archive");
  std::vector<std::string> left;
  for (auto& [k, v] : store.objects) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{"mavol/7-a-2024-03-03_120000.zip", "mavol/7-a-2024-03-04_120000.zip",
                                             "mavol/7-a-2024-03-05_120000.zip", "mavol/70-a-2024-03-01_120000.zip"}));
}

TEST_F(S3Test, PathsAreEscapedAsSignedAndSentAsIs) {
  cfg.prefix = "a b+c/$x&=:@/./..";
  auto t = target(cfg);
  ASSERT_TRUE(test(soon(), *t, cfg));
  std::lock_guard lock(store.mu);
  EXPECT_TRUE(store.problems.empty()) << store.problems.front();
  ASSERT_EQ(store.rawPaths.size(), 2u);
  EXPECT_TRUE(store.rawPaths[0].starts_with("/bkt/a%20b%2Bc/%24x%26%3D%3A%40/./../.mavol-probe-"))
      << store.rawPaths[0];
  EXPECT_TRUE(store.objects.empty());
}

TEST_F(S3Test, StorageErrorsAndBadListings) {
  cfg.bucket = "nope";
  auto t = target(cfg);
  auto st = t->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "storage error 404: NoSuchBucket gone");

  cfg.bucket = "bkt";
  cfg.secretKey = "wrong";
  st = target(cfg)->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "storage error 403: SignatureDoesNotMatch signature mismatch");


  // A peer that answers neither a listing nor XML errors.
  testing::StandIn<> odd;
  odd.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<NotAListing/>", "application/xml");
  });
  odd.server().Delete(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("not xml", "text/plain");
  });
  odd.start();
  cfg.endpoint = odd.url("");
  auto other = target(cfg);
  auto listed = other->list(soon(), "x");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "bad list response");
  st = other->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "storage error 500");
}

TEST_F(S3Test, EndpointRules) {
  struct Case {
    std::string endpoint, error;
  } cases[] = {
      {"http://192.168.1.20:9000", "endpoint must use https"},
      {"http://127.example.com", "endpoint must use https"},
      {"https://", "invalid endpoint"},
      {"http://localhost:9000", ""},
      {"http://127.0.0.1", ""},
      {"http://[::1]:9000", ""},
      {"192.168.1.20:9000", ""},
  };
  for (const auto& c : cases) {
    Config x = cfg;
    x.endpoint = c.endpoint;
    auto t = newS3(x);
    EXPECT_EQ(t ? "" : t.error().message, c.error) << c.endpoint;
  }
}

TEST_F(S3Test, RefusesOverFiveGigabytesWithoutARequest) {
  auto t = target(cfg);
  auto st = t->put(soon(), "k", Body{"/nonexistent", "", 5368709121});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "archive is larger than 5 GB, the single-upload limit");
  EXPECT_TRUE(store.rawPaths.empty());
}

TEST_F(S3Test, UnreachableStore) {
  cfg.endpoint = "http://127.0.0.1:9";
  auto st = target(cfg)->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("cannot reach storage: ")) << st.error().message;
}

}  // namespace
}  // namespace mavol::offsite
