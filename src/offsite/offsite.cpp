// Config, validation and the store-independent steps: upload, prune and the connection test.

#include "offsite/offsite.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/files.hpp"
#include "common/text.hpp"

namespace mavol::offsite {

using nlohmann::json;

std::string Config::key(std::string_view name) const {
  std::string_view p = prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::string(name);
  return std::string(p) + "/" + std::string(name);
}

std::string Config::signingRegion() const { return region.empty() ? "us-east-1" : region; }

nlohmann::ordered_json toJson(const Config& c) {
  return {{"kind", c.kind},         {"endpoint", c.endpoint}, {"region", c.region},
          {"bucket", c.bucket},     {"accessKey", c.accessKey}, {"secretKey", c.secretKey},
          {"host", c.host},         {"port", c.port},         {"user", c.user},
          {"password", c.password}, {"hostKey", c.hostKey},   {"prefix", c.prefix},
          {"keep", c.keep}};
}

namespace {

// Decodes the fields in order into c; the first of the wrong type stops there and is named.
Status decode(const json& j, Config& c) {
  if (!j.is_object()) return fail("offsite settings must be an object");
  std::string bad;
  auto text = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return bad = k, false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return bad = k, false;
    out = it->get<int64_t>();
    return true;
  };
  bool whole = text("kind", c.kind) && text("endpoint", c.endpoint) && text("region", c.region) &&
               text("bucket", c.bucket) && text("accessKey", c.accessKey) && text("secretKey", c.secretKey) &&
               text("host", c.host) && number("port", c.port) && text("user", c.user) &&
               text("password", c.password) && text("hostKey", c.hostKey) && text("prefix", c.prefix) &&
               number("keep", c.keep);
  if (!whole) return fail("offsite settings: " + quote(bad) + " has the wrong type");
  return ok();
}

}  // namespace

Result<Config> Config::fromJson(const json& j) {
  Config c;
  if (auto st = decode(j, c); !st) return fail(st.error());
  return c;
}

Config configFromJson(const json& j) {
  Config c;
  (void)decode(j, c);
  return c;
}

Status validate(const Config& c) {
  if (c.kind.empty()) return fail("offsite backups are off");
  if (c.kind == "s3") {
    if (c.bucket.empty() || c.accessKey.empty() || c.secretKey.empty())
      return fail("bucket, access key and secret key are required");
    return ok();
  }
  if (c.kind == "sftp") {
    if (c.host.empty() || c.user.empty() || c.password.empty())
      return fail("host, username and password are required");
    return ok();
  }
  return fail("unknown offsite type " + quote(c.kind));
}

Result<std::unique_ptr<Target>> open(Deadline deadline, const Config& c) {
  if (auto st = validate(c); !st) return fail(st.error());
  if (c.kind == "s3") return newS3(c);
  return dialSFTP(deadline, c);
}

namespace {

// A backup's file name as this program makes it: server id, name slug, local date and time, and
// from the second backup of the same second on its number ("7-alpha-2024-03-09_140509-2.zip").
// Answers the date and time followed by the number as one sortable text; "" for any other name.
std::string stampOf(std::string_view name) {
  static const RE2 re(
      R"([0-9]+-[a-z0-9-]+-([0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01])_(?:[01][0-9]|2[0-3])[0-5][0-9][0-5][0-9])(?:-([1-9][0-9]{0,8}))?\.zip)");
  std::string stamp, number;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re, &stamp, &number)) return "";
  return fmt::format("{}-{:09}", stamp, number.empty() ? 1 : std::stoi(number));
}

// The sortable text of a local time, as stampOf() writes it.
std::string stampAt(WallTime t) {
  const LocalTime l = localTime(unixSeconds(t));
  return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}-{:09}", l.year, l.month, l.day, l.hour, l.minute,
                     l.second, 999'999'999);
}

}  // namespace

std::vector<std::string> staleCopies(const std::vector<Object>& objects, const std::string& prefix, int64_t keep,
                                     const std::string& keepKey, WallTime now) {
  if (keep <= 0) return {};
  const size_t folder = prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/') + 1;
  // A name dated later than a day ahead (more than any zone's offset) was not made by a clock
  // that is right: it neither counts as newer nor goes.
  const std::string latest = stampAt(now + std::chrono::hours(24));
  auto stampOfKey = [&](const std::string& key) -> std::string {
    if (!key.starts_with(prefix) || key.find('/', folder) != std::string::npos) return "";
    std::string stamp = stampOf(std::string_view(key).substr(folder));
    return stamp > latest ? "" : stamp;
  };
  std::vector<std::pair<std::string, std::string>> copies;  // (stamp, key)
  for (const auto& o : objects)
    if (o.name != keepKey)
      if (auto stamp = stampOfKey(o.name); !stamp.empty()) copies.emplace_back(std::move(stamp), o.name);
  std::sort(copies.begin(), copies.end(), std::greater<>());
  copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
  // The copy just uploaded is one of those kept, listed yet or not.
  const size_t kept = static_cast<size_t>(keep) - (stampOfKey(keepKey).empty() ? 0 : 1);
  std::vector<std::string> stale;
  for (size_t i = kept; i < copies.size(); ++i) stale.push_back(copies[i].second);
  return stale;
}

Status prune(Deadline deadline, Target& t, const std::string& prefix, int64_t keep, const std::string& keepKey,
             WallTime now) {
  auto objects = t.list(deadline, prefix);
  if (!objects) return fail(objects.error());
  for (const auto& key : staleCopies(*objects, prefix, keep, keepKey, now))
    if (auto st = t.remove(deadline, key); !st) return st;
  return ok();
}

Result<std::string> upload(Deadline deadline, Target& t, const std::string& localPath,
                           const std::string& listingName, const Config& c, NowFunc now) {
  struct stat st {};
  if (::stat(localPath.c_str(), &st) != 0) return fail(files::errnoText("stat", localPath, errno));
  std::string base = replaceAll(localPath, "\\", "/");
  if (auto slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  std::string key = c.key(base);
  if (auto put = t.put(deadline, key, Body{localPath, "", st.st_size}); !put) return fail(put.error());
  if (c.keep > 0) {
    if (auto pr = prune(deadline, t, c.key(listingName), c.keep, key, now ? now() : WallClock::now()); !pr)
      return fail(pr.error().wrap("uploaded, but pruning old copies failed"));
  }
  return key;
}

Status test(Deadline deadline, Target& t, const Config& c, NowFunc now) {
  WallTime at = now ? now() : WallClock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::string key = c.key(".mavol-probe-" + std::to_string(ns));
  constexpr std::string_view probe = "mavol offsite test";
  if (auto st = t.put(deadline, key, Body{"", std::string(probe), int64_t(probe.size())}); !st) return fail(st.error().wrap("upload failed"));
  if (auto del = t.remove(deadline, key); !del) return fail(del.error().wrap("upload worked but delete failed"));
  return ok();
}

}  // namespace mavol::offsite
