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
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/time.hpp"

namespace mavol::app {

namespace {

using files::Fd;
using files::folderNames;
using files::openFolder;

Result<Fd> openBeneath(int rootFd, std::string_view rel, int flags, unsigned mode = 0) {
  auto fd = paths::openBeneath(rootFd, rel, flags, mode);
  if (!fd) return fail(fd.error());
  return Result<Fd>(std::in_place, *fd);
}

Status writeAll(int fd, std::string_view data, std::string_view shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("write", shown, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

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

Result<App::ServerPath> App::serverPath(int64_t id, std::string_view relPath) {
  if (auto g = requireLogin(); !g) return fail(g.error());
  auto server = db->GetServer(id);
  if (!server) return fail(server.error());
  if (trimAscii(server->Directory).empty()) return fail("server has no directory");
  auto root = paths::absolute(server->Directory);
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
  return p;
}

Result<std::vector<FileEntry>> App::ListFiles(int64_t id, const std::string& relPath) {
  auto p = serverPath(id, relPath);
  if (!p) return fail(p.error());
  auto root = openFolder(p->root);
  if (!root) return fail(root.error());
  auto dir = openBeneath(root->get(), p->rel, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  Fd stats(::dup(dir->get()));
  auto names = folderNames(dir->release(), relPath);
  if (!names) return fail(names.error());
  std::vector<FileEntry> out;
  for (const auto& n : *names) {
    struct stat st;
    if (stats.get() < 0 || ::fstatat(stats.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;  // gone or unreadable since the listing
    out.push_back(FileEntry{n, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                                st.st_mtim.tv_nsec});
  }
  return out;
}

Result<std::string> App::ReadFile(int64_t id, const std::string& relPath) {
  auto p = serverPath(id, relPath);
  if (!p) return fail(p.error());
  auto root = openFolder(p->root);
  if (!root) return fail(root.error());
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

Status App::WriteFile(int64_t id, const std::string& relPath, const std::string& content) {
  auto p = serverPath(id, relPath);
  if (!p) return fail(p.error());
  auto root = openFolder(p->root);
  if (!root) return fail(root.error());
  auto fd = openBeneath(root->get(), p->rel, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0644);
  if (!fd) return fail(fd.error());
  if (auto w = writeAll(fd->get(), content, relPath); !w) return w;
  if (::close(fd->release()) != 0) return fail(files::errnoText("close", relPath, errno));
  return ok();
}

Status App::CreateFolder(int64_t id, const std::string& relPath) {
  auto p = serverPath(id, relPath);
  if (!p) return fail(p.error());
  auto root = openFolder(p->root);
  if (!root) return fail(root.error());
  // Each level is created in the folder above it as resolved beneath the root, and then itself
  // opened beneath the root, so a link on the way is followed only while it stays inside.
  std::string prefix;
  Fd parent(::dup(root->get()));
  if (parent.get() < 0) return fail(files::errnoText("mkdir", relPath, errno));
  for (const auto& part : split(p->rel, "/")) {
    if (part.empty() || part == ".") continue;
    prefix = prefix.empty() ? part : prefix + "/" + part;
    auto next = openBeneath(root->get(), prefix, O_RDONLY | O_DIRECTORY);
    if (!next && next.error().is(ErrorKind::NotFound)) {
      if (::mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(files::errnoText("mkdir", prefix, errno));
      next = openBeneath(root->get(), prefix, O_RDONLY | O_DIRECTORY);
    }
    if (!next) return fail(next.error());
    parent = Fd(next->release());
  }
  return ok();
}

Status App::DeleteFile(int64_t id, const std::string& relPath) {
  auto p = serverPath(id, relPath);
  if (!p) return fail(p.error());
  if (p->rel == ".") return fail("refusing to delete the server root");
  auto root = openFolder(p->root);
  if (!root) return fail(root.error());
  return files::removeBeneath(root->get(), p->rel);
}

void registerFiles(App& app, Registry& reg) {
  reg.add("ListFiles", [&app](int64_t id, const std::string& path) -> Result<Json> {
    auto list = app.ListFiles(id, path);
    if (!list) return fail(list.error());
    return listOrEmpty(*list, [](const FileEntry& e) { return toJson(e); });
  });
  reg.add("ReadFile", [&app](int64_t id, const std::string& path) { return app.ReadFile(id, path); });
  reg.add("WriteFile", [&app](int64_t id, const std::string& path, const std::string& content) {
    return app.WriteFile(id, path, content);
  });
  reg.add("CreateFolder",
          [&app](int64_t id, const std::string& path) { return app.CreateFolder(id, path); });
  reg.add("DeleteFile",
          [&app](int64_t id, const std::string& path) { return app.DeleteFile(id, path); });
}

}  // namespace mavol::app
