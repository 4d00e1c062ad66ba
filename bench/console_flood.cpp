// console_flood: the console pipeline of a running instance against a plain pipe reader.
//
// The fake game server writes 1,000,000 lines of a Minecraft: Java Edition console (a chat line
// every 100 lines, a join and a leave every 1000, the rest plain lines), once into a running
// instance with the catalogue game's patterns (readers, folding, ring, parser, events, player
// sessions in a real database), and once into a reader that only splits the lines and drops
// them. Prints both times and their ratio (instance / plain), the instance's lines per second,
// and the CPU time its standard output reader spent per line (the pipeline's own cost, which a
// busy machine hides in the wall time); checks that no line was lost and that the ring holds
// exactly the newest 1000 lines.
//
//   console_flood [lines] [rounds] [--block] [--db-dir DIR]
//     defaults 1000000 and 3; the median round counts. The writer flushes every line, as a game
//     console does; --block makes it write in 64 KiB blocks instead, which leaves the plain reader
//     almost nothing to wait for and so shows the pipeline's own cost per line. The database lies
//     in a file on the disk: in the temporary folder, or in the current folder when that one is
//     a tmpfs, or in DIR with --db-dir (the output says whether that is a tmpfs). Target: the
//     instance takes at least 1,000,000 lines a second with its store on the disk, with --block
//     (writing one line at a time, the writer alone may stay below that: see the plain reader).

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "database/db.hpp"
#include "process/manager.hpp"
#include "timing.hpp"

using namespace mavol;
using bench::median;
using Steady = std::chrono::steady_clock;

namespace {

// The same lines the fake server's --flood-mix writes.
std::string floodLine(long i) {
  static const char* names[] = {"Orla", "Bento", "Tamsin", "Pim_4", "Corvane",
                                "Hedda", "Rusk", "Ilvy", "Dovrin", "Yarrow"};
  if (i % 100 == 0)
    return fmt::format("[12:00:03] [Server thread/INFO]: <{}> hello number {}", names[i % 10], i);
  if (i % 1000 == 510)
    return fmt::format("[12:00:01] [Server thread/INFO]: {} joined the game", names[(i / 1000) % 10]);
  if (i % 1000 == 250)
    return fmt::format("[12:00:02] [Server thread/INFO]: {} left the game", names[(i / 1000) % 10]);
  return fmt::format(
      "[12:00:00] [Server thread/INFO]: tick {} saved chunks for level 'world'/minecraft:overworld", i);
}

// Counts are published when they change: once as the server starts, at every join of a player
// who is not online and every leave of one who is, and once more (0) at the exit.
long expectedSyncs(long lines) {
  std::set<std::string> online;
  long changes = 0;
  for (long i = 1; i <= lines; ++i) {
    std::string line = floodLine(i);
    auto name = [&](std::string_view tail) {
      auto start = line.find("]: ") + 3;
      return line.substr(start, line.size() - start - tail.size());
    };
    if (line.ends_with(" joined the game")) changes += online.insert(name(" joined the game")).second;
    else if (line.ends_with(" left the game")) changes += online.erase(name(" left the game"));
  }
  return 1 + changes + 1;
}

struct Env {
  std::string root, dir, dbRoot;
  std::shared_ptr<database::DB> db;
  database::Game game;
  database::Server server;
};

std::string dbDir;

bool onTmpfs(const std::string& path) {
  struct statfs fs{};
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

Env makeEnv() {
  Env e;
  char tmpl[] = "/tmp/mavol-bench-XXXXXX";
  e.root = mkdtemp(tmpl);
  if (dbDir.empty() && onTmpfs(e.root)) dbDir = std::filesystem::current_path().string();
  if (!dbDir.empty()) {
    std::string t = dbDir + "/mavol-bench-db-XXXXXX";
    e.dbRoot = mkdtemp(t.data());
  }
  e.dir = e.root + "/servers/1-bench";
  std::filesystem::create_directories(e.dir);
  std::filesystem::create_symlink(FAKE_GAME_SERVER, e.dir + "/fake_server");
  auto db = database::DB::Open((e.dbRoot.empty() ? e.root : e.dbRoot) + "/mavol.db");
  if (!db) {
    fmt::print(stderr, "database: {}\n", db.error().message);
    std::exit(1);
  }
  e.db = *db;
  auto games = e.db->ListGames();
  for (const auto& g : *games)
    if (g.Slug == "minecraft-java") e.game = g;
  e.game.ExecutableLinux = "fake_server";
  database::Server s;
  s.Name = "Bench";
  s.GameID = e.game.ID;
  s.Directory = e.dir;
  e.server = *e.db->CreateServer(s);
  return e;
}

// Plain reader: split into lines and drop them.
bool blockWriter = false;

std::vector<std::string> writerArgs(long lines) {
  std::vector<std::string> a;
  if (blockWriter) a.push_back("--block-buffered");
  a.push_back("--flood-mix");
  a.push_back(std::to_string(lines));
  return a;
}

double runPlain(const Env& e, long lines) {
  SpawnOptions opts;
  opts.executable = e.dir + "/fake_server";
  opts.argv = {opts.executable};
  for (auto& a : writerArgs(lines)) opts.argv.push_back(a);
  opts.env = currentEnvironment();
  opts.workDir = e.dir;
  opts.pipeStdin = false;
  opts.pipeStderr = false;
  ChildProcess child;
  auto t0 = Steady::now();
  if (!child.openPipes(opts) || !child.start(opts)) {
    fmt::print(stderr, "cannot start the fake server\n");
    std::exit(1);
  }
  int fd = child.stdoutFd();
  std::vector<char> buf(64 * 1024);
  long seen = 0;
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    const char* p = buf.data();
    const char* end = p + n;
    while ((p = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p))))) {
      ++seen;
      ++p;
    }
  }
  (void)child.wait();
  double s = std::chrono::duration<double>(Steady::now() - t0).count();
  if (seen != lines) {
    fmt::print(stderr, "plain reader saw {} of {} lines\n", seen, lines);
    std::exit(1);
  }
  return s;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct InstanceRun {
  double wall = 0;
  // CPU time of the standard output reader over the whole stream: the pipeline's own cost, which
  // on a busy machine the wall time hides behind waits for a processor.
  double readerCpu = 0;
  double lastLine = 0;  // wall time until the last line was handed on
};

// A running instance with the catalogue patterns; the emitter only counts.
InstanceRun runInstance(Env& e, long lines) {
  InstanceRun run;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<long> outLines{0}, chats{0}, syncs{0};
  std::shared_ptr<process::Instance> inst;
  Steady::time_point started;
  {
    process::Manager mgr(e.db);
    mgr.SetEmitter([&](const std::string& name, const Json& p) {
      if (name == "server:console") {
        const auto& line = p["line"];
        if (line["kind"] == "out") {
          // Called on the reader's own thread: after its last line, its time is all but spent.
          if (++outLines == lines) {
            run.readerCpu = threadCpuSeconds();
            run.lastLine = std::chrono::duration<double>(Steady::now() - started).count();
          }
        } else if (line["text"] == "Mavol: server stopped.") {
          std::lock_guard lock(mu);
          done = true;
          cv.notify_all();
        }
      } else if (name == "server:chat") {
        ++chats;
      } else if (name == "server:players") {
        ++syncs;
      }
    });
    process::Hooks hooks;
    hooks.startSampler = [&](process::Manager&, const std::shared_ptr<process::Instance>& i) {
      inst = i;
    };
    mgr.SetHooks(hooks);
    e.game.LaunchArgs.clear();
    for (auto& a : writerArgs(lines)) e.game.LaunchArgs += a + " ";
    auto t0 = started = Steady::now();
    if (auto st = mgr.Start(e.server, e.game); !st) {
      fmt::print(stderr, "start: {}\n", st.error().message);
      std::exit(1);
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    }
    run.wall = std::chrono::duration<double>(Steady::now() - t0).count();
    if (outLines != lines || chats != lines / 100 || syncs != expectedSyncs(lines)) {
      fmt::print(stderr, "instance took {} of {} lines, {} chats, {} player syncs\n",
                 outLines.load(), lines, chats.load(), syncs.load());
      std::exit(1);
    }
    // The ring: exactly the newest 1000 lines, the closing line of our own last.
    std::lock_guard lock(inst->mu);
    std::vector<std::string> ring;
    for (const auto& l : inst->console)
      if (l.Kind == "out") ring.push_back(l.Text);
    size_t want = std::min<size_t>(process::kConsoleLines - 1, static_cast<size_t>(lines));
    bool okRing = inst->console.size() <= process::kConsoleLines && ring.size() == want;
    for (size_t k = 0; okRing && k < ring.size(); ++k)
      okRing = ring[k] == floodLine(lines - static_cast<long>(want) + 1 + static_cast<long>(k));
    if (!okRing) {
      fmt::print(stderr, "the ring does not hold the newest lines\n");
      std::exit(1);
    }
    return run;
  }
}

long maxRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  for (int k = 1; k < argc; ++k) {
    if (std::string(argv[k]) == "--block")
      blockWriter = true;
    else if (std::string(argv[k]) == "--db-dir" && k + 1 < argc)
      dbDir = argv[++k];
    else
      pos.emplace_back(argv[k]);
  }
  long lines = pos.size() > 0 ? std::stol(pos[0]) : 1'000'000;
  int rounds = pos.size() > 1 ? std::stoi(pos[1]) : 3;
  Env env = makeEnv();
  std::vector<double> plain, instance, readerCpu;
  long rssBefore = 0;
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(runPlain(env, lines));
    if (r == 0) rssBefore = maxRssMiB();
    InstanceRun run = runInstance(env, lines);
    instance.push_back(run.wall);
    readerCpu.push_back(run.readerCpu);
    fmt::print("round {}: plain {:.3f} s, instance {:.3f} s (last line at {:.3f} s, reader CPU "
               "{:.3f} s)\n",
               r + 1, plain.back(), instance.back(), run.lastLine, readerCpu.back());
  }
  double p = median(plain), i = median(instance), c = median(readerCpu);
  const std::string dbFolder = env.dbRoot.empty() ? env.root : env.dbRoot;
  const bool tmpfs = onTmpfs(dbFolder);
  fmt::print("database: {} ({})\n", dbFolder, tmpfs ? "tmpfs" : "on disk");
  fmt::print("writer: {}\nlines: {}\nplain reader: {:.3f} s ({:.0f} lines/s)\ninstance: {:.3f} s ({:.0f} lines/s)\n",
             blockWriter ? "64 KiB blocks" : "one write per line", lines, p, lines / p, i, lines / i);
  fmt::print("peak RSS: {} MiB after the plain reader, {} MiB after the instance runs\n", rssBefore,
             maxRssMiB());
  fmt::print("pipeline CPU: {:.0f} ns a line ({:.0f} lines/s)\n", c * 1e9 / lines, lines / c);
  fmt::print("ratio (instance / plain): {:.2f}, instance {:.0f} lines/s with the store {} (target >= 1,000,000 "
             "on disk{})\n",
             i / p, lines / i, tmpfs ? "on a tmpfs" : "on disk", blockWriter ? "" : ", judged with --block");
  (void)env.db->Close();
  std::filesystem::remove_all(env.root);
  if (!env.dbRoot.empty()) std::filesystem::remove_all(env.dbRoot);
  return 0;
}
