/*
 * Deletes a file or folder in steps, so that a stop part way leaves a record to go on from.
 * remove() writes the record, renames the entry to a set-aside name, syncs the folder, runs the
 * caller's commit, and only then removes the tree and drops the record. Up to the commit a failure
 * is undone by renaming back. pending() reads the records that remain, and setAsideFolder() tells
 * a folder that is gone from one whose disk is merely away.
 */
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

// True when the hook asks to stop after this step. remove() then returns at once and undoes
// nothing, so the disk stays as a crash at that point would leave it.
bool cutAt(std::string_view step) {
  auto hook = cutHook.load(std::memory_order_acquire);
  return hook && hook(step);
}

Error cutError(std::string_view step) { return Error(fmt::format("delete stopped after {}", step)); }

}  // namespace

void setDeleteCutHook(DeleteCutHook hook) { cutHook.store(hook, std::memory_order_release); }

// Reads the id back out of a set-aside name: the prefix followed by "42-0a1b2c3d" gives 42. A name
// with a slash is refused, so an accepted one is a single entry of its folder.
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
  // Eighteen digits stay below 10^18, so the sum below cannot overflow an int64_t.
  if (id.size() > 18 || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = 0;
  for (char c : id) v = v * 10 + (c - '0');
  return v;
}

std::string setAsideRecordName(const SetAside& what) { return what.kind + what.aside; }

SetAsideFolder setAsideFolder(const SetAside& what, Result<Fd> opened) {
  auto is = [](SetAsideFolder::State state) {
    SetAsideFolder out;
    out.state = state;
    return out;
  };
  // Empty both for a record without an identity and for one whose text does not parse. The two
  // part below: the first is judged by the open alone, the second is never taken as There or Gone.
  const auto stored = what.identity.empty() ? std::nullopt : parseIdentity(what.identity);
  if (opened) {
    if (!what.identity.empty()) {
      const auto now = folderIdentity(opened->get(), what.dir);
      if (!stored || !now || !identifies(*stored, *now)) return is(SetAsideFolder::Away);
    }
    auto there = is(SetAsideFolder::There);
    there.fd = std::move(*opened);
    return there;
  }
  if (!opened.error().is(ErrorKind::NotFound)) return is(SetAsideFolder::Unknown);
  if (what.identity.empty()) return is(SetAsideFolder::Gone);
  auto up = openFolder(paths::dirName(paths::clean(what.dir)));
  if (!stored || !up) return is(SetAsideFolder::Away);
  const auto now = folderIdentity(up->get(), what.dir);
  if (!now) return is(SetAsideFolder::Away);
  // The same file system, asked of the folder above: only the inode differs.
  auto same = *stored;
  // With the parent's inode put in, the rest of the identity decides. If the stored folder had
  // inode 50 and its parent, inode 7, is on the same file system, both sides carry 7 and match:
  // Gone. If the disk is not mounted, the parent belongs to another file system: Away.
  same.ino = now->ino;
  return is(identifies(same, *now) ? SetAsideFolder::Gone : SetAsideFolder::Away);
}

std::string setAsideWaitsText(const SetAside& what) {
  return fmt::format(
      "Mavol keeps {} to be removed at a later start: its folder {} is not there now (a disk not mounted?)",
      quote(paths::join(what.dir, what.aside)), quote(what.dir));
}

Status SetAsides::record(const SetAside& what) const {
  Json j{{"kind", what.kind}, {"id", what.id}, {"dir", what.dir}, {"name", what.name}, {"aside", what.aside}};
  if (!what.identity.empty()) j["identity"] = what.identity;
  return records_.write(setAsideRecordName(what), dumpJson(j) + "\n");
}

Status SetAsides::drop(const SetAside& what) const { return records_.drop(setAsideRecordName(what)); }

Status SetAsides::remove(int dirFd, SetAside what, const std::function<Status()>& commit) {
  struct stat st;
  if (::fstatat(dirFd, what.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(errnoText("stat", paths::join(what.dir, what.name), errno));
    // Nothing to set aside, so the commit runs alone and no record is written.
    return commit();
  }
  const std::string shown = paths::join(what.dir, what.name);
  if (auto identity = folderIdentity(dirFd, what.dir)) what.identity = identityText(*identity);
  for (int attempt = 0;; ++attempt) {
    what.aside = fmt::format("{}{}-{:08x}", kDeletingPrefix, what.id, arc4random());
    // Only ENOENT proves the name free; another error counts as taken. Attempts 0 to 16 try 17
    // names before giving up.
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
  // The new name must be on the disk before the commit, or a crash could bring the old name back
  // after the caller has recorded the delete.
  if (auto s = syncFolder(dirFd, what.dir); !s) {
    // The record goes only if the entry has its own name again; otherwise it stays as the trace of
    // where the entry is.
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
  // Once committed, the delete counts as done: a tree that could not be fully removed still gives
  // ok, and its record stays for pending() to return.
  return ok();
}

std::vector<SetAside> SetAsides::pending() const {
  std::vector<SetAside> out;
  for (const auto& rec : records_.list()) {
    const std::string& n = rec.name;
    auto j = parseJson(rec.text);
    if (!j || !j->is_object()) continue;
    SetAside a;
    auto kind = getString(*j, "kind");
    auto id = getInt(*j, "id");
    auto in = getString(*j, "dir");
    auto name = getString(*j, "name");
    auto aside = getString(*j, "aside");
    // These five must be there; the identity may be missing and then reads as "".
    if (!kind || !id || !in || !name || !aside) continue;
    a.kind = *kind;
    a.id = *id;
    a.dir = *in;
    a.name = *name;
    a.aside = *aside;
    a.identity = getString(*j, "identity").value_or("");
    // Only a record that names a set-aside of its own form, under the record's own file name.
    if (setAsideRecord(a.aside) != a.id || setAsideRecordName(a) != n) continue;
    // A record with id 42 whose set-aside name holds 43 does not get here, nor does one whose name
    // does not parse, since an empty optional never equals an id.
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace mavol::files
