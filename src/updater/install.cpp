/*
 * Fetches a new agent program, puts it in place of the running one and decides when that may
 * happen. Download compares the SHA-256 of the received bytes with the manifest; the later steps
 * don't repeat that check, so it has to succeed before LaunchInstaller is called. LaunchInstaller
 * finds the real file behind the running path, and ReplaceBinary copies the download next to it
 * and renames the copy over it. The decision functions at the end work purely on the times and
 * flags passed in.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "common/endpoints.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/text.hpp"

namespace mavol::updater {

namespace {

std::string toHex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Closes its descriptor on scope exit; -1 means it holds none, which is how code that closes early
// avoids a second close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The folder to sync after the rename: "/opt/mavol" gives "/opt", "/mavol" gives "/", and a bare
// "mavol" gives ".".
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Status Download(const Manifest& m, const std::string& target, const DownloadProgress& progress, std::stop_token stop,
                std::chrono::milliseconds timeout) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail("cannot start SHA-256");

  http::Request req;
  req.url = std::string(trimAscii(m.URL));
  req.saveTo = target;
  req.timeout = timeout;
  req.stop = stop;
  req.caFile = endpoints::caFileFor(req.url);
  // Hashed while it arrives, so the finished file needn't be read again.
  req.chunk = [&](std::string_view piece) { EVP_DigestUpdate(sha.get(), piece.data(), piece.size()); };
  uint64_t done = 0;
  int64_t total = -1;
  bool reported = false;
  MonoTime last{};
  req.progress = [&](uint64_t d, int64_t t) {
    done = d;
    total = t;
    MonoTime now = MonoClock::now();
    // The first call reports at once, later ones only when more than 150 ms have passed. done and
    // total are kept on every call so that verify can report the final figures this limit may have
    // held back.
    if (progress && (!reported || now - last > std::chrono::milliseconds(150))) {
      reported = true;
      last = now;
      progress(d, t);
    }
  };
  // Runs on the complete ".part" file, before it takes the target's name.
  req.verify = [&](const std::string&) -> Status {
    if (progress) progress(done, total);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(sha.get(), digest, &len) != 1) return fail("cannot finish SHA-256");
    // toHex writes lower-case digits, so the manifest's value is trimmed and lowered before
    // comparing.
    if (toHex(digest, len) != toLowerAscii(trimAscii(m.SHA256))) return fail(errHashMismatch());
    return ok();
  };
  auto resp = http::send(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(fmt::format("download failed: HTTP {}", resp->status));
  return ok();
}

Status LaunchInstaller(const std::string& downloaded, const std::string& runningPath, const WarnFunc& warn) {
  if (runningPath.empty()) return fail("can't find the running Mavol agent binary");
  std::string target = runningPath;
  // Renaming onto a symbolic link would replace the link and leave the program behind it
  // unchanged. If the path can't be resolved, it is used as given.
  if (char* real = ::realpath(runningPath.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  return ReplaceBinary(downloaded, target, warn);
}

Status ReplaceBinary(const std::string& source, const std::string& target, const WarnFunc& warn) {
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return fail(files::errnoText("open", source, errno));
  // In the target's own folder because a rename replaces a file in one step only within one file
  // system.
  const std::string next = target + ".new";
  // Whatever stands at the ".new" name is a leftover: a link (or a hard link to another file)
  // there must not be written through, so the name is cleared and the file created new.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("can't write next to {} (run the agent as the user that owns it): {}", target,
                            files::errnoText("remove", next, errno)));
  Fd out;
  out.fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out.fd < 0)
    return fail(fmt::format("can't write next to {} (run the agent as the user that owns it): {}", target,
                            files::errnoText("create", next, errno)));
  // Takes a finished message, so the close and unlink here can't disturb the errno it was built
  // from.
  auto discard = [&](std::string message) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    ::unlink(next.c_str());
    return fail(std::move(message));
  };
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(files::errnoText("read", source, errno));
    }
    if (n == 0) break;
    if (auto w = files::writeAll(out.fd, std::string_view(buf, static_cast<size_t>(n)), next); !w)
      return discard(w.error().message);
  }
  // The data must reach the disk before the rename, or a power cut could leave the target's name
  // on an incomplete file.
  if (::fsync(out.fd) != 0) return discard(files::errnoText("sync", next, errno));
  int fd = out.fd;
  // Cleared before closing, so the destructor doesn't close the same number again.
  out.fd = -1;
  if (::close(fd) != 0) {
    ::unlink(next.c_str());
    return fail(files::errnoText("close", next, errno));
  }
  if (::rename(next.c_str(), target.c_str()) != 0) return discard(files::errnoText("rename", next, errno));
  // The new program is in place from here on: a folder that can't be synced only makes the rename
  // less certain to survive a power cut, and undoing it would be worse.
  const std::string dir = parentOf(target);
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Names the step that failed; errno still belongs to it when the warning is built.
  const char* op = d.fd < 0 ? "open" : ::fsync(d.fd) != 0 ? "sync" : nullptr;
  if (op && warn)
    warn(fmt::format("Mavol update installed, but its folder could not be synced: {}",
                     files::errnoText(op, dir, errno)));
  return ok();
}

Decision DecideSelf(WallTime snoozeUntil, WallTime scheduledAt, bool force, bool whenEmpty, bool playersOnline,
                    WallTime now, bool playersUnknown, WallTime lastAttempt) {
  const WallTime unset{};
  // A snooze doesn't hold back a scheduled time; it affects just the when-empty trigger below.
  const bool due = scheduledAt != unset && now >= scheduledAt;
  const bool emptyTrigger = whenEmpty && now >= snoozeUntil;
  if (!due && !emptyTrigger) return Decision::Nothing;
  // Holds for scheduled and forced installs too: after an attempt at 12:00, nothing starts before
  // 12:15.
  if (lastAttempt != unset && now - lastAttempt < std::chrono::minutes(15)) return Decision::Nothing;
  // An unknown player count is treated like players being online. A due schedule then installs if
  // forced and otherwise waits, while the when-empty trigger does nothing.
  if (playersOnline || playersUnknown) {
    if (due) return force ? Decision::InstallNow : Decision::Wait;
    return Decision::Nothing;
  }
  return Decision::InstallNow;
}

bool BannerVisible(WallTime snoozeUntil, WallTime now) { return now >= snoozeUntil; }

}  // namespace mavol::updater
