/*
 * Installs SteamCMD into a folder and runs it for app installs, Workshop items and build ids.
 * Ensure downloads the tarball, has untarGz unpack it and does a first run; the operations that
 * follow refuse to start while the launcher is missing. Their runs all go through runSteamCMD,
 * where two threads pump the child's output streams through a LineSplitter each. The lock in
 * Ensure covers setup alone, so the other operations don't wait for it.
 */
#include "steamcmd/steamcmd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "archive/tree.hpp"
#include "archive/unpack.hpp"
#include "autoupdate/version.hpp"
#include "common/child_process.hpp"
#include "common/endpoints.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace mavol::steamcmd {

namespace {

using namespace std::chrono_literals;

// Once SteamCMD has exited, how long its output streams may stay open (a helper process that
// inherited them) before the readers give up on them.
constexpr auto kDrainAfterExit = 2s;

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

std::string exitText(const ExitStatus& st) {
  if (st.signaled) return fmt::format("signal: {}", st.signal);
  return fmt::format("exit status {}", st.code);
}

// Reads one stream into lines until its end or until `cancelFd` becomes readable.
void pump(int fd, int cancelFd, const LineFunc& line) {
  LineSplitter split(line);
  std::string buf(64 * 1024, '\0');
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked first: a helper that keeps writing must not hold the reader forever.
    if (fds[1].revents) break;
    // A hang-up is answered with a read as well: data still in the pipe comes out first, and the
    // read that returns 0 then ends the loop.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      split.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  }
  // Reached on cancel and on errors too, so a last line without a line feed is still handed on.
  split.finish();
}

Status download(const std::string& url, const std::string& file) {
  http::Request req;
  req.url = url;
  req.saveTo = file;
  req.timeout = 600s;
  req.connectTimeout = 600s;
  req.caFile = endpoints::caFileFor(url);
  auto resp = http::send(req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("unexpected status " + resp->statusText());
  return ok();
}

// Copies the current entry's data into a new file.
Status writeEntryFile(::archive* a, archive_entry* entry, const std::string& path, mode_t mode) {
  // O_TRUNC lets a later archive entry of the same name replace the earlier content; O_NOFOLLOW
  // makes the open fail if the last path component is a link.
  files::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(files::errnoText("open", path, errno));
  if (auto st = archive::writeEntryData(a, entry, fd.get(), path); !st) return st;
  // Closing can report a write error that came late, so its result counts. The descriptor is
  // released first so that it isn't closed a second time on the way out.
  if (::close(fd.release()) != 0) return fail(files::errnoText("close", path, errno));
  return ok();
}

}  // namespace

std::string Path(const std::string& dir) { return paths::join(dir, "steamcmd.sh"); }

bool IsInstalled(const std::string& dir) {
  struct stat st;
  // stat follows links: a link to a file counts as installed, a broken link doesn't.
  return ::stat(Path(dir).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> installArgs(const std::string& installDir, std::string_view appId,
                                     std::string_view branch, bool validate) {
  std::string b = trimmed(branch);
  // A blank branch selects "public", so the -beta option below has a value in every case.
  if (b.empty()) b = "public";
  // The install folder has to be set before the login for SteamCMD to honour it. Each element is
  // one argument of its own, so a path with spaces needs no quoting.
  std::vector<std::string> args = {"+force_install_dir", installDir, "+login", "anonymous",
                                   "+app_update", trimmed(appId), "-beta", b};
  // An option of +app_update, so it has to come before the next "+" command.
  if (validate) args.emplace_back("validate");
  args.emplace_back("+quit");
  return args;
}

std::vector<std::string> workshopArgs(const std::string& appId, const std::string& itemId) {
  return {"+login", "anonymous", "+workshop_download_item", appId, itemId, "+quit"};
}

std::vector<std::string> buildIdArgs(std::string_view appId) {
  return {"+login", "anonymous", "+app_info_update", "1", "+app_info_print", trimmed(appId), "+quit"};
}

// Starting and quitting is enough for SteamCMD to update itself.
std::vector<std::string> primeArgs() { return {"+quit"}; }

Status runSteamCMD(const std::string& dir, const LineFunc& line, const std::vector<std::string>& args) {
  SpawnOptions opts;
  opts.executable = Path(dir);
  opts.argv.push_back(opts.executable);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = currentEnvironment();
  opts.newProcessGroup = false;
  opts.pipeStdin = false;  // /dev/null

  ChildProcess child;
  if (auto st = child.openPipes(opts); !st) return st;
  int cancel[2];
  // Close-on-exec keeps the child from inheriting the cancel pipe.
  if (::pipe2(cancel, O_CLOEXEC) != 0) return fail(files::errnoText("pipe", "", errno));
  struct CancelPipe {
    int* fds;
    ~CancelPipe() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } cancelPipe{cancel};
  // Started before any thread exists, so a failure can return without a join.
  if (auto st = child.start(opts); !st) return st;

  std::mutex mu;
  std::condition_variable cv;
  int running = 2;
  auto reader = [&](int fd) {
    // fd is copied because reader's parameter is gone once reader returns; the other captures are
    // locals that outlive the threads thanks to the joins below.
    return std::thread([&, fd] {
      pump(fd, cancel[0], line);
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    });
  };
  std::thread out = reader(child.stdoutFd());
  std::thread err = reader(child.stderrFd());
  // Both readers must be running by now: with nobody emptying the pipes, a child with much output
  // would block on a full pipe and not exit.
  auto status = child.wait();
  {
    std::unique_lock lock(mu);
    // Normally both streams end with the child and this returns at once. After the time limit one
    // byte is written to the cancel pipe; nobody reads it, so the pipe stays readable and stops
    // both readers.
    if (!cv.wait_for(lock, kDrainAfterExit, [&] { return running == 0; })) {
      char one = 1;
      (void)!::write(cancel[1], &one, 1);
    }
  }
  // Joined before any return below: the threads use this function's locals, and destroying a
  // joinable std::thread ends the program.
  out.join();
  err.join();
  if (!status) return fail(status.error());
  if (status->exited && status->code == 0) return ok();
  return fail(exitText(*status));
}

Status untarGz(const std::string& archivePath, const std::string& target) {
  auto reader = archive::openReader(archivePath, archive::Format::TarGz);
  if (!reader) return fail(reader.error());
  ::archive* a = reader->get();
  auto root = paths::absolute(target);
  if (!root) return fail(root.error());
  if (auto st = archive::checkRoom(archivePath, archive::Format::TarGz, *root); !st) return st;

  // Everything lands in a fresh folder first and moves into place only once the whole archive
  // has been read, steamcmd.sh last: a failed unpacking never leaves a launcher behind.
  std::string stage = paths::join(*root, ".unpack-XXXXXX");
  // mkdtemp fills in the XXXXXX within stage itself and makes just that last folder, so target
  // must already exist. Staging inside target keeps the later renames on one file system under
  // normal conditions.
  if (!::mkdtemp(stage.data())) return fail(files::errnoText("mkdtemp", stage, errno));
  // Removes the staging folder on every return, on success too, when emptied directories are still
  // in it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{stage};

  std::vector<std::string> dirs, fileList;
  std::set<std::string> seen;
  archive_entry* entry;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings are let through; codes below ARCHIVE_WARN mean the entry or the archive can't be
    // read.
    if (rc < ARCHIVE_WARN) return fail(archive::readerError(a));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    // The path is judged after cleaning. With root /srv/steam, "linux32/../steamcmd.sh" becomes
    // /srv/steam/steamcmd.sh and is accepted, while "../x" becomes /srv/x and fails the whole
    // unpacking.
    std::string dest = paths::clean(paths::join(*root, name));
    if (paths::isAbsolute(name) || (dest != *root && !paths::isStrictlyInside(*root, dest)))
      return fail("archive entry escapes the target folder: " + name);
    // Cuts off the root and its slash: /srv/steam has 10 characters, so /srv/steam/linux32/a gives
    // "linux32/a" from position 11. The root itself becomes ".".
    std::string rel = dest == *root ? "." : dest.substr(root->size() + 1);
    std::string staged = paths::join(stage, rel);
    // A hard link reads as a regular file naming its target; it is a link all the same.
    const auto kind = archive_entry_hardlink(entry) ? 0 : archive_entry_filetype(entry);
    switch (kind) {
      case AE_IFREG: {
        if (auto st = files::makeDirs(paths::dirName(staged)); !st) return st;
        // Just the execute bits of the archive matter: 0700 becomes 0755 and 0600 becomes 0644,
        // and set-user-ID bits are not carried over.
        mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        if (auto st = writeEntryFile(a, entry, staged, mode); !st) return st;
        // A name that occurs twice is listed once; a second rename would find its staged file
        // already moved away.
        if (seen.insert(rel).second) fileList.push_back(rel);
        break;
      }
      case AE_IFDIR:
        if (auto st = files::makeDirs(staged); !st) return st;
        if (rel != ".") dirs.push_back(rel);
        break;
      default:
        break;  // links, devices and the like are never made
    }
  }

  // The staged tree holds only what was made above; in the folder, a link already there is never
  // gone through, so nothing is moved out of it.
  auto rootFd = files::openFolder(*root);
  if (!rootFd) return fail(rootFd.error());
  auto stageFd = files::openFolder(stage);
  if (!stageFd) return fail(stageFd.error());
  archive::Folders folders(rootFd->get());
  // Directories get their own pass because place only asks for the parents of files, which would
  // miss an empty directory.
  for (const auto& d : dirs)
    if (auto st = folders.get(d); !st) return fail(st.error());
  auto place = [&](const std::string& rel) -> Status {
    auto parent = folders.get(paths::dirName(rel));
    if (!parent) return fail(parent.error());
    // Works from the two opened folders rather than from full paths, and replaces an existing file
    // of that name in one step.
    if (::renameat(stageFd->get(), rel.c_str(), *parent, paths::baseName(rel).c_str()) != 0)
      return fail(files::errnoText("rename", paths::join(*root, rel), errno));
    return ok();
  };
  bool launcher = false;
  for (const auto& f : fileList) {
    // Held back to the end because IsInstalled looks at this file alone. If an earlier move fails
    // in a fresh folder, the next Ensure still sees SteamCMD as missing and starts over.
    if (f == "steamcmd.sh") {
      launcher = true;
      continue;
    }
    if (auto st = place(f); !st) return st;
  }
  if (launcher)
    if (auto st = place("steamcmd.sh"); !st) return st;
  return ok();
}

// Best effort: a failure skips that link and is not reported. Each library is handled on its own,
// so one that is missing doesn't keep the other from being linked.
void linkSteamSDK(const std::string& dir) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return;
  for (auto [sdk, lib] : {std::pair{"sdk64", "linux64"}, std::pair{"sdk32", "linux32"}}) {
    std::string library = paths::join(dir, lib, "steamclient.so");
    if (!files::exists(library)) continue;
    std::string folder = paths::join(home, ".steam", sdk);
    std::string link = paths::join(folder, "steamclient.so");
    struct stat st;
    if (::lstat(link.c_str(), &st) == 0) continue;  // a broken link counts too
    if (!files::makeDirs(folder)) continue;
    // A relative link target would be resolved from the link's own folder, not from the working
    // directory, hence the absolute path.
    auto abs = paths::absolute(library);
    (void)::symlink(abs ? abs->c_str() : library.c_str(), link.c_str());
  }
}

Status Ensure(const std::string& dir, const LineFunc& line) {
  static std::mutex setupMu;
  std::lock_guard lock(setupMu);
  // The destructor makes the links on every way out, including the early return for an existing
  // installation. Declared after the lock, it runs while the lock is still held.
  struct Links {
    const std::string& dir;
    ~Links() { linkSteamSDK(dir); }
  } links{dir};
  auto send = [&](const std::string& s) {
    if (line) line(s);
  };
  // Tested under the lock, so a caller that waited for another's setup finds it done and doesn't
  // download again.
  if (IsInstalled(dir)) return ok();
  if (auto st = files::makeDirs(dir); !st) return st;

  send("Downloading SteamCMD…");
  std::string tarball = paths::join(dir, "steamcmd_linux.tar.gz");
  if (auto st = download(endpoints::base("steamcmd", endpoints::kSteamCMD) + std::string(kTarballPath), tarball); !st)
    return fail(st.error().wrap("download SteamCMD"));
  send("Unpacking SteamCMD…");
  if (auto st = untarGz(tarball, dir); !st) return fail(st.error().wrap("unpack SteamCMD"));
  ::unlink(tarball.c_str());
  send("Note: SteamCMD on Linux needs 32-bit libraries (Debian/Ubuntu: lib32gcc-s1).");
  // An archive without steamcmd.sh unpacks without an error, so success is judged by the launcher.
  if (!IsInstalled(dir)) return fail("steamcmd executable missing after unpack");
  // The result of this run is ignored: the launcher is in place, and a failed first run doesn't
  // make setup fail.
  send("Priming SteamCMD…");
  (void)runSteamCMD(dir, line, primeArgs());
  send("SteamCMD ready.");
  return ok();
}

Status Install(const std::string& dir, const std::string& installDir, std::string_view appId,
               std::string_view branch, bool validate, const LineFunc& line) {
  if (!IsInstalled(dir)) return fail("SteamCMD is not installed");
  if (utf8::trim(appId).empty()) return fail("no Steam app ID for this game");
  if (auto st = files::makeDirs(installDir); !st) return st;
  auto args = installArgs(installDir, appId, branch, validate);
  // The first run's error is dropped; after a retry with the same arguments, the second result is
  // what the caller gets.
  if (runSteamCMD(dir, line, args)) return ok();
  if (line) line("SteamCMD reported an error — retrying once…");
  return runSteamCMD(dir, line, args);
}

Result<std::string> DownloadWorkshopItem(const std::string& dir, const std::string& appId,
                                         const std::string& itemId, const LineFunc& line) {
  if (!IsInstalled(dir)) return fail("SteamCMD is not installed");
  if (auto st = runSteamCMD(dir, line, workshopArgs(appId, itemId)); !st) return fail(st.error());
  // Exit status 0 alone isn't taken as proof of a download. For app 10 and item 20 the folder must
  // exist at steamapps/workshop/content/10/20 below dir.
  std::string item = paths::join(dir, "steamapps/workshop/content", paths::join(appId, itemId));
  if (!files::isDir(item)) return fail("workshop item not found after download — check the item ID");
  return item;
}

Result<std::string> LatestBuildID(const std::string& dir, std::string_view appId, std::string_view branch) {
  if (!IsInstalled(dir)) return fail("SteamCMD is not installed");
  std::mutex mu;
  std::string text;
  auto st = runSteamCMD(dir, [&](const std::string& l) {
    // Both reader threads call this, so appending needs the lock. Lines of the two streams may
    // alternate, but each stays whole.
    std::lock_guard lock(mu);
    text += l;
    text += '\n';
  }, buildIdArgs(appId));
  // No lock is needed any more, as runSteamCMD has joined its readers. The text is parsed before
  // the status is looked at: a build id that was found counts even if the run failed.
  std::string id = autoupdate::ParseAppInfoBuildID(text, branch);
  if (!id.empty()) return id;
  if (!st) return fail(st.error());
  return fail(fmt::format("couldn't read the latest build id for app {}", appId));
}

}  // namespace mavol::steamcmd
