// The S3 target against a loopback store that checks each request's signature the way S3 does:
// it re-escapes the decoded path, rebuilds the canonical request and compares the signature.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "offsite/offsite.hpp"
#include "support/http_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace mavol::offsite {
namespace {

std::string hmacRaw(const std::string& key, const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}
std::string toHex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}
std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}
std::string uriEncode(const std::string& s, bool keepSlash) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// An in-memory bucket "bkt" with key id "AK" and secret "SK/secret", listing two keys a page.
class FakeS3 {
 public:
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::vector<std::string> problems;  // signature or framing faults seen
  std::vector<std::string> rawPaths;
  std::string region = "eu-test-1";

  void attach(httplib::Server& s) {
    s.set_payload_max_length(1 << 30);
    auto any = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    s.Get(".*", any);
    s.Put(".*", any);
    s.Delete(".*", any);
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string rawPath = req.target.substr(0, req.target.find('?'));
    rawPaths.push_back(rawPath);
    if (auto why = checkSignature(req); !why.empty()) {
      problems.push_back(why);
      res.status = 403;
      res.set_content("<Error><Code>SignatureDoesNotMatch</Code><Message>" + why + "</Message></Error>",
                      "application/xml");
      return;
    }
    if (req.method == "PUT" && (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding")))
      problems.push_back("PUT without Content-Length");
    const std::string& path = req.path;  // decoded
    if (!path.starts_with("/bkt")) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchBucket</Code><Message>gone</Message></Error>", "application/xml");
      return;
    }
    if (req.method == "GET") return list(req, res);
    std::string key = path.substr(5);
    if (req.method == "PUT") objects[key] = req.body;
    else objects.erase(key);
    res.status = req.method == "PUT" ? 200 : 204;
  }

  void list(const httplib::Request& req, httplib::Response& res) {
    std::string prefix = req.get_param_value("prefix"), after = req.get_param_value("continuation-token");
    std::string xml = "<?xml version=\"1.0\"?><ListBucketResult>";
    int n = 0;
    std::string last;
    bool more = false;
    for (auto& [k, v] : objects) {
      if (!k.starts_with(prefix) || (!after.empty() && k <= after)) continue;
      if (n == 2) {
        more = true;
        break;
      }
      xml += fmt::format("<Contents><Key>{}</Key><Size>{}</Size><LastModified>2024-03-09T14:05:09.000Z"
                         "</LastModified></Contents>", k, v.size());
      last = k;
      ++n;
    }
    xml += fmt::format("<IsTruncated>{}</IsTruncated>", more ? "true" : "false");
    if (more) xml += "<NextContinuationToken>" + last + "</NextContinuationToken>";
    res.set_content(xml + "</ListBucketResult>", "application/xml");
  }

  std::string checkSignature(const httplib::Request& req) {
    std::string date = req.get_header_value("X-Amz-Date");
    if (req.get_header_value("X-Amz-Content-Sha256") != "UNSIGNED-PAYLOAD") return "payload header";
    std::vector<std::pair<std::string, std::string>> q(req.params.begin(), req.params.end());
    std::sort(q.begin(), q.end());
    std::string query;
    for (auto& [k, v] : q) query += (query.empty() ? "" : "&") + uriEncode(k, false) + "=" + uriEncode(v, false);
    std::string canonical = req.method + "\n" + uriEncode(req.path, true) + "\n" + query + "\nhost:" +
                            req.get_header_value("Host") + "\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:" +
                            date + "\n\nhost;x-amz-content-sha256;x-amz-date\nUNSIGNED-PAYLOAD";
    std::string day = date.substr(0, 8), scope = day + "/" + region + "/s3/aws4_request";
    std::string toSign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + toHex(sha256(canonical));
    std::string key = hmacRaw(hmacRaw(hmacRaw(hmacRaw("AWS4SK/secret", day), region), "s3"), "aws4_request");
    std::string want = "AWS4-HMAC-SHA256 Credential=AK/" + scope +
                       ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                       toHex(hmacRaw(key, toSign));
    return req.get_header_value("Authorization") == want ? "" : "signature mismatch";
  }
};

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

  FakeS3 store;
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
