// The S3 target against a real S3-compatible store on loopback, over https, behind a front that
// checks every request's signature, Host and date.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "offsite/offsite.hpp"
#include "support/s3_peer.hpp"
#include "support/temp_dir.hpp"

namespace mavol::offsite {
namespace {

class S3Test : public ::testing::Test {
 protected:
  std::unique_ptr<Target> target(const Config& c, NowFunc now = {}) {
    auto t = newS3(c, std::move(now));
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? std::move(*t) : nullptr;
  }
  std::string file(const std::string& name, const std::string& data) {
    std::string p = dir / name;
    std::ofstream(p) << data;
    return p;
  }
  Deadline soon() { return MonoClock::now() + std::chrono::seconds(30); }

  testing::S3Peer s3;
  testing::TempDir dir;
  Config cfg = s3.config();
};

TEST_F(S3Test, UploadPrunesThroughEveryListingPageThenListsDeletesAndTests) {
  for (int d = 1; d <= 4; ++d) s3.seed(fmt::format("mavol/7-a-2024-03-0{}_120000.zip", d), "old");
  s3.seed("mavol/70-a-2024-03-01_120000.zip", "other");
  s3.pageSize(2);
  cfg.keep = 3;
  auto t = target(cfg);
  auto key = upload(soon(), *t, file("7-a-2024-03-05_120000.zip", "new archive"), "7-", cfg);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(*key, "mavol/7-a-2024-03-05_120000.zip");
  EXPECT_EQ(s3.get(*key), "new archive");
  // Server 70's copy shares the listing prefix but not the server.
  EXPECT_EQ(s3.keys(), (std::vector<std::string>{"mavol/7-a-2024-03-03_120000.zip", "mavol/7-a-2024-03-04_120000.zip",
                                                  "mavol/7-a-2024-03-05_120000.zip",
                                                  "mavol/70-a-2024-03-01_120000.zip"}));
  int pages = 0, continued = 0;
  for (auto& r : s3.requests()) {
    if (r.method != "GET") continue;
    ++pages;
    continued += r.rawQuery.find("continuation-token=") != std::string::npos;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(continued, 2);

  auto listed = t->list(soon(), "mavol/");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[2].name, *key);
  EXPECT_EQ((*listed)[2].size, 11);
  ASSERT_TRUE(t->remove(soon(), *key));
  EXPECT_EQ(s3.get(*key), std::nullopt);
  ASSERT_TRUE(test(soon(), *t, cfg));
  EXPECT_EQ(s3.keys().size(), 3u);
  EXPECT_EQ(s3.problems(), std::vector<std::string>{});
}

// Under the listing prefix lie objects this program did not make; and a listing may name keys
// outside the prefix. Neither is counted or deleted.
TEST_F(S3Test, PruningLeavesWhatItDidNotMake) {
  for (int d = 1; d <= 3; ++d) s3.seed(fmt::format("mavol/7-a-2024-03-0{}_120000.zip", d), "old");
  const std::vector<std::string> foreign = {"mavol/7-a-2999-01-01_000000.zip", "mavol/7-a/7-a-2024-03-04_120000.zip",
                                            "mavol/7-notes.txt"};
  for (const auto& k : foreign) s3.seed(k, "not a copy");
  cfg.keep = 2;
  auto t = target(cfg);
  auto key = upload(soon(), *t, file("7-a-2024-03-05_120000.zip", "new"), "7-", cfg);
  ASSERT_TRUE(key) << key.error().message;
  auto left = s3.keys();
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"mavol/7-a-2024-03-03_120000.zip", "mavol/7-a-2024-03-05_120000.zip",
                                             foreign[0], foreign[1], foreign[2]}));

  s3.answer("GET", 200,
            "<ListBucketResult><IsTruncated>false</IsTruncated>"
            "<Contents><Key>elsewhere/7-a-2000-01-01_000000.zip</Key><Size>1</Size></Contents>"
            "<Contents><Key>mavol/7-a-2024-03-05_120000.zip</Key><Size>3</Size></Contents>"
            "</ListBucketResult>");
  const size_t before = s3.requests().size();
  ASSERT_TRUE(prune(soon(), *t, cfg.key("7-"), 1, "", WallClock::now()));
  auto seen = s3.requests();
  ASSERT_EQ(seen.size(), before + 1);
  EXPECT_EQ(seen.back().method, "GET");
}

TEST_F(S3Test, PrefixWithReservedAndUtf8CharactersUploads) {
  cfg.prefix = "a b+c/$x&=:@~\u00e9";
  auto t = target(cfg);
  auto key = upload(soon(), *t, file("7-a.zip", "zip"), "7-", cfg);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(s3.keys(), std::vector<std::string>{"a b+c/$x&=:@~\u00e9/7-a.zip"});
  auto listed = t->list(soon(), cfg.key("7-"));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, *key);
  ASSERT_TRUE(t->remove(soon(), *key));
  ASSERT_TRUE(test(soon(), *t, cfg));
  EXPECT_TRUE(s3.keys().empty());
  auto seen = s3.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].rawPath, "/bkt/a%20b%2Bc/%24x%26%3D%3A%40~%C3%A9/7-a.zip");
  EXPECT_EQ(s3.problems(), std::vector<std::string>{});
}

TEST_F(S3Test, DotSegmentsGoOutAsSigned) {
  s3.fail("PUT", 500, "InternalError", "held");
  cfg.endpoint = s3.url().substr(std::string_view("https://").size());  // no scheme: https
  auto st = target(cfg)->put(soon(), "./../x", Body{"", "x", 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "storage error 500: InternalError held");
  auto seen = s3.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rawPath, "/bkt/./../x");
  EXPECT_EQ(seen[0].problem, "");
}

TEST_F(S3Test, ErrorAnswers) {
  auto wrongSecret = cfg;
  wrongSecret.secretKey = "wrong";
  auto noBucket = cfg;
  noBucket.bucket = "nope";
  auto st = target(wrongSecret)->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "storage error 403: SignatureDoesNotMatch The request signature we calculated does not match the "
            "signature you provided. Check your key and signing method.");
  // A signing clock 20 minutes slow.
  st = target(cfg, [] { return WallClock::now() - std::chrono::minutes(20); })->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("storage error 403: RequestTimeTooSkewed ")) << st.error().message;
  st = target(noBucket)->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("storage error 404: NoSuchBucket ")) << st.error().message;

  // Answers that are neither a listing nor an XML error.
  auto t = target(cfg);
  s3.answer("GET", 200, "<NotAListing/>");
  auto listed = t->list(soon(), "x");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "bad list response");
  s3.answer("GET", 200, "not xml");
  listed = t->list(soon(), "x");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "bad list response");
  s3.answer("DELETE", 500, "not xml");
  st = t->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "storage error 500");

  auto closed = cfg;
  closed.endpoint = "https://127.0.0.1:9";
  st = target(closed)->remove(soon(), "k");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("cannot reach storage: ")) << st.error().message;
}

TEST_F(S3Test, RefusesASparseFileOverFiveGibibytesWithoutARequest) {
  std::string big = dir / "7-a-2024-03-05_120000.zip";
  std::ofstream(big).close();
  ASSERT_EQ(::truncate(big.c_str(), (int64_t{5} << 30) + 1), 0);
  auto key = upload(soon(), *target(cfg), big, "7-", cfg);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "archive is larger than 5 GB, the single-upload limit");
  EXPECT_TRUE(s3.requests().empty());
}

}  // namespace
}  // namespace mavol::offsite
