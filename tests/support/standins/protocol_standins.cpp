#include "support/standins/protocol_standins.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace mavol::standins {
namespace {

// ---- sockets shared by every stand-in ---------------------------------------------------------

[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string("stand-in: ") + what + ": " + std::strerror(errno));
}

// A socket bound to 127.0.0.1 on an ephemeral port.
int bindLoopback(int type, uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  if (type == SOCK_STREAM && ::listen(fd, 16) != 0) die("listen");
  return fd;
}

// Blocks until fd is readable; false when the stop event fired first.
bool waitReadable(int fd, int stopFd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// false when the client went away (nothing to report).
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sleeps unless the stop event fires first (then false).
bool pauseUnlessStopped(int stopFd, std::chrono::milliseconds gap) {
  pollfd p{stopFd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(gap.count()));
  while (r < 0 && errno == EINTR);
  return r == 0;
}

// Reads from one TCP connection, giving up when the client closes or the server stops.
class StreamIn {
 public:
  StreamIn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  bool exactly(std::string& out, size_t n) {
    out.clear();
    while (out.size() < n) {
      if (pos_ == buf_.size()) {
        if (!waitReadable(fd_, stopFd_)) return false;
        char tmp[4096];
        ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf_.assign(tmp, static_cast<size_t>(r));
        pos_ = 0;
      }
      size_t take = std::min(n - out.size(), buf_.size() - pos_);
      out.append(buf_, pos_, take);
      pos_ += take;
    }
    return true;
  }
  bool byte(uint8_t& b) {
    std::string one;
    if (!exactly(one, 1)) return false;
    b = static_cast<uint8_t>(one[0]);
    return true;
  }

 private:
  int fd_, stopFd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Accepts connections and serves each on a thread of its own until stopped.
class TcpService {
 public:
  using Serve = std::function<void(int fd, int stopFd)>;

  explicit TcpService(Serve serve) : serve_(std::move(serve)) {
    fd_ = bindLoopback(SOCK_STREAM, port_);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) die("eventfd");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpService() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    ::close(stopFd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }
  bool waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, timeout, [this] { return open_ == 0; });
  }

 private:
  void acceptLoop() {
    while (waitReadable(fd_, stopFd_)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++open_;
      }
      ++accepted_;
      workers_.emplace_back([this, c] {
        serve_(c, stopFd_);
        ::close(c);
        std::lock_guard lock(mu_);
        --open_;
        idle_.notify_all();
      });
    }
  }

  Serve serve_;
  int fd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched only by the acceptor, then by the destructor
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  int open_ = 0;
};

// Answers datagrams one by one: the handler's reply (if any) goes back to the sender.
class UdpService {
 public:
  using Handle = std::function<std::optional<std::string>(const std::string& datagram)>;

  explicit UdpService(Handle handle) : handle_(std::move(handle)) {
    fd_ = bindLoopback(SOCK_DGRAM, port_);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) die("eventfd");
    thread_ = std::thread([this] { loop(); });
  }
  ~UdpService() {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stopFd_);
  }
  uint16_t port() const { return port_; }

 private:
  void loop() {
    while (waitReadable(fd_, stopFd_)) {
      char buf[65536];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (auto reply = handle_(std::string(buf, static_cast<size_t>(n))))
        ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Handle handle_;
  int fd_ = -1;
  int stopFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string loopbackAddress(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

void putLE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
int32_t getLE32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return static_cast<int32_t>(v);
}
void putBE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void putBE64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// ---- Source RCON --------------------------------------------------------------------------------

std::string rconPacketBytes(int32_t id, int32_t type, std::string_view body) {
  std::string out;
  putLE32(out, static_cast<uint32_t>(10 + body.size()));
  putLE32(out, static_cast<uint32_t>(id));
  putLE32(out, static_cast<uint32_t>(type));
  out.append(body);
  out.append(2, '\0');
  return out;
}

std::string rconSizeOnly(int32_t size) {
  std::string out;
  putLE32(out, static_cast<uint32_t>(size));
  return out;
}

struct RconServer::State {
  mutable std::mutex mu;
  Options options;
  Handler handler;
  std::map<std::string, std::string> replies;
  std::vector<RconPacket> received;
  std::vector<std::string> commands;
  std::unique_ptr<TcpService> service;

  std::vector<std::string> defaultAnswer(const RconPacket& cmd) {
    std::string text;
    {
      std::lock_guard lock(mu);
      if (auto it = replies.find(cmd.body); it != replies.end()) text = it->second;
      else if (cmd.body.starts_with("echo ")) text = cmd.body.substr(5);
    }
    return {rconPacketBytes(cmd.id, kRconResponseValue, text)};
  }

  void serve(int fd, int stopFd) {
    StreamIn in(fd, stopFd);
    bool authed = false;
    for (;;) {
      std::string head, rest;
      if (!in.exactly(head, 4)) return;
      int32_t size = getLE32(head, 0);
      if (size < 10 || size > (1 << 20)) return;  // not a client we understand
      if (!in.exactly(rest, static_cast<size_t>(size))) return;
      RconPacket p;
      p.id = getLE32(rest, 0);
      p.type = getLE32(rest, 4);
      p.body = rest.substr(8, rest.size() - 10);
      p.wire = head + rest;

      Options opts;
      Handler h;
      {
        std::lock_guard lock(mu);
        received.push_back(p);
        opts = options;
        h = handler;
        if (p.type == kRconExecCommand && authed) commands.push_back(p.body);
      }
      if (opts.silent) continue;
      if (p.type == kRconAuth) {
        authed = p.body == opts.password;
        if (opts.authAnswer) {
          sendAll(fd, *opts.authAnswer);
          continue;
        }
        if (opts.emptyPacketBeforeAuth) sendAll(fd, rconPacketBytes(p.id, kRconResponseValue, ""));
        sendAll(fd, rconPacketBytes(authed ? p.id : -1, kRconAuthResponse, ""));
        continue;
      }
      if (p.type != kRconExecCommand || !authed) continue;
      bool first = true;
      for (const auto& chunk : h ? h(p) : defaultAnswer(p)) {
        if (!first && opts.replyGap.count() > 0 && !pauseUnlessStopped(stopFd, opts.replyGap))
          return;
        first = false;
        if (!sendAll(fd, chunk)) return;
      }
    }
  }
};

RconServer::RconServer() : RconServer(Options{}) {}

RconServer::RconServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  State* s = state_.get();
  state_->service = std::make_unique<TcpService>([s](int fd, int stopFd) { s->serve(fd, stopFd); });
}

RconServer::~RconServer() { state_->service.reset(); }

uint16_t RconServer::port() const { return state_->service->port(); }
std::string RconServer::address() const { return loopbackAddress(port()); }

void RconServer::setOptions(Options options) {
  std::lock_guard lock(state_->mu);
  state_->options = std::move(options);
}
void RconServer::setHandler(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}
void RconServer::setReply(std::string command, std::string text) {
  std::lock_guard lock(state_->mu);
  state_->replies[std::move(command)] = std::move(text);
}
std::vector<RconPacket> RconServer::received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}
std::vector<std::string> RconServer::commands() const {
  std::lock_guard lock(state_->mu);
  return state_->commands;
}
int RconServer::connections() const { return state_->service->connections(); }
bool RconServer::waitIdle(std::chrono::milliseconds timeout) const {
  return state_->service->waitIdle(timeout);
}

// ---- A2S_INFO -----------------------------------------------------------------------------------

namespace {
const std::string kA2SInfoRequest = std::string("\xFF\xFF\xFF\xFF" "TSource Engine Query") + '\0';
}

std::string a2sInfoBytes(const A2SInfoReply& i) {
  std::string out("\xFF\xFF\xFF\xFF" "I");
  out.push_back(static_cast<char>(i.protocol));
  for (const std::string* s : {&i.name, &i.map, &i.folder, &i.game}) {
    out += *s;
    out.push_back('\0');
  }
  putLE16(out, i.appId);
  out.push_back(static_cast<char>(i.players));
  out.push_back(static_cast<char>(i.maxPlayers));
  out.push_back(static_cast<char>(i.bots));
  out.push_back(i.serverType);
  out.push_back(i.environment);
  out.push_back(static_cast<char>(i.visibility));
  out.push_back(static_cast<char>(i.vac));
  out += i.version;
  out.push_back('\0');
  if (i.gamePort) {
    out.push_back(static_cast<char>(0x80));
    putLE16(out, *i.gamePort);
  } else {
    out.push_back('\0');
  }
  return out;
}

struct A2SServer::State {
  mutable std::mutex mu;
  Options options;
  std::string challenge = "\x4D\x56\x21\x07";
  std::vector<std::string> requests;
  std::unique_ptr<UdpService> service;

  std::optional<std::string> handle(const std::string& d) {
    std::lock_guard lock(mu);
    requests.push_back(d);
    if (options.silent) return std::nullopt;
    if (d.compare(0, kA2SInfoRequest.size(), kA2SInfoRequest) != 0) return std::nullopt;
    bool hasChallenge = d.size() >= kA2SInfoRequest.size() + 4 &&
                        d.compare(kA2SInfoRequest.size(), 4, challenge) == 0;
    if (options.alwaysChallenge || (options.challenge && !hasChallenge))
      return std::string("\xFF\xFF\xFF\xFF" "A") + challenge;
    if (options.rawReply) return *options.rawReply;
    return a2sInfoBytes(options.info);
  }
};

A2SServer::A2SServer() : A2SServer(Options{}) {}
A2SServer::A2SServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  State* s = state_.get();
  state_->service = std::make_unique<UdpService>([s](const std::string& d) { return s->handle(d); });
}
A2SServer::~A2SServer() { state_->service.reset(); }
uint16_t A2SServer::port() const { return state_->service->port(); }
std::string A2SServer::address() const { return loopbackAddress(port()); }
void A2SServer::setOptions(Options options) {
  std::lock_guard lock(state_->mu);
  state_->options = std::move(options);
}
void A2SServer::setPlayers(uint8_t players, uint8_t bots) {
  std::lock_guard lock(state_->mu);
  state_->options.info.players = players;
  state_->options.info.bots = bots;
}
std::string A2SServer::challengeBytes() const {
  std::lock_guard lock(state_->mu);
  return state_->challenge;
}
std::vector<std::string> A2SServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// ---- Minecraft Server List Ping -----------------------------------------------------------------

std::string slpVarInt(int32_t value) {
  std::string out;
  auto u = static_cast<uint32_t>(value);
  do {
    uint8_t b = u & 0x7F;
    u >>= 7;
    if (u) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (u);
  return out;
}

namespace {

std::string slpFrame(std::string_view payload) {
  return slpVarInt(static_cast<int32_t>(payload.size())) + std::string(payload);
}

// VarInt from a byte source; false on end of input or more than five bytes.
template <class Next>
bool slpReadVarInt(Next next, int32_t& out) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    uint8_t b;
    if (!next(b)) return false;
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      out = static_cast<int32_t>(v);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string slpStatusJson(int online, int max, std::string_view description) {
  nlohmann::json j = {
      {"version", {{"name", "1.20.4"}, {"protocol", 765}}},
      {"players", {{"max", max}, {"online", online}, {"sample", nlohmann::json::array()}}},
      {"description", {{"text", std::string(description)}}},
  };
  return j.dump();
}

std::string slpStatusResponse(std::string_view json) {
  return slpFrame(slpVarInt(0) + slpVarInt(static_cast<int32_t>(json.size())) + std::string(json));
}

struct SlpServer::State {
  mutable std::mutex mu;
  Options options;
  std::vector<SlpHandshake> handshakes;
  std::vector<std::string> packets;
  std::unique_ptr<TcpService> service;

  void serve(int fd, int stopFd) {
    StreamIn in(fd, stopFd);
    int32_t phase = 0;  // 0 handshaking, 1 status
    for (;;) {
      int32_t len;
      if (!slpReadVarInt([&](uint8_t& b) { return in.byte(b); }, len)) return;
      if (len < 1 || len > (1 << 16)) return;
      std::string payload;
      if (!in.exactly(payload, static_cast<size_t>(len))) return;
      size_t pos = 0;
      auto next = [&](uint8_t& b) {
        if (pos >= payload.size()) return false;
        b = static_cast<uint8_t>(payload[pos++]);
        return true;
      };
      int32_t id;
      if (!slpReadVarInt(next, id)) return;
      Options opts;
      {
        std::lock_guard lock(mu);
        packets.push_back(payload);
        opts = options;
      }
      if (phase == 0 && id == 0) {
        SlpHandshake h;
        int32_t hostLen;
        if (!slpReadVarInt(next, h.protocol) || !slpReadVarInt(next, hostLen) || hostLen < 0 ||
            pos + static_cast<size_t>(hostLen) + 2 > payload.size())
          return;
        h.host = payload.substr(pos, static_cast<size_t>(hostLen));
        pos += static_cast<size_t>(hostLen);
        h.port = static_cast<uint16_t>((static_cast<uint8_t>(payload[pos]) << 8) |
                                       static_cast<uint8_t>(payload[pos + 1]));
        pos += 2;
        if (!slpReadVarInt(next, h.nextState)) return;
        {
          std::lock_guard lock(mu);
          handshakes.push_back(h);
        }
        if (h.nextState != 1) return;  // only the status state is played
        phase = 1;
      } else if (phase == 1 && id == 0) {
        if (opts.silent) continue;
        sendAll(fd, opts.rawReply ? *opts.rawReply : slpStatusResponse(opts.status));
      } else if (phase == 1 && id == 1) {
        sendAll(fd, slpFrame(payload));  // pong: the ping's payload echoed
      } else {
        return;
      }
    }
  }
};

SlpServer::SlpServer() : SlpServer(Options{}) {}
SlpServer::SlpServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  State* s = state_.get();
  state_->service = std::make_unique<TcpService>([s](int fd, int stopFd) { s->serve(fd, stopFd); });
}
SlpServer::~SlpServer() { state_->service.reset(); }
uint16_t SlpServer::port() const { return state_->service->port(); }
std::string SlpServer::address() const { return loopbackAddress(port()); }
void SlpServer::setOptions(Options options) {
  std::lock_guard lock(state_->mu);
  state_->options = std::move(options);
}
void SlpServer::setPlayers(int online, int max) {
  std::lock_guard lock(state_->mu);
  state_->options.status = slpStatusJson(online, max);
}
std::vector<SlpHandshake> SlpServer::handshakes() const {
  std::lock_guard lock(state_->mu);
  return state_->handshakes;
}
std::vector<std::string> SlpServer::packets() const {
  std::lock_guard lock(state_->mu);
  return state_->packets;
}

// ---- RakNet unconnected ping --------------------------------------------------------------------

namespace {
const std::string kRakNetMagic("\x00\xFF\xFF\x00\xFE\xFE\xFE\xFE\xFD\xFD\xFD\xFD\x12\x34\x56\x78", 16);
constexpr uint8_t kIdUnconnectedPing = 0x01;
constexpr uint8_t kIdUnconnectedPingOpen = 0x02;
constexpr uint8_t kIdUnconnectedPong = 0x1C;
}  // namespace

std::string bedrockPongText(int players, int max, int port) {
  return "MCPE;Mavol test server;622;1.20.40;" + std::to_string(players) + ";" +
         std::to_string(max) + ";1234567890123456789;Bedrock level;Survival;1;" +
         std::to_string(port) + ";" + std::to_string(port + 1) + ";";
}

std::string rakNetPongBytes(uint64_t time, uint64_t serverGuid, std::string_view text) {
  std::string out;
  out.push_back(static_cast<char>(kIdUnconnectedPong));
  putBE64(out, time);
  putBE64(out, serverGuid);
  out += kRakNetMagic;
  putBE16(out, static_cast<uint16_t>(text.size()));
  out.append(text);
  return out;
}

struct RakNetPongServer::State {
  mutable std::mutex mu;
  Options options;
  std::vector<std::string> pings;
  std::unique_ptr<UdpService> service;

  std::optional<std::string> handle(const std::string& d) {
    std::lock_guard lock(mu);
    pings.push_back(d);
    if (options.silent || d.size() < 33) return std::nullopt;
    auto id = static_cast<uint8_t>(d[0]);
    if ((id != kIdUnconnectedPing && id != kIdUnconnectedPingOpen) ||
        d.compare(9, 16, kRakNetMagic) != 0)
      return std::nullopt;
    if (options.rawReply) return *options.rawReply;
    uint64_t time = 0;
    for (int i = 1; i <= 8; ++i) time = (time << 8) | static_cast<uint8_t>(d[i]);
    return rakNetPongBytes(time, options.guid, options.text);
  }
};

RakNetPongServer::RakNetPongServer() : RakNetPongServer(Options{}) {}
RakNetPongServer::RakNetPongServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  State* s = state_.get();
  state_->service = std::make_unique<UdpService>([s](const std::string& d) { return s->handle(d); });
}
RakNetPongServer::~RakNetPongServer() { state_->service.reset(); }
uint16_t RakNetPongServer::port() const { return state_->service->port(); }
std::string RakNetPongServer::address() const { return loopbackAddress(port()); }
void RakNetPongServer::setOptions(Options options) {
  std::lock_guard lock(state_->mu);
  state_->options = std::move(options);
}
void RakNetPongServer::setPlayers(int players, int max) {
  std::lock_guard lock(state_->mu);
  state_->options.text = bedrockPongText(players, max);
}
std::vector<std::string> RakNetPongServer::pings() const {
  std::lock_guard lock(state_->mu);
  return state_->pings;
}

}  // namespace mavol::standins
