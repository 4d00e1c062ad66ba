#include "directinstall/directinstall.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "archive/staging.hpp"
#include "archive/unpack.hpp"
#include "common/dirs.hpp"
#include "common/endpoints.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::directinstall {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxDocument = size_t{32} << 20;
constexpr std::string_view kTerrariaDefault = "1458";
constexpr std::string_view kEula = "# EULA accepted via Mavol at install time.\neula=true\n";

void send(const LineFunc& line, const std::string& s) {
  if (line) line(s);
}

std::string lastElement(std::string_view url) {
  size_t q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Every request of the module: the same three headers, HTTP/1.1, one bound on the whole exchange.
http::Request request(const std::string& url) {
  http::Request req;
  req.url = url;
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/125.0.0.0 Safari/537.36"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
  };
  req.timeout = 1200s;
  req.connectTimeout = 1200s;
  req.http1Only = true;
  req.maxRedirects = 10;
  req.caFile = endpoints::caFileFor(url);
  return req;
}

Status checkStatus(const std::string& url, const http::Response& resp) {
  if (resp.status == 200) return ok();
  return fail(fmt::format("GET {}: unexpected status {}", url, resp.statusText()));
}

// One JSON document, cut at 32 MiB.
Result<std::string> fetchBytes(const std::string& url) {
  http::Request req = request(url);
  req.maxBody = kMaxDocument;
  auto resp = http::send(req);
  if (!resp) return fail(resp.error());
  if (auto st = checkStatus(url, *resp); !st) return fail(st.error());
  return std::move(resp->body);
}

// What a source publishes about a file; empty / -1 when it publishes nothing.
struct Published {
  std::string sha1;
  int64_t size = -1;
};

Status checkPublished(const std::string& path, const Published& want) {
  if (want.size >= 0) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fail(files::errnoText("stat", path, errno));
    if (st.st_size != want.size) return fail("size does not match the version record");
  }
  if (want.sha1.empty()) return ok();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(files::errnoText("open", path, errno));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::string buf(1 << 20, '\0');
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
  int readErr = n < 0 ? errno : 0;
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (readErr) return fail(files::errnoText("read", path, readErr));
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  if (!equalFoldAscii(hex, trimAscii(want.sha1))) return fail("SHA-1 does not match the version record");
  return ok();
}

// Streams url to "<dest>.part", checks it against what was published, then renames it to dest.
Status downloadFile(const std::string& url, const std::string& dest, const LineFunc& line,
                    const Published& want = {}) {
  http::Request req = request(url);
  req.saveTo = dest;
  if (!want.sha1.empty() || want.size >= 0)
    req.verify = [want](const std::string& part) { return checkPublished(part, want); };
  auto resp = http::send(req);
  if (!resp) return fail(resp.error());
  if (auto st = checkStatus(url, *resp); !st) return st;
  send(line, fmt::format("Downloaded {} ({:.1f} MB).", paths::baseName(dest),
                         static_cast<double>(resp->received) / 1048576.0));
  return ok();
}

std::string str(const Json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
const Json& member(const Json& j, std::string_view key) {
  static const Json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

Result<Json> parseObject(std::string_view body) {
  auto j = parseJson(body);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail("not a JSON object");
  return j;
}

// --- staging ---

// The server folder and a staging folder inside it. An install writes what it brings into the
// staging folder and moves it into place only once all of it is there, so a failed or cut install
// leaves the folder as it was (one cut during its move into place is put back by the next
// start-up or the next such work, see archive/staging.hpp).
struct Work {
  std::string root;  // the server folder, absolute, as texts and records name it
  files::Fd rootFd;
  // The folder open at rootFd, by its magic link: what is written by name goes there, even where
  // root names another folder by now.
  std::string at;
  std::function<Status()> stillAt;
  std::unique_ptr<archive::Staging> staging;  // declared after rootFd, so it goes first

  // A file kept beside what is moved into place, going with the staging folder.
  std::string aside(std::string_view name) const { return paths::join(at, staging->name(), name); }
  // Where a file that is to be moved into place is staged.
  std::string staged(std::string_view name) const {
    return paths::join(paths::join(at, staging->name()), "new", name);
  }
  // Moves what is staged into place, only while the folder is still the one at its path; a flush
  // that failed once it was done is kept in unsynced.
  Status apply() {
    if (stillAt)
      if (auto st = stillAt(); !st) return st;
    auto applied = staging->apply();
    if (!applied) return fail(applied.error());
    unsynced = std::move(*applied);
    return ok();
  }
  std::optional<Error> unsynced;
};

// The install is in place; one whose last flush failed is said to be so.
void sayUnsynced(const LineFunc& line, const Work& w) {
  if (w.unsynced) send(line, "The files are in place, but may not outlast a power cut: " + w.unsynced->message);
}

Result<Work> stageIn(const archive::Into& folder, archive::MoveGate& gate) {
  Work w;
  w.root = folder.path;
  w.rootFd = files::Fd(::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0));
  if (!w.rootFd) return fail(files::errnoText("open", w.root, errno));
  w.at = files::heldPath(w.rootFd.get());
  w.stillAt = folder.stillAt;
  auto staging = archive::Staging::make(w.rootFd.get(), w.root, archive::Work::Install, gate);
  if (!staging) return fail(staging.error());
  w.staging = std::move(*staging);
  return w;
}

// --- archives ---

// The archive, once what its entries declare fits in the folder's free space.
Result<archive::Reader> openZip(const std::string& path, const Work& work) {
  auto r = archive::openReader(path, archive::Format::Zip);
  if (!r) return r;
  if (auto st = archive::checkRoom(path, archive::Format::Zip, work.rootFd.get(), work.root); !st)
    return fail(st.error());
  return r;
}

// "\" becomes "/", then a slash-path clean.
std::string cleanName(const char* raw) {
  std::string name = replaceAll(raw ? raw : "", "\\", "/");
  return paths::clean(name);
}

// What the server folder holds at a path, looked up without following a link.
enum class Held { Missing, Present, Link };

// The destination of an unpacking: every entry is staged beneath the staging folder's "new"
// without following a symlink anywhere on its way, and checked against what the server folder
// holds at its place, where it will be moved. Messages name the place in the server folder.
class Destination {
  static constexpr size_t kMaxOpenDirs = 256;

 public:
  ~Destination() {
    for (auto& [_, fd] : dirs_) ::close(fd);
  }
  Status open(const Work& work) {
    int fd = ::dup(work.staging->newFd());
    if (fd < 0) return fail(files::errnoText("open", work.root, errno));
    dirs_[""] = fd;
    root_ = work.root;
    folderFd_ = work.rootFd.get();
    return ok();
  }

  // What the server folder holds at rel. A link on the way there refuses the entry: the move
  // into place would go through it.
  Result<Held> held(const std::string& rel, std::string_view entry) {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      Held h = lookup(rel.substr(0, slash));
      if (h == Held::Link) return fail(archive::unsafePath(entry));
      if (h == Held::Missing) return Held::Missing;
    }
    return lookup(rel);
  }

  // Whether an earlier entry was staged at rel.
  bool staged(const std::string& rel) {
    struct stat st;
    return ::fstatat(dirs_[""], rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // The folder rel (created with its parents, 0755); "" is the root.
  Result<int> dir(const std::string& rel) {
    if (auto it = dirs_.find(rel); it != dirs_.end()) return it->second;
    size_t slash = rel.rfind('/');
    std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    auto parent = dir(parentRel);
    if (!parent) return parent;
    if (::mkdirat(*parent, name.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(files::errnoText("mkdir", paths::join(root_, rel), errno));
    int fd = ::openat(*parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(files::errnoText("open", paths::join(root_, rel), errno));
    // Folders are opened once each, but an archive of thousands of them must not run out of
    // descriptors: past the limit the cache starts again (the root stays).
    if (dirs_.size() >= kMaxOpenDirs) {
      for (auto it = dirs_.begin(); it != dirs_.end();) {
        if (it->first.empty()) {
          ++it;
          continue;
        }
        ::close(it->second);
        it = dirs_.erase(it);
      }
    }
    dirs_[rel] = fd;
    return fd;
  }

  // writeZipEntry: a folder, or a file with 0755 when any execute bit is set, else 0644 (an
  // existing file keeps its mode). A link entry is written as a plain file holding its target.
  Status write(::archive* a, archive_entry* entry, const std::string& rel) {
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      auto d = dir(rel);
      return d ? ok() : fail(d.error());
    }
    size_t slash = rel.rfind('/');
    auto d = dir(slash == std::string::npos ? "" : rel.substr(0, slash));
    if (!d) return fail(d.error());
    std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    std::string path = paths::join(root_, rel);
    int fd = ::openat(*d, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(files::errnoText("open", path, errno));
    Status st = ok();
    if (archive_entry_filetype(entry) == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target) st = files::writeAll(fd, target, path);
    } else {
      st = archive::writeEntryData(a, entry, fd, path);
    }
    if (::close(fd) != 0 && st) st = fail(files::errnoText("close", path, errno));
    return st;
  }

 private:
  Held lookup(const std::string& rel) {
    if (auto it = held_.find(rel); it != held_.end()) return it->second;
    struct stat st;
    Held h = ::fstatat(folderFd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? Held::Missing
             : S_ISLNK(st.st_mode)                                           ? Held::Link
                                                                             : Held::Present;
    return held_[rel] = h;
  }

  std::string root_;
  int folderFd_ = -1;
  std::map<std::string, int> dirs_;  // staged folders
  std::map<std::string, Held> held_;
};

// safeJoin for a cleaned name: the folder itself or a path below it; "" for the folder.
Result<std::string> safeRel(const std::string& name) {
  if (name == ".." || name.starts_with("../") || paths::isAbsolute(name)) return fail(archive::unsafePath(name));
  return name == "." ? std::string() : name;
}

std::string firstElement(std::string_view rel) { return std::string(rel.substr(0, rel.find('/'))); }

// An entry's place below the server folder, and the name its messages give it.
struct Placed {
  std::string rel, shown;
};
// Where an entry goes, or nullopt to leave it out.
using Placer = std::function<Result<std::optional<Placed>>(Destination& dest, const std::string& name)>;

// Stages the entries of the zip that `place` keeps, each checked against what the server folder
// holds at its place, then moves them all into place. `none` is the error when it kept none ("" to
// allow that).
Status stageZip(const std::string& archivePath, Work& work, const Placer& place, const std::string& none) {
  auto zip = openZip(archivePath, work);
  if (!zip) return fail(zip.error());
  Destination dest;
  if (auto st = dest.open(work); !st) return st;
  bool wrote = false;
  ::archive* a = zip->get();
  archive_entry* entry;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archive::readerError(a));
    auto placed = place(dest, cleanName(archive_entry_pathname(entry)));
    if (!placed) return fail(placed.error());
    if (!*placed) continue;
    const auto& [rel, shown] = **placed;
    auto held = dest.held(rel, shown);
    if (!held) return fail(held.error());
    if (*held == Held::Link) return fail(archive::unsafePath(shown));
    if (auto st = dest.write(a, entry, rel); !st) return st;
    wrote = true;
  }
  if (!wrote && !none.empty()) return fail(none);
  return work.apply();
}

// unzip: every entry but the kept folders and the keep files that exist already.
Status unpackZip(const std::string& archivePath, Work& work, const std::vector<std::string>& keepFiles,
                 const std::vector<std::string>& keepFolders) {
  std::set<std::string> keptFolders;
  for (const auto& k : keepFolders)
    if (files::isDir(paths::join(work.at, k))) keptFolders.insert(k);
  return stageZip(archivePath, work, [&](Destination& dest, const std::string& name) -> Result<std::optional<Placed>> {
    if (name == "." || name.starts_with("../")) return std::nullopt;
    auto rel = safeRel(name);
    if (!rel) return fail(rel.error());
    if (keptFolders.contains(firstElement(*rel))) return std::nullopt;
    // A keep file stays once it exists, in the folder (a link there too) or from an earlier entry.
    if (std::find(keepFiles.begin(), keepFiles.end(), paths::baseName(*rel)) != keepFiles.end()) {
      auto held = dest.held(*rel, name);
      if (!held) return fail(held.error());
      if (*held != Held::Missing || dest.staged(*rel)) return std::nullopt;
    }
    return Placed{*rel, name};
  }, "");
}

// unzipPlatformSubdir: what lies below "/<platform>/" (at any depth) of the archive.
Status unpackPlatformSubdir(const std::string& archivePath, Work& work, std::string_view platform) {
  const std::string marker = "/" + std::string(platform) + "/";
  return stageZip(archivePath, work, [&](Destination&, const std::string& name) -> Result<std::optional<Placed>> {
    std::string_view n = name;
    if (n.starts_with('/')) n.remove_prefix(1);
    std::string framed = "/" + std::string(n);
    size_t at = framed.find(marker);
    if (at == std::string::npos) return std::nullopt;
    std::string remainder = framed.substr(at + marker.size());
    if (remainder.empty()) return std::nullopt;
    auto rel = safeRel(paths::clean(remainder));
    if (!rel) return fail(rel.error());
    return Placed{*rel, remainder};
  }, fmt::format("no {}/ folder found in the archive", platform));
}

// --- the games ---

Result<std::string> installMinecraftJava(const archive::Into& folder, const LineFunc& line,
                                         archive::MoveGate& gate) {
  send(line, "Looking up the latest Minecraft: Java Edition release…");
  auto manifestBody = fetchBytes(endpoints::base("minecraft-java", endpoints::kMinecraftJava) +
                                 "/mc/game/version_manifest_v2.json");
  if (!manifestBody) return fail(manifestBody.error().wrap("fetch version manifest"));
  auto manifest = parseObject(*manifestBody);
  if (!manifest) return fail(manifest.error().wrap("parse version manifest"));
  std::string release = str(member(*manifest, "latest"), "release");
  std::string url;
  bool found = false;
  if (const Json& versions = member(*manifest, "versions"); versions.is_array()) {
    for (const auto& v : versions) {
      if (str(v, "id") == release) {
        url = str(v, "url");
        found = true;
        break;
      }
    }
  }
  if (!found || url.empty())
    return fail(fmt::format("latest release {} not found in the version manifest", quote(release)));
  send(line, "Latest release is " + release + ".");

  auto recordBody = fetchBytes(url);
  if (!recordBody) return fail(recordBody.error().wrap("fetch version metadata"));
  auto record = parseObject(*recordBody);
  if (!record) return fail(record.error().wrap("parse version metadata"));
  const Json& server = member(member(*record, "downloads"), "server");
  std::string jar = str(server, "url");
  if (jar.empty()) return fail(fmt::format("Minecraft {} has no server download", release));
  Published want{str(server, "sha1"), -1};
  if (const Json& size = member(server, "size"); size.is_number_integer()) want.size = size.get<int64_t>();

  auto work = stageIn(folder, gate);
  if (!work) return fail(work.error().wrap("download server.jar"));
  send(line, "Downloading server.jar…");
  if (auto st = downloadFile(jar, work->staged("server.jar"), line, want); !st)
    return fail(st.error().wrap("download server.jar"));
  // Staged too, so that no eula.txt is ever left half-written; a write failure is ignored.
  struct stat eula;
  if (::fstatat(work->rootFd.get(), "eula.txt", &eula, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    (void)files::writeAtomicAt(work->staging->newFd(), "eula.txt", kEula, 0644);
  if (auto moved = work->apply(); !moved) return fail(moved.error().wrap("download server.jar"));
  sayUnsynced(line, *work);
  send(line, "Minecraft: Java Edition installed.");
  send(line, "Note: this server needs Java (JRE 17+) installed on this machine to run.");
  return release;
}

Result<std::string> bedrockURL(std::string_view platform) {
  auto body = fetchBytes(endpoints::base("minecraft-bedrock", endpoints::kMinecraftBedrock) +
                         "/api/v1.0/download/links");
  if (!body) return fail(body.error().wrap("fetch Bedrock download links"));
  return parseBedrockLinks(*body, platform);
}

Result<std::string> installBedrock(const archive::Into& folder, const LineFunc& line, archive::MoveGate& gate) {
  send(line, "Looking up the latest Bedrock Dedicated Server…");
  auto url = bedrockURL("linux");
  if (!url) return fail(url.error());
  std::string name = lastElement(*url);
  auto work = stageIn(folder, gate);
  if (!work) return fail(work.error().wrap("download Bedrock server"));
  send(line, "Downloading " + name + "…");
  // The archive goes with the staging folder, whichever way the install ends.
  std::string zip = work->aside("bedrock-server.zip");
  if (auto st = downloadFile(*url, zip, line); !st) return fail(st.error().wrap("download Bedrock server"));
  send(line, "Unpacking…");
  if (auto st = unpackZip(zip, *work, {"server.properties", "permissions.json", "allowlist.json", "whitelist.json"},
                          {"worlds"});
      !st)
    return fail(st.error().wrap("unpack Bedrock server"));
  sayUnsynced(line, *work);
  send(line, "Minecraft: Bedrock installed.");
  return name;
}

std::string terrariaBase() { return endpoints::base("terraria", endpoints::kTerraria); }

Result<std::string> latestTerrariaVersion() {
  auto body = fetchBytes(terrariaBase() + "/api/get/dedicated-servers-names");
  if (!body) return fail(body.error());
  return parseTerrariaVersion(*body);
}

Result<std::string> installTerraria(const archive::Into& folder, const LineFunc& line, archive::MoveGate& gate) {
  auto looked = latestTerrariaVersion();
  std::string version = looked ? *looked : std::string(kTerrariaDefault);
  std::string url = terrariaBase() + "/api/download/pc-dedicated-server/terraria-server-" + version + ".zip";
  auto work = stageIn(folder, gate);
  if (!work) return fail(work.error().wrap("download Terraria server"));
  send(line, "Downloading " + lastElement(url) + "…");
  std::string zip = work->aside("terraria-server.zip");
  if (auto st = downloadFile(url, zip, line); !st) return fail(st.error().wrap("download Terraria server"));
  send(line, "Unpacking…");
  if (auto st = unpackPlatformSubdir(zip, *work, "Linux"); !st) return fail(st.error().wrap("unpack Terraria server"));
  sayUnsynced(line, *work);
  send(line, "Terraria installed.");
  // A version that could not be looked up is not recorded as installed.
  return looked ? version : std::string();
}

}  // namespace

bool Supported(std::string_view slug) {
  return slug == "minecraft-java" || slug == "minecraft-bedrock" || slug == "terraria";
}

namespace {

// A folder of the caller's own at a path it trusts, made where missing, as the installers take it.
Result<std::pair<files::Fd, archive::Into>> ownFolder(const std::string& folder) {
  if (auto st = files::makeDirs(folder); !st) return fail(st.error());
  auto root = paths::absolute(folder);
  if (!root) return fail(root.error());
  auto fd = files::openFolder(*root);
  if (!fd) return fail(fd.error());
  const int at = fd->get();
  return std::pair{std::move(*fd), archive::Into{at, *root, nullptr}};
}

}  // namespace

Result<std::string> Install(std::string_view slug, const std::string& folder, const LineFunc& line,
                            archive::MoveGate& gate) {
  auto own = ownFolder(folder);
  if (!own) return fail(own.error());
  return Install(slug, own->second, line, gate);
}

Result<std::string> Install(std::string_view slug, const archive::Into& folder, const LineFunc& line,
                            archive::MoveGate& gate) {
  if (slug == "minecraft-java") return installMinecraftJava(folder, line, gate);
  if (slug == "minecraft-bedrock") return installBedrock(folder, line, gate);
  if (slug == "terraria") return installTerraria(folder, line, gate);
  return fail(fmt::format("no direct installer for {}", quote(slug)));
}

Result<std::string> LatestVersion(std::string_view slug) {
  if (slug == "minecraft-java") {
    auto body = fetchBytes(endpoints::base("minecraft-java", endpoints::kMinecraftJava) +
                           "/mc/game/version_manifest_v2.json");
    if (!body) return fail(body.error());
    auto manifest = parseObject(*body);
    std::string release = manifest ? str(member(*manifest, "latest"), "release") : "";
    if (release.empty()) return fail("couldn't read the latest Minecraft release");
    return release;
  }
  if (slug == "minecraft-bedrock") {
    auto url = bedrockURL("linux");
    if (!url) return fail(url.error());
    return lastElement(*url);
  }
  if (slug == "terraria") return latestTerrariaVersion();
  return fail(fmt::format("no version lookup for {}", quote(slug)));
}

Result<std::string> parseBedrockLinks(std::string_view body, std::string_view platform) {
  const bool onLinux = platform == "linux";
  const std::string_view type = onLinux ? "serverBedrockLinux" : "serverBedrockWindows";
  if (auto doc = parseJson(body); doc && doc->is_object()) {
    const Json& links = member(member(*doc, "result"), "links");
    if (links.is_array()) {
      for (const auto& l : links) {
        std::string url = str(l, "downloadUrl");
        if (equalFoldAscii(str(l, "downloadType"), type) && !url.empty()) return url;
      }
    }
  }
  static const RE2 linuxPattern(R"re((https://[^\s"']+bin-linux/[^\s"']*bedrock-server-[^\s"']+\.zip))re");
  static const RE2 windowsPattern(R"re((https://[^\s"']+bin-win/[^\s"']*bedrock-server-[^\s"']+\.zip))re");
  std::string match;
  if (RE2::PartialMatch(body, onLinux ? linuxPattern : windowsPattern, &match)) return match;
  return fail(fmt::format("couldn't find a {} Bedrock server download link — install manually via the Files tab",
                          onLinux ? "Linux" : "Windows"));
}

std::string parseTerrariaVersion(std::string_view body) {
  static const RE2 pattern(R"re(^terraria-server-(\d{4,})\.zip$)re");
  auto doc = parseJson(body);
  if (!doc || !doc->is_array()) return std::string(kTerrariaDefault);
  for (const auto& v : *doc) {
    if (!v.is_string()) return std::string(kTerrariaDefault);  // not a list of texts
  }
  for (const auto& v : *doc) {
    std::string digits;
    if (RE2::FullMatch(trimAscii(v.get<std::string>()), pattern, &digits)) return digits;
  }
  return std::string(kTerrariaDefault);
}

Status unzip(const std::string& archivePath, const std::string& folder,
             const std::vector<std::string>& keepFiles, const std::vector<std::string>& keepFolders,
             archive::MoveGate& gate) {
  auto own = ownFolder(folder);
  if (!own) return fail(own.error());
  auto work = stageIn(own->second, gate);
  if (!work) return fail(work.error());
  return unpackZip(archivePath, *work, keepFiles, keepFolders);
}

}  // namespace mavol::directinstall
