// server_delete: a delete with files of a large server through the path the window takes (the
// bound operation called by name with its JSON arguments, on a thread of its own, on a started
// App) against `rm -rf` of an identical copy beside it.
//
// Both trees are written out to disk before they are removed (syncfs), as a server's files are
// once they have been there a while: freeing written blocks is what costs (on a file system that
// discards freed blocks, most of the time), while a copy just made may hold no blocks yet under
// delayed allocation. That unfair baseline is printed beside the figure: `rm -rf` of a copy never
// written out. Each removal is followed by a flush and a pause, not timed, so that what one freed
// is not charged to the next; the order of the two alternates.
//
//   server_delete [--files N] [--rounds R] [--flat]
//     default 20003 files of 1 KiB (100 folders of 200 files, and 3 at the top; with --flat all
//     in one folder), 4 rounds; the medians count.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.hpp"
#include "common/json.hpp"
#include "quiet_shell.hpp"
#include "timing.hpp"

using namespace mavol;
using bench::check;
using bench::median;
using bench::seconds;
using bench::sh;

namespace {

constexpr int kPerFolder = 200;

void writeFile(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write a file");
  ::close(fd);
}

// A server's tree: folders of kPerFolder files, the rest at the top.
bool flat = false;
void fill(const std::string& dir, int files) {
  const std::string data(1024, 'x');
  std::filesystem::create_directories(dir);
  const int folders = flat ? 0 : files / kPerFolder;
  for (int f = 0; f < folders; ++f) {
    const std::string sub = fmt::format("{}/d{}", dir, f);
    std::filesystem::create_directory(sub);
    for (int i = 0; i < kPerFolder; ++i) writeFile(fmt::format("{}/f{}.dat", sub, i), data);
  }
  for (int i = folders * kPerFolder; i < files; ++i) writeFile(fmt::format("{}/top{}.dat", dir, i), data);
}

// Writes out what is pending and lets the file system settle what it freed.
void settle(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0 && ::syncfs(fd) == 0, "syncfs");
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20003, rounds = 4;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--flat") == 0) flat = true;
    else if (i + 1 < argc && std::strcmp(argv[i], "--files") == 0) files = std::max(1, std::atoi(argv[++i]));
    else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "mavol-bench-XXXXXX").string();
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  setenv("MAVOL_DATA_DIR", (tmpl + "/data").c_str(), 1);

  std::vector<double> program, rm, unwritten;
  {
    bench::QuietShell shell;
    app::App application;
    application.startup(shell);
    check(bool(application.users.CompleteSetup("alice", "correct horse")), "sign in");
    int64_t game = 0;
    for (const auto& g : application.core.db->ListGames().value_or(std::vector<database::Game>{}))
      if (g.Slug == "valheim") game = g.ID;
    check(game != 0, "a catalogue game");
    const app::Registry& ops = application.operations();

    // As the window's bridge runs a call: by name, on a thread of its own.
    auto call = [&](const std::string& name, const Json& args) {
      Result<std::string> out = std::string();
      std::thread([&] { out = ops.callText(name, args); }).join();
      if (!out) std::fprintf(stderr, "%s: %s\n", name.c_str(), out.error().message.c_str());
      check(bool(out), "the call");
      return parseJson(*out, 16).value_or(Json());
    };

    for (int r = 0; r < rounds; ++r) {
      const Json made = call("CreateServer", Json::array({Json{{"name", fmt::format("Big {}", r)}, {"gameId", game}}}));
      const int64_t id = made.value("id", int64_t{0});
      const std::string dir = made.value("directory", std::string());
      check(id != 0 && !dir.empty(), "a new server");
      const std::string copy = fmt::format("{}/copy-{}", tmpl, r);
      fill(dir, files);
      fill(copy, files);
      settle(tmpl);

      auto viaProgram = [&] {
        program.push_back(seconds([&] { call("DeleteServer", Json::array({id, true})); }));
        check(!std::filesystem::exists(dir), "the server's folder is gone");
        settle(tmpl);
      };
      auto viaRm = [&] {
        rm.push_back(seconds([&] { sh("rm -rf '" + copy + "'"); }));
        settle(tmpl);
      };
      if (r % 2 == 0) {
        viaProgram();
        viaRm();
      } else {
        viaRm();
        viaProgram();
      }

      const std::string fresh = fmt::format("{}/fresh-{}", tmpl, r);
      fill(fresh, files);
      unwritten.push_back(seconds([&] { sh("rm -rf '" + fresh + "'"); }));
      settle(tmpl);
    }
    application.shutdown();
  }

  const double p = median(program), b = median(rm), u = median(unwritten);
  fmt::print("delete with files of {} files{}: program {:.3f} s, rm -rf {:.3f} s, ratio {:.2f}\n",
             files, flat ? " in one folder" : "", p, b, p / b);
  fmt::print("  rm -rf of a copy not yet written out: {:.3f} s (program / that: {:.1f}, not a fair baseline)\n", u,
             p / u);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
