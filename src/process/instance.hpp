#pragma once
// One started game server process with its console, its player bookkeeping and its state flags.
// Visible to the module's units (readers, exit watcher, and the sampler and pollers that attach
// through the manager's hooks).

#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/time.hpp"
#include "database/records.hpp"
#include "process/console_line.hpp"
#include "process/input_pipe.hpp"
#include "process/players.hpp"

namespace mavol::process {

class Manager;

inline constexpr size_t kConsoleLines = 1000;
inline constexpr size_t kMaxLineBytes = 1 << 20;

// One player's current stay.
struct OnlineEntry {
  std::string id;
  WallTime joined;
};

// A "server:console" payload that one reader fills line after line: its strings keep their
// capacity, so an event costs copies rather than allocations. The emitter sees it only during
// the call, as any payload.
struct LineEvent {
  Json payload;
  std::string *time = nullptr, *kind = nullptr, *text = nullptr;
  explicit LineEvent(int64_t serverId);
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  Instance(Manager& mgr, database::Server server, database::Game game);
  ~Instance();

  // --- set before any task starts, never changed: read without the lock ---
  Manager& mgr;
  const database::Server server;
  const database::Game game;
  std::unique_ptr<ChildProcess> cmd;
  std::unique_ptr<InputPipe> stdinPipe;  // null when the process has no input pipe
  // What the starter keeps while the process runs; the exit watcher drops it (its only writer).
  std::shared_ptr<void> whileRunning;
  // The folder the start held, open for as long as the instance lives: the game's library path
  // names it as /proc/<this process>/fd/<n>, so nothing put at the path later is loaded.
  files::Fd folder;
  WallTime startedAt;
  MonoTime startedMono;
  std::unique_ptr<RE2> reReady, reJoin, reLeave, reChat;

  int64_t id() const { return server.ID; }

  // Requested once the exit has been handled (`exited` set): loops that sleep on this token end.
  std::stop_token exitToken() const { return exitStop_.get_token(); }

  // --- guarded by mu ---
  std::mutex mu;
  std::deque<ConsoleLine> console;
  std::set<std::string> players;
  std::map<std::string, OnlineEntry> online;
  std::map<std::string, std::string> playerIDs;
  bool rosterNamed = false;
  // Metrics accumulator and the latest counts of the RCON and query sources (their units).
  double mCPU = 0;
  int64_t mN = 0;
  std::optional<MonoTime> mLast;  // monotonic, so a clock set back does not hold rows back
  int64_t rconCount = 0, qCount = 0;
  WallTime rconAt{}, qAt{};
  bool rconKnown = false, qKnown = false;
  std::optional<PlayerInfo> published;  // the count last stored and sent, none before the first
  bool rconBlocked = false;  // another running server held the RCON port at the start
  bool ready = false, stopping = false, exited = false;
  std::string lastLine;
  bool hasLastLine = false;  // the first line is never a repeat of nothing
  int64_t repeatCount = 0;

  // Console intake.
  void readPipe(int fd, const char* kind);  // owns fd; runs until the stream ends
  // `event`: the reader's reusable payload; null builds a fresh one.
  void handleLine(const char* kind, std::string_view text, LineEvent* event = nullptr);
  void pushLine(std::string_view kind, std::string text);
  void compileRegex();

  // Exit watcher.
  void waitExit();

  // Resource sampler (sampler.cpp): every 3 s until the exit, "server:stats" and about every 15 s
  // a metrics row.
  void pollStats();
  // Adds one sample; stores a row with the mean once 14 s have passed since the last one.
  void sampleMetric(WallTime wall, MonoTime mono, double cpu, double memMb);

  // Player sync with mu held: count, sessions, record, "server:players". The store writes go to
  // the store's writer queue, so a console reader never waits for the disk.
  void syncPlayers();
  void syncOnline(WallTime now, database::PlayerSync& writes);

  // Player tracking (players.cpp, roster.cpp), all with mu held.
  PlayerInfo playerInfo(WallTime now) const;
  // Every source update ends here: the believed count is stored and sent when it changed. Its
  // store write joins `batch` when given (the parser's sync), else it is queued on its own, so
  // counts land in the order they were made.
  void publishPlayers(database::PlayerSync* batch = nullptr);
  void recordRCONCount(int64_t count);
  void recordQueryCount(int64_t count);
  void setRoster(const std::vector<RosterPlayer>& roster);

  // Poller loops (without the lock).
  // `untilReady`: no command goes out before the ready line (Project Zomboid's RCON answers
  // only then).
  void pollRCONPlayers(std::string password, int64_t port, rcon::Timeouts timeouts,
                       bool untilReady = false);
  void pollQueryPlayers(QueryTarget target);

  // Reports through the manager's emitter (which may be absent).
  void emit(const std::string& event, Json payload);
  void statusEvent(std::string_view status);

  // Ends the readers even while the stream stays open (a grandchild holding it).
  void cancelReaders();

  // The readers started; the exit watcher waits for them to drain, up to the manager's bound.
  void readersStarted(int n);

 private:
  void parse(std::string_view text);
  // Appends a line to the ring with mu held, reusing the storage of the line it pushes out.
  void append(WallTime at, std::string_view kind, std::string_view text);
  void emitLine(WallTime at, std::string_view kind, std::string_view text, LineEvent* event);
  void readerDone();
  bool waitReaders();
  std::unique_ptr<RE2> gate_;  // all present patterns as one alternation; null: fewer than two
  std::atomic<bool> readySeen_{false};  // `ready` was set: the ready pattern is no longer tried
  std::stop_source exitStop_;
  int cancelFd_ = -1;
  std::condition_variable readersCv_;  // with mu
  int readersRunning_ = 0;
};

bool isConsoleNoise(std::string_view text);

// A compiled pattern, or null when blank or not valid (recognition switched off, no message).
std::unique_ptr<RE2> compilePattern(std::string_view pattern);

}  // namespace mavol::process
