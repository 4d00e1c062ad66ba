// The server file browser. A path from the page is first placed under the server folder
// lexically ("/" and ".." resolved as path elements, so "/x" means the folder's x); every access
// then goes through openat2 beneath the folder, so a symlink that leads out of it is refused
// while one that stays inside works.

#include "app/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"

namespace mavol::app {

using files::Fd;
using files::folderNames;
using files::openBeneath;
using files::openFolder;
using files::removeBeneath;

namespace {

std::string tooLarge(int64_t size) {
  return fmt::format("file is too large to edit ({} KB)", size / 1024);
}

}  // namespace

Json toJson(const FileEntry& e) {
  return Json{{"name", e.Name},
              {"isDir", e.IsDir},
              {"size", e.Size},
              {"modTime", formatRfc3339LocalNano(WallTime(std::chrono::nanoseconds(e.ModTimeNs)))}};
}

Result<Files::ServerPath> Files::serverPath(int64_t id, std::string_view relPath) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto server = core_.db->GetServer(id);
  if (!server) return fail(server.error());
  return placePath(*server, relPath);
}

Result<Files::ServerPath> Files::placePath(const database::Server& server, std::string_view relPath) {
  if (trimAscii(server.Directory).empty()) return fail("server has no directory");
  if (auto n = paths::refuseNul(relPath); !n) return fail(n.error());
  auto root = paths::absolute(server.Directory);
  if (!root) return fail(root.error());
  ServerPath p;
  p.root = *root;
  p.target = paths::join(p.root, relPath);
  if (p.target == p.root) {
    p.rel = ".";
  } else if (paths::isStrictlyInside(p.root, p.target)) {
    p.rel = p.root == "/" ? p.target.substr(1) : p.target.substr(p.root.size() + 1);
  } else {
    return fail("path escapes the server directory");
  }
  for (const auto& part : split(p.rel, "/"))
    if (archive::isStagingName(part)) return fail(std::string(kReservedName));
  auto fd = core_.folders.open(server, false);
  if (!fd) return fail(fd.error());
  p.fd = std::move(*fd);
  return p;
}

Result<Files::ClaimedPath> Files::claimPath(int64_t id, std::string_view relPath) {
  if (auto g = core_.requireLogin(); !g) return fail(g.error());
  auto claimed = core_.claimServer(id, ServerClaims::Kind::Change);
  if (!claimed) return fail(claimed.error());
  if (!claimed->granted()) return fail(claimed->refusal());
  auto p = placePath(claimed->server, relPath);
  if (!p) return fail(p.error());
  return ClaimedPath{std::move(*p), std::move(*claimed->claim), claimed->server};
}

Status Files::done(const ClaimedPath& claimed, Status made) {
  if (!made) return made;
  return core_.folders.stillAt(claimed.server, claimed.path.fd.get());
}

Result<std::vector<FileEntry>> Files::ListFiles(int64_t id, const std::string& relPath) {
  auto p = serverPath(id, relPath);
  if (!p) return fail(p.error());
  const Fd* root = &p->fd;
  auto dir = openBeneath(root->get(), p->rel, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  Fd stats(::dup(dir->get()));
  auto names = folderNames(dir->release(), relPath);
  if (!names) return fail(names.error());
  std::vector<FileEntry> out;
  for (const auto& n : *names) {
    if (archive::isStagingName(n)) continue;
    struct stat st;
    if (stats.get() < 0 || ::fstatat(stats.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone or unreadable since the listing
    out.push_back(FileEntry{n, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                st.st_mtim.tv_nsec});
  }
  return out;
}

Result<std::string> Files::ReadFile(int64_t id, const std::string& relPath) {
  auto p = serverPath(id, relPath);
  if (!p) return fail(p.error());
  const Fd* root = &p->fd;
  // Non-blocking so that a named pipe in the folder cannot hold the call.
  auto fd = openBeneath(root->get(), p->rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(files::errnoText("stat", relPath, errno));
  if (S_ISDIR(st.st_mode)) return fail("that is a directory");
  if (st.st_size > kMaxEditBytes) return fail(tooLarge(st.st_size));

  // Read at most one byte past the limit: a file that grew since the check is still refused.
  std::string text;
  char buf[65536];
  while (static_cast<int64_t>(text.size()) <= kMaxEditBytes) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("read", relPath, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(text.size()) > kMaxEditBytes)
    return fail(tooLarge(static_cast<int64_t>(text.size())));
  return text;
}

Status Files::WriteFile(int64_t id, const std::string& relPath, const std::string& content) {
  auto claimed = claimPath(id, relPath);
  if (!claimed) return fail(claimed.error());
  const ServerPath* p = &claimed->path;
  const Fd* root = &p->fd;
  // A link that stays inside is written through: the file it leads to is the one replaced.
  std::string rel = p->rel;
  auto at = openBeneath(root->get(), rel, O_PATH);
  if (!at && at.error().is(ErrorKind::NotFound)) {
    // A dangling link inside: its target is made through it, beneath the folder, as before.
    const std::string above = paths::dirName(rel);
    struct stat st;
    auto dirFd = openBeneath(root->get(), above.empty() ? "." : above, O_RDONLY | O_DIRECTORY);
    if (dirFd && ::fstatat(dirFd->get(), paths::baseName(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      at = openBeneath(root->get(), rel, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
  }
  if (!at && !at.error().is(ErrorKind::NotFound)) return fail(at.error());
  if (at) {
    auto real = files::pathOf(at->get());
    auto top = files::pathOf(root->get());
    if (!real || !top || !paths::isStrictlyInside(*top, *real)) return fail("cannot resolve " + quote(relPath));
    rel = real->substr(top->size() + 1);
  }
  // Written whole under a temporary name, flushed and renamed over the file: a cut leaves the old
  // text or the new one, and the new one outlasts a power cut once this answers.
  const std::string above = paths::dirName(rel);
  auto parent = openBeneath(root->get(), above.empty() ? "." : above, O_RDONLY | O_DIRECTORY);
  if (!parent) return fail(parent.error());
  return done(*claimed, files::writeAtomicAt(parent->get(), paths::baseName(rel), content, 0644));
}

Status Files::CreateFolder(int64_t id, const std::string& relPath) {
  auto claimed = claimPath(id, relPath);
  if (!claimed) return fail(claimed.error());
  const ServerPath* p = &claimed->path;
  const Fd* root = &p->fd;
  // A path no other operation could open is refused before anything is made.
  if (p->rel.size() >= PATH_MAX) return fail(files::errnoText("mkdir", relPath, ENAMETOOLONG));
  // Each level is made in the folder above it. A plain folder is opened there; a link is resolved
  // again from the root, beneath it, so it is followed only while it stays inside.
  std::string prefix;
  Fd parent(::dup(root->get()));
  if (parent.get() < 0) return fail(files::errnoText("mkdir", relPath, errno));
  // The levels this call made: a failure further down (a name too long for the file system, a
  // full disk) takes them away again, deepest first. rmdir leaves a level someone else filled.
  std::vector<std::string> made;
  auto undo = [&](Error e) {
    parent.reset();
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      auto above = openBeneath(root->get(), paths::dirName(*it), O_RDONLY | O_DIRECTORY);
      if (above) (void)::unlinkat(above->get(), paths::baseName(*it).c_str(), AT_REMOVEDIR);
    }
    return fail(std::move(e));
  };
  constexpr int kPlainFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (const auto& part : split(p->rel, "/")) {
    if (part.empty() || part == ".") continue;
    prefix = prefix.empty() ? part : prefix + "/" + part;
    Fd next(::openat(parent.get(), part.c_str(), kPlainFolder));
    if (next.get() < 0 && errno == ENOENT) {
      if (::mkdirat(parent.get(), part.c_str(), 0755) == 0)
        made.push_back(prefix);
      else if (errno != EEXIST)
        return undo(files::errnoText("mkdir", prefix, errno));
      next.reset(::openat(parent.get(), part.c_str(), kPlainFolder));
    }
    if (next.get() < 0) {
      auto resolved = openBeneath(root->get(), prefix, O_RDONLY | O_DIRECTORY);
      if (!resolved) return undo(resolved.error());
      next = std::move(*resolved);
    }
    parent = std::move(next);
  }
  return done(*claimed, ok());
}

Status Files::DeleteFile(int64_t id, const std::string& relPath) {
  auto claimed = claimPath(id, relPath);
  if (!claimed) return fail(claimed.error());
  const ServerPath* p = &claimed->path;
  if (p->rel == ".") return fail("refusing to delete the server root");
  const Fd* root = &p->fd;
  return done(*claimed, files::removeBeneath(root->get(), p->rel));
}

void Files::registerOps(Registry& reg) {
  reg.add("ListFiles", [this](int64_t id, const std::string& path) -> Result<Json> {
    auto list = ListFiles(id, path);
    if (!list) return fail(list.error());
    return listOrEmpty(*list, [](const FileEntry& e) { return toJson(e); });
  });
  // The page gets text only as valid UTF-8, so it is told when the file is not text (invalid
  // UTF-8 or NUL): what it shows then is not the file, and saving it back would damage it.
  reg.add("ReadFile", [this](int64_t id, const std::string& path) -> Result<Json> {
    auto text = ReadFile(id, path);
    if (!text) return fail(text.error());
    const bool binary = !utf8::valid(*text) || text->find('\0') != std::string::npos;
    return Json{{"text", *text}, {"binary", binary}};
  });
  reg.add("WriteFile", [this](int64_t id, const std::string& path, const std::string& content) {
    return WriteFile(id, path, content);
  });
  reg.add("CreateFolder",
          [this](int64_t id, const std::string& path) { return CreateFolder(id, path); });
  reg.add("DeleteFile",
          [this](int64_t id, const std::string& path) { return DeleteFile(id, path); });
}

}  // namespace mavol::app
