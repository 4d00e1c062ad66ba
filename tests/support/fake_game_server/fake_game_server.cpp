// fake_game_server: a scripted stand-in for a dedicated game server, for tests and benchmarks.
//
// Actions run in the order given, from the arguments or from a script file; when they are done
// the program exits with status 0 unless an action ended it first. Standard output is
// line-buffered (one write per line, as a game console flushes), unless --block-buffered.
//
//   --report FILE          write what the process saw as JSON: {"argv": [...], "cwd": "...",
//                          "env": {"NAME": "value", ...}, "envList": ["NAME=value", ...],
//                          "fds": [0, 1, 2, ...] (open descriptors), "pid", "ppid", "pgid",
//                          "sid", "sigmask": "<hex of the blocked set>", "sigign": [signals
//                          ignored]}; written to FILE.tmp, then renamed
//   --game SLUG            game whose line formats --ready/--join/--leave/--chat/--flood-mix use
//                          (default minecraft-java; also minecraft-bedrock, terraria,
//                          dont-starve-together, cs2 and the other Source games, and the slugs
//                          that only have a ready line)
//   --ready                print the game's ready line
//   --join NAME            print a join line (Bedrock lines carry ", xuid: <digits>")
//   --leave NAME           print a leave line
//   --chat NAME MESSAGE    print a chat line
//   --print TEXT           print TEXT on standard output
//   --eprint TEXT          print TEXT on standard error
//   --repeat N TEXT        print TEXT N times
//   --flood N              print N lines "flood line <i>" (i from 1)
//   --flood-mix N          print N lines of the game's console (i from 1): a chat line when i is
//                          a multiple of 100, a join when i % 1000 is 510 and a leave when it is
//                          250 (ten names in turn), otherwise "[12:00:00] [Server thread/INFO]:
//                          tick <i> saved chunks ..."
//   --raw-hex HEX          write the bytes given in hexadecimal, as they are (no line break added)
//   --long N               print one line of N "x" bytes
//   --block-buffered       fully buffer standard output from here on (flushed at exit)
//   --sleep MS             sleep
//   --stop-cmd CMD         the stop command (default "stop"), used by --echo
//   --ignore-stop          --echo does not stop on the stop command
//   --echo                 read standard input line by line, printing "echo: <line>"; on the stop
//                          command print "Stopping the server" and exit 0; exit 0 at its end
//   --wait                 never read standard input; sleep until killed
//   --exit CODE            exit with CODE at once
//   --signal SIG           kill itself with signal number SIG (default disposition restored first)
//   --grandchild FILE      fork a child that sleeps until killed (same process group, standard
//                          streams inherited); its pid is written to FILE
//   --grandchild-escape FILE  the same, but the child leaves the group (setsid) and ends by
//                          itself after 60 s; it keeps the standard streams open meanwhile
//   --load LIB FILE        load the shared library LIB as the game loads its own (by name, through
//                          LD_LIBRARY_PATH), then write to FILE the path of the file mapped for it
//                          as the kernel names it, or "error: <why>"; written to FILE.tmp, renamed
//   --burn-cpu MS          spin on the CPU for MS milliseconds
//   --alloc MB             allocate and touch MB mebibytes, kept until exit
//   --script FILE          run the actions in FILE, one per line: the flag name without "--" and
//                          its arguments separated by single spaces; the last argument of a line
//                          takes the rest of the line (so "print a b" prints "a b"); blank lines
//                          and lines starting with "#" are skipped

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string game = "minecraft-java";
std::string stopCmd = "stop";
bool ignoreStop = false;
std::vector<std::string> allArgs;
std::vector<std::vector<char>> kept;  // --alloc

void line(FILE* f, const std::string& text) {
  fwrite(text.data(), 1, text.size(), f);
  fputc('\n', f);
}
void out(const std::string& text) { line(stdout, text); }

bool isSource(const std::string& g) {
  return g == "cs2" || g == "cs-source" || g == "garrys-mod" || g == "team-fortress-2" ||
         g == "left-4-dead-2" || g == "day-of-defeat-source";
}

std::string readyLine() {
  static const std::map<std::string, std::string> ready = {
      {"minecraft-java", "[12:00:00] [Server thread/INFO]: Done (4.213s)! For help, type \"help\""},
      {"minecraft-bedrock", "[2024-01-01 12:00:00:000 INFO] Server started."},
      {"day-of-defeat-source", "SV_ActivateServer: setting tickrate to 66.7"},
      {"enshrouded", "[Session] Switching state from LoadEcsScene to Run"},
      {"sons-of-the-forest", "[Server] Dedicated server loaded."},
      {"dont-starve-together", "[00:00:10]: Sim paused"},
      {"conan-exiles", "[2024.01.01-12.00.00:000][  0]LogServerStats: Startup report"},
      {"satisfactory",
       "LogServer: Server startup time elapsed and saving/level loading is done"},
      {"ark-survival-evolved", "Server: 'My Ark' has successfully started!"},
      {"killing-floor-2", "[0010.00] DevOnline: Steam Servers Connected"},
      {"terraria", "Server started"},
      {"project-zomboid", "LOG  : General , 1700000000000> SERVER STARTED"},
  };
  if (isSource(game)) return "Connection to Steam servers successful.";
  auto it = ready.find(game);
  return it == ready.end() ? "Server is ready" : it->second;
}

std::string joinLine(const std::string& name) {
  if (game == "minecraft-bedrock")
    return "[2024-01-01 12:00:01:000 INFO] Player connected: " + name + ", xuid: 2535412345678901";
  if (isSource(game)) return "L 01/01/2024 - 12:00:01: \"" + name + "<2><[U:1:123]><>\" entered the game";
  if (game == "terraria") return name + " has joined.";
  if (game == "dont-starve-together") return "[00:01:00]: [Join Announcement] " + name;
  return "[12:00:01] [Server thread/INFO]: " + name + " joined the game";
}

std::string leaveLine(const std::string& name) {
  if (game == "minecraft-bedrock")
    return "[2024-01-01 12:00:02:000 INFO] Player disconnected: " + name + ", xuid: 2535412345678901";
  if (isSource(game))
    return "L 01/01/2024 - 12:00:02: \"" + name + "<2><[U:1:123]><CT>\" disconnected (reason \"Disconnect\")";
  if (game == "terraria") return name + " has left.";
  if (game == "dont-starve-together") return "[00:02:00]: [Leave Announcement] " + name;
  return "[12:00:02] [Server thread/INFO]: " + name + " left the game";
}

std::string chatLine(const std::string& name, const std::string& msg) {
  if (game == "minecraft-java") return "[12:00:03] [Server thread/INFO]: <" + name + "> " + msg;
  if (isSource(game)) return "L 01/01/2024 - 12:00:03: \"" + name + "<2><[U:1:123]><CT>\" say \"" + msg + "\"";
  return "<" + name + "> " + msg;
}

void report(const std::string& path) {
  nlohmann::json j;
  j["argv"] = allArgs;
  char cwd[4096];
  j["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  nlohmann::json env = nlohmann::json::object(), envList = nlohmann::json::array();
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    envList.push_back(kv);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  j["env"] = env;
  j["envList"] = envList;
  nlohmann::json fds = nlohmann::json::array();
  if (DIR* d = opendir("/proc/self/fd")) {
    int self = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      if (fd != self) fds.push_back(fd);
    }
    closedir(d);
  }
  j["fds"] = fds;
  j["pid"] = getpid();
  j["ppid"] = getppid();
  j["pgid"] = getpgrp();
  j["sid"] = getsid(0);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  unsigned long long bits = 0;
  nlohmann::json ign = nlohmann::json::array();
  for (int s = 1; s < 64; ++s) {
    if (sigismember(&mask, s) == 1) bits |= 1ULL << (s - 1);
    struct sigaction sa;
    if (s < NSIG && sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ign.push_back(s);
  }
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", bits);
  j["sigmask"] = hex;
  j["sigign"] = ign;
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  rename(tmp.c_str(), path.c_str());
}

void writeText(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << text;
  }
  rename(tmp.c_str(), path.c_str());
}

void load(const std::string& lib, const std::string& path) {
  if (!dlopen(lib.c_str(), RTLD_NOW)) {
    const char* why = dlerror();
    writeText(path, std::string("error: ") + (why ? why : "unknown"));
    return;
  }
  std::ifstream maps("/proc/self/maps");
  std::string l, mapped = "error: not mapped";
  while (std::getline(maps, l)) {
    auto slash = l.find('/');
    if (slash != std::string::npos && l.ends_with("/" + lib)) {
      mapped = l.substr(slash);
      break;
    }
  }
  writeText(path, mapped);
}

void writePidFile(const std::string& path, pid_t pid) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp);
    f << pid;
  }
  rename(tmp.c_str(), path.c_str());
}

void grandchild(const std::string& pidFile, bool escape) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (escape) {
      setsid();
      sleep(60);
    } else {
      while (true) pause();
    }
    _exit(0);
  }
  if (pid > 0) writePidFile(pidFile, pid);
}

void echo() {
  fflush(stdout);
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, stdin)) > 0) {
    std::string l(buf, static_cast<size_t>(n));
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (!ignoreStop && l == stopCmd) {
      out("Stopping the server");
      fflush(stdout);
      exit(0);
    }
    out("echo: " + l);
    fflush(stdout);
  }
  free(buf);
  exit(0);
}

std::string hexBytes(const std::string& hex) {
  std::string b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return b;
}

int nargs(const std::string& flag) {
  static const std::map<std::string, int> n = {
      {"report", 1}, {"game", 1}, {"ready", 0}, {"join", 1}, {"leave", 1}, {"chat", 2},
      {"print", 1}, {"eprint", 1}, {"repeat", 2}, {"flood", 1}, {"flood-mix", 1},
      {"raw-hex", 1}, {"long", 1}, {"block-buffered", 0}, {"sleep", 1}, {"stop-cmd", 1},
      {"ignore-stop", 0}, {"echo", 0}, {"wait", 0}, {"exit", 1}, {"signal", 1},
      {"grandchild", 1}, {"grandchild-escape", 1}, {"load", 2}, {"burn-cpu", 1}, {"alloc", 1}, {"script", 1},
  };
  auto it = n.find(flag);
  return it == n.end() ? -1 : it->second;
}

void run(const std::string& flag, const std::vector<std::string>& a);

void runScript(const std::string& path) {
  std::ifstream f(path);
  std::string l;
  while (std::getline(f, l)) {
    if (l.empty() || l[0] == '#') continue;
    auto sp = l.find(' ');
    std::string flag = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : l.substr(sp + 1);
    int k = nargs(flag);
    if (k < 0) {
      fprintf(stderr, "fake_game_server: unknown script action %s\n", flag.c_str());
      exit(64);
    }
    std::vector<std::string> a;
    for (int i = 0; i < k; ++i) {
      if (i == k - 1) {
        a.push_back(rest);
      } else {
        auto p = rest.find(' ');
        a.push_back(rest.substr(0, p));
        rest = p == std::string::npos ? "" : rest.substr(p + 1);
      }
    }
    run(flag, a);
  }
}

void run(const std::string& flag, const std::vector<std::string>& a) {
  if (flag == "report") report(a[0]);
  else if (flag == "game") game = a[0];
  else if (flag == "ready") out(readyLine());
  else if (flag == "join") out(joinLine(a[0]));
  else if (flag == "leave") out(leaveLine(a[0]));
  else if (flag == "chat") out(chatLine(a[0], a[1]));
  else if (flag == "print") out(a[0]);
  else if (flag == "eprint") { fflush(stdout); line(stderr, a[0]); }
  else if (flag == "repeat") { long n = std::stol(a[0]); for (long i = 0; i < n; ++i) out(a[1]); }
  else if (flag == "flood") {
    long n = std::stol(a[0]);
    for (long i = 1; i <= n; ++i) out("flood line " + std::to_string(i));
  } else if (flag == "flood-mix") {
    static const char* names[] = {"Orla", "Bento", "Tamsin", "Pim_4", "Corvane",
                                  "Hedda", "Rusk", "Ilvy", "Dovrin", "Yarrow"};
    long n = std::stol(a[0]);
    long joins = 0, leaves = 0;
    for (long i = 1; i <= n; ++i) {
      if (i % 100 == 0) out(chatLine(names[i % 10], "hello number " + std::to_string(i)));
      else if (i % 1000 == 510) out(joinLine(names[joins++ % 10]));
      else if (i % 1000 == 250) out(leaveLine(names[leaves++ % 10]));
      else out("[12:00:00] [Server thread/INFO]: tick " + std::to_string(i) + " saved chunks for level 'world'/minecraft:overworld");
    }
  } else if (flag == "raw-hex") { std::string b = hexBytes(a[0]); fwrite(b.data(), 1, b.size(), stdout); }
  else if (flag == "long") out(std::string(std::stoul(a[0]), 'x'));
  else if (flag == "block-buffered") { fflush(stdout); setvbuf(stdout, nullptr, _IOFBF, 1 << 16); }
  else if (flag == "sleep") { fflush(stdout); std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(a[0]))); }
  else if (flag == "stop-cmd") stopCmd = a[0];
  else if (flag == "ignore-stop") ignoreStop = true;
  else if (flag == "echo") echo();
  else if (flag == "wait") { fflush(stdout); fflush(stderr); while (true) pause(); }
  else if (flag == "exit") { fflush(stdout); exit(std::stoi(a[0])); }
  else if (flag == "signal") {
    fflush(stdout);
    fflush(stderr);
    int sig = std::stoi(a[0]);
    signal(sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, sig);
    sigprocmask(SIG_UNBLOCK, &s, nullptr);
    kill(getpid(), sig);
    while (true) pause();
  } else if (flag == "grandchild") grandchild(a[0], false);
  else if (flag == "grandchild-escape") grandchild(a[0], true);
  else if (flag == "load") load(a[0], a[1]);
  else if (flag == "burn-cpu") {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(a[0]));
    volatile unsigned long x = 0;
    while (std::chrono::steady_clock::now() < end) for (int i = 0; i < 10000; ++i) x = x + static_cast<unsigned long>(i);
  } else if (flag == "alloc") {
    std::vector<char> v(static_cast<size_t>(std::stol(a[0])) << 20);
    for (size_t i = 0; i < v.size(); i += 4096) v[i] = 1;
    kept.push_back(std::move(v));
  } else if (flag == "script") runScript(a[0]);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) allArgs.emplace_back(argv[i]);
  setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  for (int i = 1; i < argc;) {
    std::string f = argv[i];
    if (!f.starts_with("--")) {
      ++i;  // a plain argument (a launch template's own words)
      continue;
    }
    f = f.substr(2);
    int k = nargs(f);
    if (k < 0) {
      ++i;  // a flag that belongs to the launch template, not to us
      continue;
    }
    if (i + k > argc - 1) {
      fprintf(stderr, "fake_game_server: --%s needs %d argument(s)\n", f.c_str(), k);
      return 64;
    }
    std::vector<std::string> a(argv + i + 1, argv + i + 1 + k);
    run(f, a);
    i += 1 + k;
  }
  fflush(stdout);
  return 0;
}
