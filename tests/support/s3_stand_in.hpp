#pragma once
// A loopback S3-compatible store for the offsite tests. It checks each request's signature the way
// S3 does: it re-escapes the decoded path, rebuilds the canonical request from what arrived and
// compares the Authorization header; a mismatch is a 403 SignatureDoesNotMatch.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

namespace mavol::testing {

inline std::string hmacRaw(const std::string& key, const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}
inline std::string toHex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}
inline std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}
inline std::string uriEncode(const std::string& s, bool keepSlash) {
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
  std::string secret = "SK/secret";
  bool denyDelete = false;
  int inFlight = 0, maxInFlight = 0;
  // Each PUT is held this long, so overlapping uploads would show in maxInFlight.
  std::chrono::milliseconds putHold{0};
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
    std::unique_lock lock(mu);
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
    if (req.method == "DELETE" && denyDelete) {
      res.status = 403;
      res.set_content("<Error><Code>AccessDenied</Code><Message>no deletes</Message></Error>", "application/xml");
      return;
    }
    if (req.method == "PUT") {
      maxInFlight = std::max(maxInFlight, ++inFlight);
      lock.unlock();
      std::this_thread::sleep_for(putHold);
      lock.lock();
      --inFlight;
      objects[key] = req.body;
    } else {
      objects.erase(key);
    }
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
    std::string key = hmacRaw(hmacRaw(hmacRaw(hmacRaw("AWS4" + secret, day), region), "s3"), "aws4_request");
    std::string want = "AWS4-HMAC-SHA256 Credential=AK/" + scope +
                       ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" +
                       toHex(hmacRaw(key, toSign));
    return req.get_header_value("Authorization") == want ? "" : "signature mismatch";
  }
};

}  // namespace mavol::testing
