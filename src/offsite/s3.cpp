// The S3-compatible target: path-style URLs, requests signed with AWS Signature Version 4 by our
// own code, sent through the common HTTP client exactly as signed.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/digest.hpp"
#include "common/endpoints.hpp"
#include "common/http.hpp"
#include "common/text.hpp"
#include "offsite/offsite.hpp"

namespace mavol::offsite {

namespace {

constexpr std::string_view kUnsigned = "UNSIGNED-PAYLOAD";
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
constexpr int64_t kSingleUploadLimit = 5368709120;
constexpr auto kRequestLimit = std::chrono::hours(6);

std::string hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string escapePath(std::string_view path) {
  std::vector<std::string> parts;
  for (auto& seg : split(path, "/")) parts.push_back(escape(seg));
  return join(parts, "/");
}

using Query = std::vector<std::pair<std::string, std::string>>;

std::string buildQuery(Query q) {
  std::sort(q.begin(), q.end());
  std::vector<std::string> parts;
  for (auto& [k, v] : q) parts.push_back(escape(k) + "=" + escape(v));
  return join(parts, "&");
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, 0) != CURLUE_OK) return "";
  std::string out(s);
  curl_free(s);
  return out;
}

// The text of a storage error answer, from its <Error><Code>/<Message>.
Error storageError(const http::Response& r) {
  pugi::xml_document doc;
  std::string code, message;
  if (doc.load_buffer(r.body.data(), r.body.size())) {
    auto e = doc.document_element();
    code = e.child("Code").text().as_string();
    message = e.child("Message").text().as_string();
  }
  if (code.empty()) return Error(fmt::format("storage error {}", r.status));
  return Error(fmt::format("storage error {}: {} {}", r.status, code, message));
}

class S3Target final : public Target {
 public:
  S3Target(Config c, std::string scheme, std::string host, std::string region, NowFunc now)
      : c_(std::move(c)), scheme_(std::move(scheme)), host_(std::move(host)), region_(std::move(region)),
        now_(std::move(now)) {}

  Status close() override { return ok(); }

  Status remove(Deadline deadline, const std::string& key) override {
    auto r = send(deadline, http::Method::Delete, objectPath(key), {}, {});
    if (!r) return fail(r.error());
    return ok();
  }

  Result<std::vector<Object>> list(Deadline deadline, const std::string& prefix) override {
    std::vector<Object> out;
    std::string token;
    for (;;) {
      Query q{{"list-type", "2"}, {"prefix", prefix}};
      if (!token.empty()) q.emplace_back("continuation-token", token);
      auto r = send(deadline, http::Method::Get, "/" + c_.bucket, std::move(q), {});
      if (!r) return fail(r.error());
      pugi::xml_document doc;
      if (r->truncated || !doc.load_buffer(r->body.data(), r->body.size())) return fail("bad list response");
      auto root = doc.document_element();
      if (std::string_view(root.name()) != "ListBucketResult") return fail("bad list response");
      for (auto e : root.children("Contents")) {
        Object o;
        o.name = e.child("Key").text().as_string();
        o.size = e.child("Size").text().as_llong();
        std::string mod = e.child("LastModified").text().as_string();
        if (!mod.empty()) {
          auto t = parseRfc3339(mod);
          if (!t) return fail("bad list response");
          o.mod = *t;
        }
        out.push_back(std::move(o));
      }
      bool more = std::string_view(root.child("IsTruncated").text().as_string()) == "true";
      token = root.child("NextContinuationToken").text().as_string();
      if (!more || token.empty()) return out;
    }
  }

  Status put(Deadline deadline, const std::string& key, const Body& body) override {
    if (body.size > kSingleUploadLimit) return fail("archive is larger than 5 GB, the single-upload limit");
    auto r = send(deadline, http::Method::Put, objectPath(key), {}, &body);
    if (!r) return fail(r.error());
    return ok();
  }

 private:
  std::string objectPath(const std::string& key) const { return "/" + c_.bucket + "/" + key; }

  Result<http::Response> send(Deadline deadline, http::Method method, const std::string& path, Query q,
                              const Body* body) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now());
    if (left <= std::chrono::milliseconds(0)) return fail("cannot reach storage: deadline passed", ErrorKind::Timeout);
    http::Request req;
    req.method = method;
    std::string escaped = escapePath(path), query = buildQuery(std::move(q));
    req.url = scheme_ + "://" + host_ + escaped + (query.empty() ? "" : "?" + query);
    req.pathAsIs = true;
    req.timeout = std::min<std::chrono::milliseconds>(left, kRequestLimit);
    req.connectTimeout = std::min<std::chrono::milliseconds>(left, req.connectTimeout);
    req.maxRedirects = 0;
    req.caFile = endpoints::caFileFor(req.url);
    if (method == http::Method::Get) req.maxBody = 64 << 20;
    else req.maxBody = 8192;
    if (body) {
      req.bodyFile = body->file;
      req.body = body->data;
    }
    static constexpr std::string_view names[] = {"GET", "POST", "PUT", "DELETE"};
    auto s = sign({std::string(names[static_cast<int>(method)]), escaped, query, host_, c_.accessKey,
                   c_.secretKey, region_, now_ ? now_() : WallClock::now(), std::string(kUnsigned)});
    req.headers = {{"Host", host_},
                   {"X-Amz-Date", s.amzDate},
                   {"X-Amz-Content-Sha256", std::string(kUnsigned)},
                   {"Authorization", s.authorization}};
    auto r = http::send(req);
    if (!r) return fail(r.error().wrap("cannot reach storage"));
    if (r->status >= 300) return fail(storageError(*r));
    return r;
  }

  Config c_;
  std::string scheme_, host_, region_;
  NowFunc now_;
};

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~')
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  return hmac(hmac(hmac(hmac("AWS4" + std::string(secret), date), region), service), "aws4_request");
}

Signature sign(const SignInput& in) {
  std::time_t t = WallClock::to_time_t(in.now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  std::string amzDate = buf, date = amzDate.substr(0, 8);
  std::string canonical = fmt::format("{}\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}",
                                      in.method, in.path, in.query, in.host, in.payloadHash, amzDate,
                                      kSignedHeaders, in.payloadHash);
  std::string scope = date + "/" + in.region + "/s3/aws4_request";
  std::string toSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scope, digest::sha256Hex(canonical));
  std::string sig = hmac(signingKey(in.secretKey, date, in.region, "s3"), toSign);
  return {amzDate, toSign,
          fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", in.accessKey, scope,
                      kSignedHeaders, hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()))};
}

Result<std::unique_ptr<Target>> newS3(const Config& c, NowFunc now) {
  std::string region = c.signingRegion();
  std::string endpoint = c.endpoint.empty()
                             ? replaceAll(endpoints::base("s3", endpoints::kS3), "{region}", region)
                             : c.endpoint;
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  CurlUrl u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK) return fail("invalid endpoint");
  std::string scheme = toLowerAscii(urlPart(u.h, CURLUPART_SCHEME));
  std::string host = urlPart(u.h, CURLUPART_HOST);
  if (host.empty()) return fail("invalid endpoint");
  if (scheme != "https" && !(scheme == "http" && http::isLoopbackHost(host))) return fail("endpoint must use https");
  if (std::string port = urlPart(u.h, CURLUPART_PORT); !port.empty()) host += ":" + port;
  return std::make_unique<S3Target>(c, scheme, host, region, std::move(now));
}

}  // namespace mavol::offsite
