// Console capture: readers, noise, repeat folding, the ring of lines and the output parser.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "process/manager.hpp"

namespace mavol::process {

namespace {

const RE2& xuidPattern() {
  static const RE2 re("xuid:\\s*(\\d+)");
  return re;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Unanchored match filling groups[0] (whole match) .. groups[n].
bool matchGroups(const RE2& re, std::string_view text, std::vector<std::string_view>& groups) {
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sp(static_cast<size_t>(n) + 1);
  re2::StringPiece in(text.data(), text.size());
  if (!re.Match(in, 0, in.size(), RE2::UNANCHORED, sp.data(), n + 1)) return false;
  groups.clear();
  for (auto& s : sp) groups.emplace_back(s.data() ? std::string_view(s.data(), s.size())
                                                  : std::string_view());
  return true;
}

bool matches(const RE2& re, std::string_view text) {
  re2::StringPiece in(text.data(), text.size());
  return re.Match(in, 0, in.size(), RE2::UNANCHORED, nullptr, 0);
}

std::string captured(const std::vector<std::string_view>& groups) {
  return std::string(utf8::trim(groups.size() > 1 ? groups[1] : groups[0]));
}

}  // namespace

bool isConsoleNoise(std::string_view text) {
  // Every line is checked; find skips to the rare first letters with memchr.
  return contains(text, "GetNumberOfConsoleInputEvents") ||
         contains(text, "CTextConsoleWin32::GetLine") || contains(text, "unexpected long frame");
}

std::unique_ptr<RE2> compilePattern(std::string_view pattern) {
  if (trimAscii(pattern).empty()) return nullptr;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

Instance::Instance(Manager& m, database::Server s, database::Game g)
    : mgr(m), server(std::move(s)), game(std::move(g)),
      cancelFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Instance::~Instance() {
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

void Instance::compileRegex() {
  reReady = compilePattern(game.ConsoleReadyRegex);
  auto [join, leave] = logRegexes(game);
  reJoin = compilePattern(join);
  reLeave = compilePattern(leave);
  reChat = compilePattern(game.ConsoleChatRegex);

  // One search for "could any pattern match?": most lines match none, and one pass over the
  // alternation costs far less than a pass per pattern. Each pattern is valid on its own, so
  // each one in a group of its own keeps its meaning (flags stay inside the group).
  std::string any;
  int present = 0;
  for (const RE2* re : {reReady.get(), reJoin.get(), reLeave.get(), reChat.get()}) {
    if (!re) continue;
    any += (present++ ? "|(?:" : "(?:") + re->pattern() + ")";
  }
  if (present < 2) return;
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_never_capture(true);
  gate_ = std::make_unique<RE2>(any, opts);
  if (!gate_->ok()) gate_.reset();  // too big together: each pattern is tried on its own
}

void Instance::emit(const std::string& event, Json payload) {
  mgr.emitEvent(event, payload);
}

void Instance::statusEvent(std::string_view status) {
  if (!mgr.hasEmitter()) return;
  Json p = Json::object();
  p["serverId"] = id();
  p["status"] = status;
  emit("server:status", std::move(p));
}

void Instance::cancelReaders() {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(cancelFd_, &one, sizeof one);
}

void Instance::readersStarted(int n) {
  std::lock_guard lock(mu);
  readersRunning_ += n;
}

void Instance::readerDone() {
  {
    std::lock_guard lock(mu);
    --readersRunning_;
  }
  readersCv_.notify_all();
}

bool Instance::waitReaders() {
  std::unique_lock lock(mu);
  return readersCv_.wait_for(lock, mgr.options().drainTimeout,
                             [&] { return readersRunning_ <= 0; });
}

void Instance::readPipe(int fd, const char* kind) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::vector<char> buf(64 * 1024);
  LineEvent event(id());
  std::string partial;    // a line not yet ended, at most kMaxLineBytes
  bool skipping = false;  // the rest of a line that was cut at the limit

  auto deliver = [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (utf8::valid(line))
      handleLine(kind, line, &event);
    else
      handleLine(kind, utf8::sanitize(line), &event);
  };
  // A segment of the stream up to (not including) a line break, or the stream's tail.
  auto take = [&](std::string_view seg, bool ended) {
    if (skipping) {
      if (ended) skipping = false;
      return;
    }
    if (partial.size() + seg.size() > kMaxLineBytes) {
      // Cut at the limit on a character boundary and skip to the line's end.
      size_t room = kMaxLineBytes - partial.size();
      partial.append(utf8::cutBytes(seg.substr(0, std::min(seg.size(), room + 3)), room));
      deliver(partial);
      partial.clear();
      skipping = !ended;
      return;
    }
    if (!ended) {
      partial.append(seg);
      return;
    }
    if (partial.empty()) {
      deliver(seg);
    } else {
      partial.append(seg);
      deliver(partial);
      partial.clear();
    }
  };

  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        const void* nl = memchr(chunk.data(), '\n', chunk.size());
        if (!nl) {
          take(chunk, false);
          break;
        }
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
        take(chunk.substr(0, len), true);
        chunk.remove_prefix(len + 1);
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && (fds[1].revents & POLLIN)) break;
  }
  if (!partial.empty() && !skipping) deliver(partial);
  ::close(fd);
  readerDone();
}

LineEvent::LineEvent(int64_t serverId) : payload(Json::object()) {
  payload["serverId"] = serverId;
  Json& line = payload["line"] = Json::object();
  time = &(line["time"] = std::string()).get_ref<std::string&>();
  kind = &(line["kind"] = std::string()).get_ref<std::string&>();
  text = &(line["text"] = std::string()).get_ref<std::string&>();
}

void Instance::append(WallTime at, std::string_view kind, std::string_view text) {
  if (console.size() < kConsoleLines) {
    console.push_back(ConsoleLine{at, std::string(kind), std::string(text)});
    return;
  }
  ConsoleLine oldest = std::move(console.front());
  console.pop_front();
  oldest.Time = at;
  oldest.Kind.assign(kind);
  oldest.Text.assign(text);
  console.push_back(std::move(oldest));
}

void Instance::emitLine(WallTime at, std::string_view kind, std::string_view text,
                        LineEvent* event) {
  std::optional<LineEvent> fresh;
  if (!event) event = &fresh.emplace(id());
  formatLineTime(at, *event->time);
  event->kind->assign(kind);
  event->text->assign(text);
  mgr.emitEvent("server:console", event->payload);
}

void Instance::handleLine(const char* kind, std::string_view text, LineEvent* event) {
  if (isConsoleNoise(text)) return;
  WallTime at;
  int64_t n;
  std::string notice;
  {
    // Folding and the ring in one step: a line takes the lock once, a repeat costs a comparison.
    std::lock_guard lock(mu);
    if (hasLastLine && text == lastLine) {
      ++repeatCount;
      return;
    }
    at = mgr.clock().now();
    n = repeatCount;
    repeatCount = 0;
    lastLine.assign(text);
    hasLastLine = true;
    if (n > 0) {
      notice = fmt::format("Mavol: (previous line repeated {} more time{})", n, n == 1 ? "" : "s");
      append(at, "system", notice);
    }
    append(at, kind, text);
  }
  if (mgr.hasEmitter()) {
    if (n > 0) emitLine(at, "system", notice, event);
    emitLine(at, kind, text, event);
  }
  parse(text);
}

void Instance::pushLine(std::string_view kind, std::string text) {
  const WallTime at = mgr.clock().now();
  {
    std::lock_guard lock(mu);
    append(at, kind, text);
  }
  if (mgr.hasEmitter()) emitLine(at, kind, text, nullptr);
}

void Instance::parse(std::string_view text) {
  // The patterns never change, so the matching runs before the lock, and a line that matches
  // nothing (most of them) never takes it. Each pattern is first tried without groups: RE2 then
  // runs its fastest search and stops at the first match.
  if (gate_ && !matches(*gate_, text)) return;
  const bool bot = (reJoin || reLeave) && contains(text, "<BOT>");
  std::vector<std::string_view> join, leave, chat;
  const bool isReady = reReady && !readySeen_.load(std::memory_order_relaxed) &&
                       matches(*reReady, text);
  const bool joined = !bot && reJoin && matches(*reJoin, text) && matchGroups(*reJoin, text, join);
  const bool left =
      !bot && reLeave && matches(*reLeave, text) && matchGroups(*reLeave, text, leave);
  const bool said = reChat && matches(*reChat, text) && matchGroups(*reChat, text, chat);
  if (!isReady && !joined && !left && !said) return;

  std::lock_guard lock(mu);
  auto& db = mgr.db();
  if (isReady && !ready) {
    ready = true;
    readySeen_.store(true, std::memory_order_relaxed);
    // A ready line that comes after a stop began (or after the exit) must not move the status
    // back to "running".
    if (!stopping && !exited) {
      (void)db.SetServerStatus(id(), "running");
      statusEvent("running");
    }
    (void)db.Log("info", "Server ready: " + server.Name, id());
  }
  // Nobody joins or leaves a process that has ended: its sessions are closed already.
  if (joined && !exited) {
    std::string name = captured(join);
    players.insert(name);
    std::vector<std::string_view> x;
    if (game.Slug == "minecraft-bedrock" && matchGroups(xuidPattern(), text, x))
      playerIDs[name] = std::string(x[1]);
    syncPlayers();
  }
  if (left && !exited) {
    players.erase(captured(leave));
    syncPlayers();
  }
  if (said && mgr.hasEmitter()) {
    Json p = Json::object();
    p["serverId"] = id();
    p["player"] = chat.size() >= 3 ? std::string(chat[1]) : std::string();
    p["message"] = std::string(chat.back());
    emit("server:chat", std::move(p));
  }
}

void Instance::syncPlayers() {
  database::PlayerSync writes;
  syncOnline(mgr.clock().now(), writes);
  // While RCON or a probe is believed, the set of names does not change the count.
  publishPlayers(&writes);
  if (writes.present.empty() && writes.left.empty() && !writes.count) return;
  const int64_t sid = id();
  mgr.db().Enqueue([sid, writes = std::move(writes)](database::DB& db) {
    (void)db.SyncPlayers(sid, writes);
  });
}

void Instance::syncOnline(WallTime now, database::PlayerSync& writes) {
  for (const auto& name : players) {
    auto [it, added] = online.try_emplace(name, OnlineEntry{"", now});
    if (added && mgr.hasEmitter()) {
      Json p = Json::object();
      p["serverId"] = id();
      p["player"] = name;
      emit("server:playerjoin", std::move(p));
    }
    bool learned = false;
    if (auto idIt = playerIDs.find(name);
        idIt != playerIDs.end() && !idIt->second.empty() && idIt->second != it->second.id) {
      it->second.id = idIt->second;
      learned = true;
    }
    // The store opens a session for a name with none open and fills in an id learned later; a
    // player already recorded with this id needs no write at all.
    if (added || learned)
      writes.present.push_back({name, it->second.id, unixSeconds(it->second.joined)});
  }
  writes.leftAt = unixSeconds(now);
  for (auto it = online.begin(); it != online.end();) {
    if (players.count(it->first)) {
      ++it;
      continue;
    }
    std::string name = it->first;
    it = online.erase(it);
    playerIDs.erase(name);
    writes.left.push_back(name);
    if (mgr.hasEmitter()) {
      Json p = Json::object();
      p["serverId"] = id();
      p["player"] = name;
      emit("server:playerleave", std::move(p));
    }
  }
}

}  // namespace mavol::process
