#include "common/setaside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace mavol::files {

namespace {

std::atomic<DeleteCutHook> cutHook{nullptr};

bool cutAt(std::string_view step) {
  auto hook = cutHook.load(std::memory_order_acquire);
  return hook && hook(step);
}

Error cutError(std::string_view step) { return Error(fmt::format("delete stopped after {}", step)); }

// A record is a small file; anything larger is not one of ours.
constexpr size_t kRecordMax = 64 << 10;

}  // namespace

void setDeleteCutHook(DeleteCutHook hook) { cutHook.store(hook, std::memory_order_release); }

std::optional<int64_t> setAsideRecord(std::string_view name) {
  if (!name.starts_with(kDeletingPrefix) || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(kDeletingPrefix.size());
  const size_t dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view id = rest.substr(0, dash), tail = rest.substr(dash + 1);
  if (tail.size() != 8 || !std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::nullopt;
  if (id.size() > 18 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  for (char c : id) v = v * 10 + (c - '0');
  return v;
}

std::string setAsideRecordName(const SetAside& what) { return what.kind + what.aside; }

Status SetAsides::record(const SetAside& what) const {
  const bool made = !isDir(recordsDir_);
  if (auto m = makeDirs(recordsDir_, 0700); !m) return m;
  // A records folder made just now is named on the disk before a record in it can count.
  if (made)
    if (auto parent = openFolder(paths::dirName(recordsDir_)))
      if (auto st = syncFolder(parent->get(), paths::dirName(recordsDir_)); !st) return st;
  auto dir = openFolder(recordsDir_);
  if (!dir) return fail(dir.error());
  const Json j{{"kind", what.kind}, {"id", what.id}, {"dir", what.dir}, {"name", what.name}, {"aside", what.aside}};
  return writeAtomicAt(dir->get(), setAsideRecordName(what), dumpJson(j) + "\n", 0600);
}

Status SetAsides::drop(const SetAside& what) const {
  auto dir = openFolder(recordsDir_);
  if (!dir) return dir.error().is(ErrorKind::NotFound) ? ok() : Status(fail(dir.error()));
  const std::string name = setAsideRecordName(what);
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(errnoText("remove", paths::join(recordsDir_, name), errno));
  return syncFolder(dir->get(), recordsDir_);
}

Status SetAsides::remove(int dirFd, SetAside what, const std::function<Status()>& commit) {
  struct stat st;
  if (::fstatat(dirFd, what.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(errnoText("stat", paths::join(what.dir, what.name), errno));
    return commit();
  }
  const std::string shown = paths::join(what.dir, what.name);
  for (int attempt = 0;; ++attempt) {
    what.aside = fmt::format("{}{}-{:08x}", kDeletingPrefix, what.id, arc4random());
    if (::fstatat(dirFd, what.aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) break;
    if (attempt == 16) return fail("no free name to set " + shown + " aside");
  }
  // The record is on the disk before the name it gives can exist.
  if (auto r = record(what); !r) return fail(r.error().wrap("record the delete of " + shown));
  if (cutAt("recorded")) return fail(cutError("recorded"));
  if (auto r = renameToFree(dirFd, what.name, what.aside, shown); !r) {
    (void)drop(what);
    return r;
  }
  if (auto s = syncFolder(dirFd, what.dir); !s) {
    if (renameToFree(dirFd, what.aside, what.name, shown)) (void)drop(what);
    return s;
  }
  if (cutAt("set aside")) return fail(cutError("set aside"));
  if (auto c = commit(); !c) {
    // Back under its name, and that on the disk, before the record that would remove it goes.
    if (renameToFree(dirFd, what.aside, what.name, shown) && syncFolder(dirFd, what.dir)) (void)drop(what);
    return c;
  }
  if (cutAt("committed")) return fail(cutError("committed"));
  // The removal runs beneath the folder, never through a link; what it leaves, the next start
  // removes by the record.
  if (removeTreeAt(dirFd, what.aside, paths::join(what.dir, what.aside))) (void)drop(what);
  return ok();
}

std::vector<SetAside> SetAsides::pending() const {
  std::vector<SetAside> out;
  auto dir = openFolder(recordsDir_);
  if (!dir) return out;
  auto names = folderNames(::dup(dir->get()), recordsDir_);
  if (!names) return out;
  for (const auto& n : *names) {
    if (isTempName(n)) {
      (void)::unlinkat(dir->get(), n.c_str(), 0);  // a record whose write was cut: its delete never began
      continue;
    }
    auto text = readBeneath(dir->get(), n, kRecordMax);
    if (!text || !*text) continue;
    auto j = parseJson(**text);
    if (!j || !j->is_object()) continue;
    SetAside a;
    auto kind = getString(*j, "kind");
    auto id = getInt(*j, "id");
    auto in = getString(*j, "dir");
    auto name = getString(*j, "name");
    auto aside = getString(*j, "aside");
    if (!kind || !id || !in || !name || !aside) continue;
    a.kind = *kind;
    a.id = *id;
    a.dir = *in;
    a.name = *name;
    a.aside = *aside;
    // Only a record that names a set-aside of its own form, under the record's own file name.
    if (setAsideRecord(a.aside) != a.id || setAsideRecordName(a) != n) continue;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace mavol::files
