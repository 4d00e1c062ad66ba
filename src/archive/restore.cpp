#include "archive/restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "archive/unpack.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::archive {

using files::Fd;

namespace {

// The clean relative form of an entry name; "" for the folder itself.
Result<std::string> entryRel(std::string_view name) {
  if (paths::isAbsolute(name)) return fail(unsafePath(name));
  std::string rel;
  for (const auto& part : split(name, "/")) {
    if (part == "..") return fail(unsafePath(name));
    if (part.empty() || part == ".") continue;
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

// Stages every entry of the archive; the links it makes are listed in links, to be checked once
// all of them are there.
Status stageArchive(::archive* a, Staging& staging, std::vector<std::string>& links) {
  Folders folders(staging.newFd());
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return ok();
    if (r != ARCHIVE_OK) return fail(readerError(a));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto rel = entryRel(name);
    if (!rel) return fail(rel.error());
    if (rel->empty() || std::ranges::any_of(split(*rel, "/"), [](const std::string& part) {
          return isStagingName(part);
        }))
      continue;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (auto f = folders.get(*rel); !f) return fail(f.error());
      continue;
    }
    if (type != AE_IFREG && type != AE_IFLNK) continue;  // nothing else has content to restore
    auto parent = folders.get(paths::dirName(*rel));
    if (!parent) return fail(parent.error());
    const std::string base = paths::baseName(*rel);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      const std::string target = t ? t : "";
      if (!isDownwardLink(target)) return fail(unsafeLink(name));
      (void)::unlinkat(*parent, base.c_str(), 0);
      if (::symlinkat(target.c_str(), *parent, base.c_str()) != 0)
        return fail(files::errnoText("symlink", *rel, errno));
      links.push_back(*rel);
      continue;
    }
    Fd out(::openat(*parent, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    0666));
    if (!out) return fail(files::errnoText("open", *rel, errno));
    if (auto st = writeEntryData(a, entry, out.get(), *rel); !st) return st;
    if (::close(out.release()) != 0) return fail(files::errnoText("close", *rel, errno));
  }
}

struct Target {
  std::string path;  // absolute
  Fd fd;
};

Result<Target> openTarget(const std::string& folder) {
  auto abs = paths::absolute(folder);
  if (!abs) return fail(abs.error());
  if (auto m = files::makeDirs(*abs, 0755); !m) return fail(m.error());
  auto fd = files::openFolder(*abs);
  if (!fd) return fail(fd.error());
  return Target{*abs, std::move(*fd)};
}

}  // namespace

Result<Applied> unzipInto(const std::string& archivePath, const std::string& folder, MoveGate& gate) {
  auto a = openReader(archivePath, Format::Zip);
  if (!a) return fail(a.error());
  auto target = openTarget(folder);
  if (!target) return fail(target.error());
  if (auto st = checkRoom(archivePath, Format::Zip, target->path); !st) return fail(st.error());
  auto staging = Staging::make(target->fd.get(), target->path, Work::Restore, gate);
  if (!staging) return fail(staging.error());
  std::vector<std::string> links;
  if (auto st = stageArchive(a->get(), **staging, links); !st) return fail(st.error());
  auto applied = (*staging)->apply(links);
  if (!applied) return fail(applied.error());
  return Applied{std::move(*staging), std::move(*applied)};
}

Result<Applied> restoreTree(const std::string& source, const std::string& folder, MoveGate& gate) {
  if (auto src = files::openFolder(source); !src) return fail(src.error());
  auto target = openTarget(folder);
  if (!target) return fail(target.error());
  auto staging = Staging::make(target->fd.get(), target->path, Work::Rollback, gate);
  if (!staging) return fail(staging.error());
  const std::string stagedNew = paths::join(target->path, (*staging)->name(), "new");
  // A copy makes no links: a link in the source is taken as the file it leads to, or left out.
  if (auto copied = copyTree(source, stagedNew, {}, Vanished::Fail); !copied) return fail(copied.error());
  auto applied = (*staging)->apply();
  if (!applied) return fail(applied.error());
  return Applied{std::move(*staging), std::move(*applied)};
}

}  // namespace mavol::archive
