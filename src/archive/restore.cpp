#include "archive/restore.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/entry_data.hpp"
#include "archive/staging.hpp"
#include "archive/tree.hpp"
#include "archive/unpack.hpp"
#include "archive/zip.hpp"
#include "common/dirs.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/utf8_decode.hpp"

namespace mavol::archive {

using files::Fd;

namespace {

std::atomic<StepHook> stepHook{nullptr};
void reached(Step step) {
  if (auto hook = stepHook.load()) hook(step);
}

// A locale whose character set is UTF-8, whatever the program's own is: in the "C" locale towlower
// changes ASCII only, and libarchive refuses every entry name beyond ASCII. nullptr where the C
// library has none.
locale_t unicodeLocale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t(nullptr))) return l;
    return locale_t(nullptr);
  }();
  return loc;
}

// While it lives, the calling thread's character set is UTF-8. libarchive hands an archive's names
// over in the character set of the thread that reads its first header (converting those the
// archive marks as UTF-8), and a zip names its entries in UTF-8 (zip.hpp): so they come as the
// archive holds them, whatever locale the program runs in.
class Utf8Thread {
 public:
  Utf8Thread() : was_(unicodeLocale() ? ::uselocale(unicodeLocale()) : locale_t(nullptr)) {}
  ~Utf8Thread() {
    if (was_) ::uselocale(was_);
  }
  Utf8Thread(const Utf8Thread&) = delete;
  Utf8Thread& operator=(const Utf8Thread&) = delete;

 private:
  locale_t was_;
};

// The form in which two names meet on a folder that ignores case: an ext4 or tmpfs folder with
// casefold, an exFAT or a Windows share, takes "Ä" and "ä" (or "K" and the Kelvin sign) for
// one name. Every name is folded, whether the folder ignores case or not: folding where the file
// system does not only keeps such an archive's entries on one worker, folding less than it does
// would let two workers write one file. Each code point becomes the lower case of its upper case
// (so "ς" and "σ", "ſ" and "s" meet), "ß" and the Latin ligatures become the letters they fold
// to; invalid UTF-8 stays as it is. Left out: the other folds to several code points and
// canonical equivalence (an "é" written as "e" and a combining accent), which ext4 also folds.
// Without a Unicode locale, nullopt for a name beyond ASCII.
std::optional<std::string> foldedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const locale_t loc = unicodeLocale();
  for (size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
      ++i;
      continue;
    }
    if (!loc) return std::nullopt;
    const auto step = utf8::detail::decodeAt(name, i);
    if (!step.ok) {
      out.append(name.substr(i, step.len));
      i += step.len;
      continue;
    }
    i += step.len;
    const char32_t r = static_cast<char32_t>(::towlower_l(::towupper_l(static_cast<wint_t>(step.rune), loc), loc));
    static constexpr std::pair<char32_t, std::string_view> kSeveral[] = {
        {U'\u00DF', "ss"}, {U'\uFB00', "ff"}, {U'\uFB01', "fi"}, {U'\uFB02', "fl"},
        {U'\uFB03', "ffi"}, {U'\uFB04', "ffl"}, {U'\uFB05', "st"}, {U'\uFB06', "st"}};
    const auto* several = std::ranges::find(kSeveral, r, &std::pair<char32_t, std::string_view>::first);
    if (several != std::end(kSeveral)) out += several->second;
    else utf8::detail::append(out, r);
  }
  return out;
}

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

// One entry of the archive as the first reading of its headers found it.
struct Planned {
  std::string name;    // as the archive spells it
  std::string rel;     // its clean relative form
  int type = 0;        // AE_IFREG, AE_IFLNK or AE_IFDIR; 0 for an entry left out
  std::string target;  // of a link
  uint64_t size = 0;   // declared
  std::optional<ZipEntryAt> at;  // where a file's data can be read straight (entry_data.hpp)
};

// What the headers say: the entries in archive order up to the first one refused (`refused`
// holds its error and its index is `entries.size() - 1`), and the bytes all of them declare.
struct Plan {
  std::vector<Planned> entries;
  std::optional<Error> refused;
  uint64_t declared = 0;
  size_t withData = 0;     // entries that make a file or a link
  bool sameName = false;   // two entries meet at one path, so their order matters
};

Result<Plan> readPlan(::archive* a) {
  Plan plan;
  // Non-folder names, and every folder an entry names or passes through, folded (foldedName).
  std::unordered_map<std::string, int> leaves;
  std::unordered_set<std::string> folders;
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(readerError(a));
    const uint64_t size = declaredSize(entry);
    plan.declared = addDeclared(plan.declared, size);
    if (plan.refused) continue;  // only the sizes still count
    Planned& p = plan.entries.emplace_back();
    p.size = size;
    if (r != ARCHIVE_OK) {
      plan.refused = readerError(a);
      continue;
    }
    const char* raw = archive_entry_pathname(entry);
    p.name = raw ? raw : "";
    auto rel = entryRel(p.name);
    if (!rel) {
      plan.refused = rel.error();
      continue;
    }
    p.rel = std::move(*rel);
    if (p.rel.empty() || std::ranges::any_of(split(p.rel, "/"), [](const std::string& part) {
          return isStagingName(part);
        }))
      continue;
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) continue;  // no content to restore
    p.type = static_cast<int>(type);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(entry);
      p.target = t ? t : "";
      if (!isDownwardLink(p.target)) {
        plan.refused = unsafeLink(p.name);
        continue;
      }
    }
    auto folded = foldedName(p.rel);
    if (!folded) {
      plan.sameName = true;  // cannot tell which names meet: one worker, in order
      folded = p.rel;
    }
    std::string key = std::move(*folded);
    if (type == AE_IFDIR) {
      folders.insert(key);
    } else {
      ++plan.withData;
      if (++leaves[key] > 1) plan.sameName = true;
    }
    for (size_t at = key.find('/'); at != std::string::npos; at = key.find('/', at + 1))
      folders.insert(key.substr(0, at));
  }
  if (!plan.sameName)
    plan.sameName = std::ranges::any_of(folders, [&](const std::string& f) { return leaves.contains(f); });
  return plan;
}

// A worker's libarchive reader standing at an entry, for the data entry_data.hpp leaves to it.
using EntryReader = std::function<Result<std::pair<::archive*, archive_entry*>>()>;

// Writes the planned entry into the staging folder; its data is read straight from the archive
// where it can be, else from libarchive's reader.
Status stageEntry(const Planned& p, Folders& folders, const std::function<bool()>& stopped,
                  BackgroundFlush& flush, ZipDataReader& data, const EntryReader& reader) {
  if (p.type == AE_IFDIR) {
    if (auto f = folders.get(p.rel); !f) return fail(f.error());
    return ok();
  }
  auto parent = folders.get(paths::dirName(p.rel));
  if (!parent) return fail(parent.error());
  const std::string base = paths::baseName(p.rel);
  if (p.type == AE_IFLNK) {
    (void)::unlinkat(*parent, base.c_str(), 0);
    if (::symlinkat(p.target.c_str(), *parent, base.c_str()) != 0)
      return fail(files::errnoText("symlink", p.rel, errno));
    return ok();
  }
  Fd out(::openat(*parent, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return fail(files::errnoText("open", p.rel, errno));
  std::optional<Status> st;
  if (p.at) st = data.write(*p.at, p.name, out.get(), p.rel, stopped, &flush);
  if (!st) {
    auto at = reader();
    if (!at) return fail(at.error());
    st = writeEntryData(at->first, at->second, out.get(), p.rel, stopped, &flush);
  }
  if (!*st) return *st;
  if (::close(out.release()) != 0) return fail(files::errnoText("close", p.rel, errno));
  return ok();
}

// Runs of consecutive entries, each up to kRunBytes declared or kRunEntries entries: a worker
// takes a run at a time, so the workers mostly write in folders apart, rather than all creating
// files in one folder, whose changes the file system makes one at a time. A large entry is a run
// of its own, so large files are still inflated side by side.
constexpr uint64_t kRunBytes = uint64_t{4} << 20;
constexpr size_t kRunEntries = 64;
std::vector<size_t> runStarts(const std::vector<Planned>& entries) {
  std::vector<size_t> starts;
  uint64_t bytes = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (starts.empty() || bytes + entries[i].size > kRunBytes || i - starts.back() >= kRunEntries) {
      starts.push_back(i);
      bytes = 0;
    }
    bytes += entries[i].size;
  }
  starts.push_back(entries.size());
  return starts;
}

// The entries are handed out in runs to a few workers, each reading the archive through a
// reader of its own (a zip is read by its central directory, so passing over an entry reads only
// its header) and writing what it inflates straight into the staging folder: memory grows with
// the workers, not with the archive. An entry that fails stops every entry after it; those
// before it are finished, so the error returned is the first in archive order, as when one
// thread reads the archive through. When two entries meet at one path, their order decides what
// is left there, and one worker takes them in order.
Status stageArchive(const std::string& archivePath, const Plan& plan, Staging& staging, unsigned threads) {
  const size_t count = plan.entries.size();
  std::mutex mu;
  size_t failedAt = plan.refused ? count - 1 : count;  // guarded by mu
  std::optional<Error> failure = plan.refused;
  std::atomic<size_t> stopAt{failedAt};
  const std::vector<size_t> runs = runStarts(plan.entries);
  // The runs of one large entry go first: each is inflated by one worker from its start to its
  // end, so one left for last would keep a single worker busy while the others wait.
  std::vector<size_t> order(runs.size() - 1);
  std::iota(order.begin(), order.end(), size_t{0});
  std::ranges::stable_partition(order, [&](size_t run) {
    return runs[run + 1] - runs[run] == 1 && plan.entries[runs[run]].size > kRunBytes;
  });
  std::atomic<size_t> next{0};  // the next run to take, in order
  auto failAt = [&](size_t index, Error e) {
    std::lock_guard lock(mu);
    if (index >= failedAt) return;
    failedAt = index;
    failure = std::move(e);
    stopAt.store(index);
  };

  // A worker spends much of a small file's time waiting on the file system (creating it,
  // allocating its pages), so there are two a processor to keep every processor busy.
  if (threads == 0) threads = 2 * usableCores();
  threads = static_cast<unsigned>(std::min<size_t>({threads, plan.withData, 16}));
  if (plan.sameName) threads = 1;
  // The stage is flushed before it moves in (staging.hpp); with each file's write-back started
  // as it is written, by a flusher a worker, that flush finds little left, rather than all of it
  // once the last entry is done.
  BackgroundFlush flush(std::max(threads, 1u));
  auto work = [&] {
    Utf8Thread utf8;
    Reader a(nullptr, archive_read_free);
    ZipDataReader data(archivePath);
    Folders folders(staging.newFd());
    size_t at = 0;  // entries the reader has passed
    archive_entry* entry = nullptr;
    for (size_t taken = next.fetch_add(1); taken < order.size(); taken = next.fetch_add(1)) {
      const size_t run = order[taken];
      for (size_t index = runs[run]; index < runs[run + 1]; ++index) {
        if (index >= stopAt.load()) return;
        const Planned& p = plan.entries[index];
        if (p.type == 0) continue;
        // Only an entry whose data libarchive reads moves the reader, which passes over the
        // headers up to it.
        auto reader = [&]() -> Result<std::pair<::archive*, archive_entry*>> {
          if (!a) {
            auto opened = openReader(archivePath, Format::Zip);
            if (!opened) return fail(opened.error());
            a = std::move(*opened);
          }
          for (; at <= index; ++at) {
            if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) return fail(readerError(a.get()));
          }
          const char* raw = archive_entry_pathname(entry);
          if (p.name != (raw ? raw : "") || static_cast<int>(archive_entry_filetype(entry)) != p.type)
            return fail("read archive: the archive changed while it was read");
          return std::pair{a.get(), entry};
        };
        auto st = stageEntry(p, folders, [&] { return stopAt.load() < index; }, flush, data, reader);
        if (!st) return failAt(index, st.error());
      }
    }
  };

  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
  }
  if (failure) return fail(*failure);
  return ok();
}

Result<Fd> openTarget(const std::string& folder) {
  if (auto m = files::makeDirs(folder, 0755); !m) return fail(m.error());
  return files::openFolder(folder);
}

// Asked last before the move: what is staged goes nowhere else than into the folder checked.
Status stillAt(const Into& folder) { return folder.stillAt ? folder.stillAt() : ok(); }

}  // namespace

void setStepHook(StepHook hook) { stepHook = hook; }

Result<Applied> unzipInto(const std::string& archivePath, const Into& folder, MoveGate& gate, unsigned threads) {
  auto a = openReader(archivePath, Format::Zip);
  if (!a) return fail(a.error());
  // Where each entry's data stands, read beside the headers.
  std::unordered_map<std::string, ZipEntryAt> index;
  std::jthread indexing([&] { index = indexZip(archivePath); });
  auto planned = [&] {
    Utf8Thread utf8;  // the names are converted from the first header on
    return readPlan(a->get());
  }();
  indexing.join();
  if (!planned) return fail(planned.error());
  a->reset();
  for (auto& p : planned->entries)
    if (p.type == AE_IFREG)
      if (auto it = index.find(p.name); it != index.end() && it->second.size == p.size) p.at = it->second;
  index.clear();
  if (auto st = checkRoomFor(planned->declared, folder.fd, folder.path); !st) return fail(st.error());
  auto staging = Staging::make(folder.fd, folder.path, Work::Restore, gate);
  if (!staging) return fail(staging.error());
  reached(Step::Planned);
  if (auto st = stageArchive(archivePath, *planned, **staging, threads); !st) return fail(st.error());
  reached(Step::Staged);
  if (auto st = stillAt(folder); !st) return fail(st.error());
  std::vector<std::string> links;
  for (const auto& p : planned->entries)
    if (p.type == AE_IFLNK) links.push_back(p.rel);
  auto applied = (*staging)->apply(links);
  if (!applied) return fail(applied.error());
  return Applied{std::move(*staging), std::move(*applied)};
}

Result<Applied> restoreTree(const std::string& source, const Into& folder, MoveGate& gate) {
  if (auto src = files::openFolder(source); !src) return fail(src.error());
  // Everything is staged before the old files go, so the folder's file system must hold the
  // whole snapshot, as for an archive.
  const int64_t size = dirSize(source);
  if (auto st = checkRoomFor(static_cast<uint64_t>(std::max<int64_t>(size, 0)), folder.fd, folder.path, "the snapshot holds");
      !st)
    return fail(st.error());
  auto staging = Staging::make(folder.fd, folder.path, Work::Rollback, gate);
  if (!staging) return fail(staging.error());
  reached(Step::Planned);
  // A copy makes no links: a link in the source is taken as the file it leads to, or left out.
  if (auto copied = copyTreeInto(source, (*staging)->newFd(), {}, Vanished::Fail); !copied)
    return fail(copied.error());
  reached(Step::Staged);
  if (auto st = stillAt(folder); !st) return fail(st.error());
  auto applied = (*staging)->apply();
  if (!applied) return fail(applied.error());
  return Applied{std::move(*staging), std::move(*applied)};
}

Result<Applied> unzipInto(const std::string& archivePath, const std::string& folder, MoveGate& gate,
                          unsigned threads) {
  auto abs = paths::absolute(folder);
  if (!abs) return fail(abs.error());
  auto fd = openTarget(*abs);
  if (!fd) return fail(fd.error());
  return unzipInto(archivePath, Into{fd->get(), *abs, {}}, gate, threads);
}

Result<Applied> restoreTree(const std::string& source, const std::string& folder, MoveGate& gate) {
  auto abs = paths::absolute(folder);
  if (!abs) return fail(abs.error());
  auto fd = openTarget(*abs);
  if (!fd) return fail(fd.error());
  return restoreTree(source, Into{fd->get(), *abs, {}}, gate);
}

}  // namespace mavol::archive
