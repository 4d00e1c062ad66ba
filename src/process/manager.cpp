#include "process/manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "process/lifetime.hpp"

namespace mavol::process {

namespace {
constexpr char kClosing[] = "Mavol is closing";

// The name of this process's descriptor fd as its children read it: their /proc/self is not
// ours. A child runs as this process's user and this process stays dumpable, so the child may
// read its descriptors; and it dies with this process (the exec helper), which keeps the name
// good for its whole life. /proc itself says which pid it knows this process by.
std::string gameFolderName(int fd) {
  char buf[32];
  const ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
  const std::string pid = n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n))
                                                                        : std::to_string(::getpid());
  return fmt::format("/proc/{}/fd/{}", pid, fd);
}
}  // namespace

Manager::Manager(std::shared_ptr<database::DB> db, ManagerOptions options)
    : db_(std::move(db)),
      opts_(options),
      clock_(options.clock ? options.clock : &systemClock()),
      sleeper_(options.sleeper ? options.sleeper : &realSleeper()),
      execHelper_(findExecHelper()) {
  ignoreSigpipe();
}

Manager::~Manager() {
  std::vector<std::shared_ptr<Instance>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& w : all_)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  for (auto& inst : live) {
    {
      std::lock_guard lock(inst->mu);
      inst->stopping = true;
    }
    inst->cmd->killGroup();
    inst->cancelReaders();
  }
  tasks_.joinAll();
}

void Manager::SetEmitter(Emitter emit) {
  auto p = emit ? std::make_shared<const Emitter>(std::move(emit)) : nullptr;
  std::lock_guard lock(emitMu_);
  hasEmit_.store(p != nullptr, std::memory_order_release);
  emit_ = std::move(p);
}

void Manager::SetCrashDir(std::string folder) {
  std::lock_guard lock(dirMu_);
  crashDir_ = std::move(folder);
}

std::string Manager::crashDir() {
  std::lock_guard lock(dirMu_);
  return crashDir_;
}

void Manager::SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

bool Manager::hasEmitter() { return hasEmit_.load(std::memory_order_acquire); }

void Manager::emitEvent(const std::string& event, const Json& payload) {
  std::shared_ptr<const Emitter> e;
  {
    std::lock_guard lock(emitMu_);
    e = emit_;
  }
  if (e) (*e)(event, payload);
}

std::shared_ptr<Instance> Manager::find(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = instances_.find(serverId);
  return it == instances_.end() ? nullptr : it->second;
}

void Manager::remove(int64_t serverId, const Instance* inst) {
  std::lock_guard lock(mu_);
  auto it = instances_.find(serverId);
  if (it != instances_.end() && it->second.get() == inst) instances_.erase(it);
}

bool Manager::IsRunning(int64_t serverId) { return find(serverId) != nullptr; }

std::vector<int64_t> Manager::RunningIDs() {
  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  ids.reserve(instances_.size());
  for (const auto& [id, _] : instances_) ids.push_back(id);
  return ids;
}

Status Manager::Start(database::Server server, database::Game game, std::shared_ptr<void> whileRunning,
                      HeldFolder folder) {
  const int64_t id = server.ID;
  {
    // The check and the claim are one step, so two concurrent starts give one process.
    std::lock_guard lock(mu_);
    if (closing_) return fail(kClosing);
    if (instances_.count(id) || starting_.count(id)) return fail("server is already running");
    starting_.insert(id);
  }
  Status st = startLocked(server, game, whileRunning, folder);
  if (!st) {
    std::lock_guard lock(mu_);
    starting_.erase(id);
  }
  return st;
}

Status Manager::startLocked(database::Server& server, database::Game& game, std::shared_ptr<void>& whileRunning,
                            const HeldFolder& held) {
  const int64_t id = server.ID;
  const int folderFd = held.fd;
  if (trimAscii(server.Directory).empty()) return fail("server has no directory configured");
  const std::string folder = server.Directory;
  // Where this process looks into the folder: the opened one itself, through its magic link, when
  // the caller holds it.
  const std::string at = folderFd >= 0 ? files::heldPath(folderFd) : folder;
  struct stat st;
  if (::stat(at.c_str(), &st) != 0) return fail("server directory not found: " + folder);
  // A server an earlier run left behind (or any other program) is still writing this world.
  if (auto pid = processInFolder(at))
    return fail(fmt::format("another process is already running in this server's folder (pid {})",
                            *pid));

  // The game finds its libraries and Zomboid its cache by this name, long after the start: one of
  // the held folder that no swap at the path changes, where the caller holds it.
  files::Fd kept;
  std::string gameFolder = folder;
  if (folderFd >= 0) {
    kept.reset(::fcntl(folderFd, F_DUPFD_CLOEXEC, 3));
    if (!kept) return fail(files::errnoText("dup", folder, errno));
    gameFolder = gameFolderName(kept.get());
  }

  std::optional<ZomboidLaunch> zomboid;
  if (game.Slug == "project-zomboid" && hooks_.prepareZomboid) {
    auto prepared = hooks_.prepareZomboid(server, game, folderFd, gameFolder);
    if (!prepared) return fail(prepared.error().wrap("prepare Project Zomboid"));
    zomboid = std::move(*prepared);
  }
  LaunchCommand launch =
      buildLaunch(*db_, hooks_.openSealed, server, game, at, zomboid ? &*zomboid : nullptr);
  ensureExecutable(launch.executable, at);
  std::string shown = launch.executable;
  if (folderFd >= 0 && launch.executable.starts_with(at + "/")) {
    // The child starts in the folder, so the executable is named from there; texts name the
    // folder by its path.
    const std::string rel = launch.executable.substr(at.size() + 1);
    launch.executable = "./" + rel;
    shown = paths::join(folder, rel);
  }

  SpawnOptions spawn;
  spawn.executable = launch.executable;
  spawn.argv.reserve(launch.args.size() + 1);
  spawn.argv.push_back(launch.executable);
  spawn.argv.insert(spawn.argv.end(), launch.args.begin(), launch.args.end());
  spawn.env = childEnvironment(currentEnvironment(), gameFolder);
  if (folderFd >= 0) spawn.workDirFd = folderFd;
  else spawn.workDir = folder;
  if (execHelper_.empty())
    return fail(fmt::format("failed to start {}: {} not found beside the program",
                            shown, kExecHelperName));
  spawn.execHelper = execHelper_;

  auto child = std::make_unique<ChildProcess>();
  if (auto p = child->openPipes(spawn); !p) return p;

  auto inst = std::make_shared<Instance>(*this, server, game);
  inst->startedAt = clock_->now();
  inst->startedMono = clock_->monotonic();
  inst->compileRegex();

  if (hooks_.runBootstrap) {
    if (auto b = hooks_.runBootstrap(server, game); !b) {
      (void)db_->Log("warn", "Bootstrap failed for " + game.Slug + ": " + b.error().message, id);
      inst->pushLine("system", "Mavol: bootstrap warning — " + b.error().message);
    }
  }

  if (held.stillAt)
    if (auto there = held.stillAt(); !there) return there;
  if (auto s = child->start(spawn); !s)
    return fail("failed to start " + shown + ": " + s.error().message);
  int outFd = child->releaseStdout(), errFd = child->releaseStderr();
  if (int in = child->releaseStdin(); in >= 0) inst->stdinPipe = std::make_unique<InputPipe>(in);
  inst->cmd = std::move(child);
  inst->whileRunning = std::move(whileRunning);
  inst->folder = std::move(kept);

  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      starting_.erase(id);
      instances_[id] = inst;
      std::erase_if(all_, [](const auto& w) { return w.expired(); });
      all_.push_back(inst);
      registered = true;
    }
  }
  if (!registered) {
    // Shutdown began while the process was being started, and StopAll will not see it.
    inst->cmd->killGroup();
    (void)inst->cmd->wait();
    for (int fd : {outFd, errFd})
      if (fd >= 0) ::close(fd);
    return fail(kClosing);
  }

  {
    // Under the instance lock so that a Stop that slipped in first keeps its "stopping".
    std::lock_guard lock(inst->mu);
    if (!inst->stopping) {
      (void)db_->SetServerStatus(id, "starting");
      inst->statusEvent("starting");
    }
  }
  (void)db_->Log("info", "Starting server: " + server.Name, id);
  (void)db_->AddServerEvent(id, unixSeconds(clock_->now()), "start", "");
  inst->pushLine("system", "Mavol: launching " + paths::baseName(launch.executable));

  int readers = (outFd >= 0) + (errFd >= 0);
  inst->readersStarted(readers);
  if (outFd >= 0) tasks_.spawn([inst, outFd] { inst->readPipe(outFd, "out"); });
  if (errFd >= 0) tasks_.spawn([inst, errFd] { inst->readPipe(errFd, "err"); });
  tasks_.spawn([inst] { inst->waitExit(); });
  if (hooks_.startSampler) hooks_.startSampler(*this, inst);
  if (hooks_.startPlayerPollers) hooks_.startPlayerPollers(*this, inst, zomboid ? &*zomboid : nullptr);
  return ok();
}

Status Manager::Stop(int64_t serverId) {
  auto inst = find(serverId);
  if (!inst) return fail("server is not running");
  {
    std::lock_guard lock(inst->mu);
    // A stop that races the exit leaves the exit's "stopped" in place.
    if (inst->stopping || inst->exited) return ok();
    inst->stopping = true;
    (void)db_->SetServerStatus(serverId, "stopping");
    inst->statusEvent("stopping");
  }
  inst->pushLine("system", "Mavol: stopping server...");

  std::string stopCmd(trimAscii(inst->game.StopCommand));
  if (!stopCmd.empty() && inst->stdinPipe) {
    (void)inst->stdinPipe->write(stopCmd + "\n");
    auto after = opts_.killAfter;
    tasks_.spawn([this, inst, after] {
      if (sleeper_->sleepFor(after, inst->exitToken())) inst->cmd->killGroup();
    });
    return ok();
  }
  inst->cmd->killGroup();
  return ok();
}

void Manager::BeginShutdown() {
  std::lock_guard lock(mu_);
  closing_ = true;
}

void Manager::StopAll() {
  std::vector<std::shared_ptr<Instance>> snapshot;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [_, inst] : instances_) snapshot.push_back(inst);
  }
  for (auto& inst : snapshot) {
    {
      std::lock_guard lock(inst->mu);
      inst->stopping = true;
    }
    inst->cmd->killGroup();
  }
}

Status Manager::SendCommand(int64_t serverId, std::string_view text) {
  auto inst = find(serverId);
  if (!inst) return fail("server is not running");
  if (!inst->stdinPipe) return fail("server has no console input");
  std::string line(text);
  line += '\n';
  if (auto w = inst->stdinPipe->write(line); !w) return w;
  inst->pushLine("cmd", "> " + std::string(text));
  return ok();
}

std::vector<ConsoleLine> Manager::Console(int64_t serverId, int n) {
  auto inst = find(serverId);
  if (!inst) return {};
  std::lock_guard lock(inst->mu);
  size_t size = inst->console.size();
  size_t from = (n > 0 && static_cast<size_t>(n) < size) ? size - static_cast<size_t>(n) : 0;
  return std::vector<ConsoleLine>(inst->console.begin() + static_cast<std::ptrdiff_t>(from),
                                  inst->console.end());
}

void Manager::InjectConsole(int64_t serverId, std::string_view kind, std::string text) {
  if (auto inst = find(serverId)) inst->pushLine(kind, std::move(text));
}

}  // namespace mavol::process
