#pragma once
// Offsite copies of backup archives: S3-compatible object storage (requests signed here with
// AWS Signature Version 4) and SFTP servers (password, pinned host key) behind one small Target
// interface. Knows nothing of settings, servers
// or the activity log; the caller hands it a Config and a deadline and records the outcome.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "common/time.hpp"

namespace mavol::offsite {

// Every operation ends when this passes.
using Deadline = MonoTime;

struct Config {
  std::string kind;  // "s3" or "sftp"; empty = off
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string hostKey;
  std::string prefix;
  int64_t keep = 0;

  // The object key of a file name: the prefix without leading and trailing "/", then "/" + name.
  std::string key(std::string_view name) const;
  // The S3 signing region: region, or "us-east-1" when blank.
  std::string signingRegion() const;
  // A configuration sent by the interface: an object whose fields have their types.
  static Result<Config> fromJson(const nlohmann::json& j);
  bool operator==(const Config&) const = default;
};

// Keys in field order.
nlohmann::ordered_json toJson(const Config& c);
// A stored configuration: whatever decoded before a field of the wrong type.
Config configFromJson(const nlohmann::json& j);

Status validate(const Config& c);

struct Object {
  std::string name;  // the full key, which remove() accepts back
  int64_t size = 0;
  WallTime mod;
};

// What put() sends: the file at `file`, streamed, when set; else `data`. size is the byte count.
struct Body {
  std::string file;
  std::string data;
  int64_t size = 0;
};

class Target {
 public:
  virtual ~Target() = default;
  virtual Status close() = 0;
  virtual Status remove(Deadline deadline, const std::string& key) = 0;
  virtual Result<std::vector<Object>> list(Deadline deadline, const std::string& prefix) = 0;
  virtual Status put(Deadline deadline, const std::string& key, const Body& body) = 0;
  // The server key fingerprint seen in this target's own handshake; "" where there is none.
  virtual std::string fingerprint() const { return ""; }
};

// Validates, then builds the target (S3: no traffic yet).
Result<std::unique_ptr<Target>> open(Deadline deadline, const Config& c);

// The S3 target; now is its signing clock (tests pin it).
using NowFunc = std::function<WallTime()>;
Result<std::unique_ptr<Target>> newS3(const Config& c, NowFunc now = {});

// The SFTP target, connected and signed in; the pinned key (when set) checked before the password.
Result<std::unique_ptr<Target>> dialSFTP(Deadline deadline, const Config& c);

// Uploads the file at localPath under key(its base name), then keeps the newest c.keep copies
// among keys starting with key(listingName). Returns the object key. now is the clock against
// which a copy's date is judged (tests pin it).
Result<std::string> upload(Deadline deadline, Target& t, const std::string& localPath,
                           const std::string& listingName, const Config& c, NowFunc now = {});
// Which of a listing prune() deletes, in that order. Only copies directly under prefix (no "/"
// after its folder) whose names are backup names as this program makes them are counted, newest
// first by the date and time in the name; the newest keep stay, keepKey (the copy just uploaded)
// always among them. A name dated more than a day after now is neither counted nor deleted.
// keep <= 0 keeps all.
std::vector<std::string> staleCopies(const std::vector<Object>& objects, const std::string& prefix, int64_t keep,
                                     const std::string& keepKey, WallTime now);
// Lists prefix and deletes its staleCopies(); the first failed delete stops it.
Status prune(Deadline deadline, Target& t, const std::string& prefix, int64_t keep, const std::string& keepKey,
             WallTime now);
// Puts and deletes a small probe object.
Status test(Deadline deadline, Target& t, const Config& c, NowFunc now = {});

// Exposed for tests: SigV4 of one request. path and query as they go out (escaped, the query
// sorted); the signed headers are host, x-amz-content-sha256 (the payload hash) and x-amz-date.
struct SignInput {
  std::string method, path, query, host, accessKey, secretKey, region;
  WallTime now;
  std::string payloadHash = "UNSIGNED-PAYLOAD";
};
struct Signature {
  std::string amzDate, stringToSign, authorization;
};
Signature sign(const SignInput& in);
// The derived key of a day ("YYYYMMDD"), region and service, raw bytes.
std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);
// Escapes every byte except ASCII letters, digits, "-", "_", ".", "~".
std::string escape(std::string_view s);

}  // namespace mavol::offsite
