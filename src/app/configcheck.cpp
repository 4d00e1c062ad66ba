// The config editor: check, save with the previous version kept beside the file, revert.
//
// The file and its copy are reached beneath the server folder as the file browser reaches them.
// A link inside the folder that names a file inside is written through to that file; the copy
// replaces whatever stands at its own name, a link there included. Every write goes to a
// temporary file that is fsynced and renamed, so a crash never leaves half a config.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "app/configcheck.hpp"
#include "app/files.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace mavol::app {

using configcheck::ConfigIssue;
using files::Fd;
using files::openBeneath;

namespace {

constexpr size_t kChunk = 64 * 1024;

// Where a path's file really lies: the folder that holds it and its name there, and the file
// itself, open for reading, when it exists.
struct Place {
  Fd root;
  Fd dir;
  std::string name;
  Fd current;  // -1 when there is no file yet
};

Result<Place> locate(const Files::ServerPath& p) {
  if (p.rel == ".") return fail("that is a directory");
  Place out;
  // The folder the path was checked on, not one found at its name since.
  out.root = Fd(::fcntl(p.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.root) return fail(files::errnoText("open", p.root, errno));

  std::string rel = p.rel;
  if (auto cur = openBeneath(out.root.get(), p.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
    out.current = std::move(*cur);
    struct stat st;
    if (::fstat(out.current.get(), &st) != 0) return fail(files::errnoText("stat", p.rel, errno));
    if (S_ISDIR(st.st_mode)) return fail("that is a directory");
    // The open stayed beneath the folder, so the file's real name lies inside it; writing there
    // replaces the file a link leads to rather than the link.
    auto real = files::pathOf(out.current.get());
    auto realRoot = files::pathOf(out.root.get());
    if (!real) return fail(real.error());
    if (!realRoot) return fail(realRoot.error());
    if (!paths::isStrictlyInside(*realRoot, *real)) return fail("path escapes the server directory");
    rel = *realRoot == "/" ? real->substr(1) : real->substr(realRoot->size() + 1);
  } else if (!cur.error().is(ErrorKind::NotFound)) {
    return fail(cur.error());
  }
  // A new file needs its folder.
  auto dir = openBeneath(out.root.get(), paths::dirName(rel), O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  out.dir = std::move(*dir);
  out.name = paths::baseName(rel);
  return out;
}

// Reads fd to its end in pieces, so that a large file is never held whole; `take` returns an
// error to stop, or false to stop early without one.
Status readPieces(int fd, std::string_view shown, const std::function<Result<bool>(std::string_view)>& take) {
  char buf[kChunk];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("read", shown, errno));
    }
    if (n == 0) return ok();
    auto more = take(std::string_view(buf, static_cast<size_t>(n)));
    if (!more) return fail(more.error());
    if (!*more) return ok();
  }
}

// Whether the current content equals text, and whether it is plain text (valid UTF-8 without a
// NUL byte).
struct Comparison {
  bool same = true;
  bool plain = true;
};

Result<Comparison> compareWith(int fd, std::string_view text, std::string_view shown) {
  Comparison c;
  utf8::StreamValidator utf8;
  size_t offset = 0;
  auto read = readPieces(fd, shown, [&](std::string_view piece) -> Result<bool> {
    if (piece.find('\0') != std::string_view::npos) {
      c.plain = false;
      return false;
    }
    utf8.feed(piece);
    c.same = c.same && offset + piece.size() <= text.size() && text.substr(offset, piece.size()) == piece;
    offset += piece.size();
    return true;
  });
  if (!read) return fail(read.error());
  c.plain = c.plain && utf8.finish();
  c.same = c.same && offset == text.size();
  return c;
}

// Copies everything readable from src (from its start) to dst.
Status copyFrom(int src, int dst, std::string_view shown) {
  if (::lseek(src, 0, SEEK_SET) < 0) return fail(files::errnoText("seek", shown, errno));
  return readPieces(src, shown, [&](std::string_view piece) -> Result<bool> {
    if (auto w = files::writeAll(dst, piece, shown); !w) return fail(w.error());
    return true;
  });
}

// The copy lies beside the path as given, under its own name: "<rel>.mavol-bak".
struct BackupName {
  std::string dir, name;
};
BackupName backupOf(const Files::ServerPath& p) {
  return {paths::dirName(p.rel), paths::baseName(p.rel) + std::string(kBackupSuffix)};
}

// Writes the current content to the copy. A copy that cannot be written is removed, so that a
// revert never brings back a version older than the one just replaced.
Status keepPrevious(const Place& place, const Files::ServerPath& p) {
  const auto bak = backupOf(p);
  auto dir = openBeneath(place.root.get(), bak.dir, O_RDONLY | O_DIRECTORY);
  if (!dir) return fail(dir.error());
  auto st = files::writeAtomicAt(
      dir->get(), bak.name, [&](int fd) { return copyFrom(place.current.get(), fd, p.rel); }, 0644);
  if (!st) ::unlinkat(dir->get(), bak.name.c_str(), 0);
  return st;
}

}  // namespace

Result<std::vector<ConfigIssue>> ConfigFiles::ValidateConfigFile(int64_t id, const std::string& relPath,
                                                         const std::string& text) {
  auto p = files_.serverPath(id, relPath);
  if (!p) return fail(p.error());
  return configcheck::validateConfig(relPath, text);
}

ConfigSave ConfigFiles::SaveConfigFile(int64_t id, const std::string& relPath, const std::string& text,
                               bool force) {
  ConfigSave out;
  auto claimed = files_.claimPath(id, relPath);
  if (!claimed) {
    out.error = fail(claimed.error());
    return out;
  }
  const auto* p = &claimed->path;
  out.issues = configcheck::validateConfig(relPath, text);
  if (!force) {
    for (const auto& i : out.issues) {
      if (!i.Fatal) continue;
      out.error = fail(fmt::format("not saved: line {}: {}", i.Line, i.Message));
      return out;
    }
  }
  auto place = locate(*p);
  if (!place) {
    out.error = fail(place.error());
    return out;
  }
  if (place->current.get() >= 0) {
    auto cmp = compareWith(place->current.get(), text, relPath);
    if (!cmp) {
      out.error = fail(cmp.error());
      return out;
    }
    // The editor's text came through the page as UTF-8; saving it would corrupt such a file.
    if (!cmp->plain) {
      out.error = fail("not saved: this file is not plain UTF-8 text");
      return out;
    }
    if (!cmp->same) {
      if (auto kept = keepPrevious(*place, *p); !kept)
        out.issues.push_back({0, "previous version not kept: " + kept.error().message, false});
    }
  }
  out.error = files::writeAtomicAt(place->dir.get(), place->name, text, 0644);
  return out;
}

Status ConfigFiles::RevertConfigFile(int64_t id, const std::string& relPath) {
  auto claimed = files_.claimPath(id, relPath);
  if (!claimed) return fail(claimed.error());
  const auto* p = &claimed->path;
  auto place = locate(*p);
  if (!place) return fail(place.error());
  const auto bak = backupOf(*p);
  auto copy = openBeneath(place->root.get(), paths::join(bak.dir, bak.name), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (!copy || ::fstat(copy->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("no previous version saved");
  return files::writeAtomicAt(
      place->dir.get(), place->name, [&](int fd) { return copyFrom(copy->get(), fd, bak.name); }, 0644);
}

void ConfigFiles::registerOps(Registry& reg) {
  reg.add("ValidateConfigFile",
          [this](int64_t id, const std::string& path, const std::string& text) -> Result<Json> {
            auto issues = ValidateConfigFile(id, path, text);
            if (!issues) return fail(issues.error());
            return configcheck::toJson(*issues);
          });
  // The page sees only the error of a refused save; it checks again to list the issues.
  reg.add("SaveConfigFile",
          [this](int64_t id, const std::string& path, const std::string& text, bool force) -> Result<Json> {
            auto saved = SaveConfigFile(id, path, text, force);
            if (!saved.error) return fail(saved.error.error());
            return configcheck::toJson(saved.issues);
          });
  reg.add("RevertConfigFile",
          [this](int64_t id, const std::string& path) { return RevertConfigFile(id, path); });
}

}  // namespace mavol::app
