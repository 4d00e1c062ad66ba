#include "archive/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/setaside.hpp"
#include "common/text.hpp"
#include "archive/unpack.hpp"
#include "archive/zip.hpp"

namespace mavol::archive {

using files::Fd;

bool isStagingName(std::string_view name) {
  return ((name.starts_with(kStagingPrefix) || name.starts_with(kEarlierStagingPrefix)) &&
          name.find('/') == std::string_view::npos) ||
         files::setAsideRecord(name).has_value();
}

namespace {

std::string childRel(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '/';
  out += name;
  return out;
}

Status walkFolder(int dirFd, const std::string& prefix, std::string_view shownRoot,
                  const Visitor& visit, bool skipUnreadable, Vanished vanished) {
  const std::string shown = prefix.empty() ? std::string(shownRoot) : prefix;
  int listFd = ::dup(dirFd);
  if (listFd < 0) return fail(files::errnoText("readdir", shown, errno));
  auto names = files::folderNames(listFd, shown);
  if (!names) return skipUnreadable ? ok() : fail(names.error());
  for (const auto& name : *names) {
    const std::string rel = childRel(prefix, name);
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing, or unreadable, and to be left out.
      if (skipUnreadable || (errno == ENOENT && vanished == Vanished::Skip)) continue;
      return fail(files::errnoText("lstat", rel, errno));
    }
    auto descend = visit(WalkEntry{rel, dirFd, name, st});
    if (!descend) return fail(descend.error());
    if (!S_ISDIR(st.st_mode) || !*descend) continue;
    Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (skipUnreadable) continue;
      return fail(files::errnoText("open", rel, errno));
    }
    if (auto st2 = walkFolder(sub.get(), rel, shownRoot, visit, skipUnreadable, vanished); !st2)
      return st2;
  }
  return ok();
}

}  // namespace

Status walk(int rootFd, std::string_view shownRoot, const Visitor& visit, bool skipUnreadable,
            Vanished vanished) {
  return walkFolder(rootFd, "", shownRoot, visit, skipUnreadable, vanished);
}

Result<std::string> realFolder(const std::string& path, std::string_view shown) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(files::errnoText("realpath", shown.empty() ? path : shown, errno));
  return std::string(buf);
}

Result<Fd> reopenFolder(int fd, std::string_view shown) {
  Fd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(files::errnoText("open", shown, errno));
  return own;
}

Result<Opened> openSource(const std::string& realRoot, const std::string& rootPath,
                          const WalkEntry& e) {
  Opened out;
  if (S_ISREG(e.st.st_mode)) {
    out.fd = Fd(::openat(e.parentFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.fd) return fail(files::errnoText("open", e.rel, errno));
    return out;
  }
  if (!S_ISLNK(e.st.st_mode)) return out;
  // The link's target with every link on its way resolved: inside the folder or not at all.
  char buf[PATH_MAX];
  const std::string linkPath = paths::join(rootPath, e.rel);
  if (!::realpath(linkPath.c_str(), buf)) {
    // A dangling link that would lead out is left out as well; one inside fails as its open would.
    const int err = errno;
    auto inside = paths::resolveInside(rootPath, e.rel);
    if (!inside && err == ENOENT) {
      out.leadsOut = true;
      return out;
    }
    return fail(files::errnoText("open", e.rel, err));
  }
  const std::string target = buf;
  if (target != realRoot && !paths::isStrictlyInside(realRoot, target)) {
    out.leadsOut = true;
    return out;
  }
  // Not followed again: the resolved path has no links left on it.
  Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(files::errnoText("open", e.rel, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(files::errnoText("stat", e.rel, errno));
  if (S_ISDIR(st.st_mode)) return fail(files::errnoText("read", e.rel, EISDIR));
  if (!S_ISREG(st.st_mode)) return out;
  // Back to blocking reads for the content.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  out.fd = std::move(fd);
  return out;
}

namespace {
// Pieces handed over and not yet started, each holding a descriptor: few, since the program's
// other work needs its descriptors too.
constexpr size_t kBacklog = 64;

void startWriteBack(int fd, off_t from, off_t len) {
  // A file system that cannot (EINVAL, ESPIPE), or a failed start, changes nothing.
  (void)::sync_file_range(fd, from, len, SYNC_FILE_RANGE_WRITE);
}
}  // namespace

BackgroundFlush::BackgroundFlush(unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i)
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
}

BackgroundFlush::~BackgroundFlush() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
  for (const Piece& p : backlog_) ::close(p.fd);
}

void BackgroundFlush::written(int fd, off_t from, off_t len) {
  {
    std::lock_guard lock(mu_);
    if (backlog_.size() < kBacklog) {
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own >= 0) {
        backlog_.push_back({own, from, len});
        due_.notify_one();
        return;
      }
    }
  }
  // The flushers are behind: the writer starts it itself, so no piece waits for the final flush.
  startWriteBack(fd, from, len);
}

void BackgroundFlush::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (due_.wait(lock, stop, [&] { return !backlog_.empty(); })) {
    const Piece p = backlog_.front();
    backlog_.pop_front();
    lock.unlock();
    startWriteBack(p.fd, p.from, p.len);
    ::close(p.fd);
    lock.lock();
  }
}

void FileWriteBack::wrote(off_t end) {
  end_ = std::max(end_, end);
  if (flush_ && end_ - handed_ >= BackgroundFlush::kPiece) {
    flush_->written(fd_, handed_, end_ - handed_);
    handed_ = end_;
  }
}

void FileWriteBack::whole() {
  if (flush_ && end_ > handed_) flush_->written(fd_, handed_, 0);
  handed_ = end_;
}

Status copyContent(int in, int out, std::string_view shown, BackgroundFlush* flush) {
  bool ranged = true;
  char buf[1 << 16];
  off_t at = flush ? ::lseek(out, 0, SEEK_CUR) : 0;
  FileWriteBack back(flush, out);
  back.wrote(std::max<off_t>(at, 0));
  while (true) {
    if (ranged) {
      // In pieces, so that a large file's write-back begins while it is copied.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(BackgroundFlush::kPiece), 0);
      if (n > 0) {
        back.wrote(at += n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Not between these file systems or file kinds: fall back to reading and writing.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF) {
        ranged = false;
        continue;
      }
      return fail(files::errnoText("copy", shown, errno));
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::errnoText("read", shown, errno));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(files::errnoText("write", shown, errno));
      }
      done += w;
    }
    back.wrote(at += n);
  }
  back.whole();
  return ok();
}

Result<Fd> makeFolderAt(int dirFd, const std::string& name, const std::string& shown) {
  if (::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST)
    return fail(files::errnoText("mkdir", shown, errno));
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(files::errnoText("mkdir", shown, errno == ELOOP ? ENOTDIR : errno));
  return fd;
}

Result<int> Folders::get(const std::string& rel) {
  if (rel.empty() || rel == ".") return rootFd_;
  if (cached_ && cachedRel_ == rel) return cached_.get();
  Fd cur(::dup(rootFd_));
  std::string prefix;
  for (const auto& part : split(rel, "/")) {
    prefix = prefix.empty() ? part : prefix + "/" + part;
    auto next = makeFolderAt(cur.get(), part, prefix);
    if (!next) return fail(next.error());
    cur = std::move(*next);
  }
  cached_ = std::move(cur);
  cachedRel_ = rel;
  return cached_.get();
}

namespace {

// A file of a copy, its source open, for a worker to create in its target folder and fill.
struct CopyJob {
  size_t index = 0;  // in walk order
  std::string rel, name;
  std::shared_ptr<Fd> parent;  // the target folder
  Fd in;
};

Status copyFile(const CopyJob& job, BackgroundFlush& flush) {
  Fd out(::openat(job.parent->get(), job.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0666));
  if (!out) return fail(files::errnoText("open", job.rel, errno));
  auto copied = copyContent(job.in.get(), out.get(), job.rel, &flush);
  const int closed = ::close(out.release());
  if (!copied) return fail(copied.error());
  if (closed != 0) return fail(files::errnoText("close", job.rel, errno));
  return ok();
}

// The files of a copy, handed from the walk to a few workers through a short queue: the walk
// makes the folders and opens the sources in its own order, the workers create and fill the
// targets, so the copy's writing (and its write-back) grows with the processors. An error stops
// everything after it in walk order; what comes before it is finished, so the error reported is
// the first in walk order, as when one thread copies.
class Copiers {
 public:
  Copiers(unsigned threads, BackgroundFlush& flush, std::stop_token stop)
      : flush_(flush), stop_(std::move(stop)) {
    cap_ = 8 * size_t{threads};
    for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([this] { run(); });
  }
  ~Copiers() { finish(); }

  // Copies job now when there are no workers; otherwise queues it, waiting while the queue is
  // full. False once an error stops the copy.
  bool add(CopyJob job) {
    if (pool_.empty()) {
      if (stop_.stop_requested()) return failAt(job.index, Error(std::string(kStopped))), false;
      if (auto st = copyFile(job, flush_); !st) return failAt(job.index, st.error()), false;
      return true;
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < cap_ || failedAt_ != kNone; });
    if (failedAt_ != kNone) return false;
    queue_.push_back(std::move(job));
    due_.notify_one();
    return true;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return failedAt_ != kNone;
  }
  // Waits for every queued file; the first error in walk order, beside the walk's own at index
  // walkAt.
  Status finish(size_t walkAt = kNone, Status walked = ok()) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      due_.notify_all();
    }
    pool_.clear();
    std::lock_guard lock(mu_);
    if (failure_ && failedAt_ <= walkAt) return fail(*failure_);
    return walked;
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

 private:
  void failAt(size_t index, Error e) {
    std::lock_guard lock(mu_);
    if (failure_ && failedAt_ <= index) return;
    failedAt_ = index;
    failure_ = std::move(e);
    room_.notify_all();
  }
  void run() {
    while (true) {
      CopyJob job;
      {
        std::unique_lock lock(mu_);
        due_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
        if (job.index > failedAt_) continue;
      }
      if (stop_.stop_requested()) {
        failAt(job.index, Error(std::string(kStopped)));
        continue;
      }
      if (auto st = copyFile(job, flush_); !st) failAt(job.index, st.error());
    }
  }

  BackgroundFlush& flush_;
  std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable due_, room_;
  std::deque<CopyJob> queue_;    // guarded by mu_
  size_t cap_ = 0;
  size_t failedAt_ = kNone;      // guarded by mu_
  std::optional<Error> failure_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  std::vector<std::jthread> pool_;  // last: its threads run on the members above
};

}  // namespace

namespace {

// The copy from the folder open at sourceFd: its links resolved by its magic link, texts naming
// it `shown`.
Result<std::vector<std::string>> copyFrom(int sourceFd, const std::string& shown, int targetFd, std::stop_token stop,
                                          Vanished vanished, unsigned threads) {
  auto src = reopenFolder(sourceFd, shown);
  if (!src) return fail(src.error());
  const std::string source = files::heldPath(src->get());
  auto realRoot = realFolder(source, shown);
  if (!realRoot) return fail(realRoot.error());
  if (threads == 0) threads = usableCores();
  threads = std::min(threads, 16u);

  // Target folders by the relative path of the source folder they mirror.
  std::vector<std::pair<std::string, std::shared_ptr<Fd>>> open;  // the current chain of folders, root first
  open.emplace_back("", std::make_shared<Fd>(::fcntl(targetFd, F_DUPFD_CLOEXEC, 0)));
  if (open.back().second->get() < 0) return fail(files::errnoText("dup", shown, errno));
  auto targetParent = [&](const std::string& rel) -> const std::shared_ptr<Fd>& {
    const std::string parent = rel.find('/') == std::string::npos ? "" : paths::dirName(rel);
    while (open.size() > 1 && open.back().first != parent) open.pop_back();
    return open.back().second;
  };

  std::vector<std::string> skipped;
  BackgroundFlush flush(threads);
  Copiers copiers(threads > 1 ? threads : 0, flush, stop);
  size_t index = 0;
  auto st = walk(src->get(), shown, [&](const WalkEntry& e) -> Result<bool> {
    if (isStagingName(e.name)) return false;
    ++index;
    if (copiers.stopped()) return fail(std::string(kNotFinished));
    if (stop.stop_requested()) return fail(std::string(kStopped));
    const auto& parent = targetParent(e.rel);
    if (S_ISDIR(e.st.st_mode)) {
      auto fd = makeFolderAt(parent->get(), e.name, e.rel);
      if (!fd) return fail(fd.error());
      open.emplace_back(e.rel, std::make_shared<Fd>(std::move(*fd)));
      return true;
    }
    auto in = openSource(*realRoot, source, e);
    if (!in) return fail(in.error());
    if (in->leadsOut) skipped.push_back(e.rel);
    if (!in->fd) return false;
    if (!copiers.add(CopyJob{index, e.rel, e.name, parent, std::move(in->fd)}))
      return fail(std::string(kNotFinished));
    return false;
  }, false, vanished);
  if (auto done = copiers.finish(st ? Copiers::kNone : index, st); !done) return fail(done.error());
  return skipped;
}

}  // namespace

Result<std::vector<std::string>> copyTree(const std::string& source, const std::string& target,
                                          std::stop_token stop, Vanished vanished, unsigned threads) {
  auto src = files::openFolder(source);
  if (!src) return fail(src.error());
  return copyTree(src->get(), source, target, std::move(stop), vanished, threads);
}

Result<std::vector<std::string>> copyTree(int sourceFd, const std::string& shownSource, const std::string& target,
                                          std::stop_token stop, Vanished vanished, unsigned threads) {
  if (auto m = files::makeDirs(target, 0755); !m) return fail(m.error());
  auto dst = files::openFolder(target);
  if (!dst) return fail(dst.error());
  return copyFrom(sourceFd, shownSource, dst->get(), std::move(stop), vanished, threads);
}

Result<std::vector<std::string>> copyTreeInto(const std::string& source, int targetFd, std::stop_token stop,
                                              Vanished vanished, unsigned threads) {
  auto src = files::openFolder(source);
  if (!src) return fail(src.error());
  return copyFrom(src->get(), source, targetFd, std::move(stop), vanished, threads);
}

int64_t dirSize(const std::string& folder) {
  auto root = files::openFolder(folder);
  if (!root) return 0;
  int64_t total = 0;
  (void)walk(
      root->get(), folder,
      [&](const WalkEntry& e) -> Result<bool> {
        if (!S_ISDIR(e.st.st_mode)) total += static_cast<int64_t>(e.st.st_size);
        return true;
      },
      true);
  return total;
}

std::string listSkipped(const std::vector<std::string>& rels) {
  std::string out;
  for (size_t i = 0; i < rels.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += rels[i];
  }
  if (rels.size() > 5) out += ", …";
  return out;
}

}  // namespace mavol::archive
