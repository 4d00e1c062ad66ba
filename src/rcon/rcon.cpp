#include "rcon/rcon.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/core.h>

namespace mavol::rcon {
namespace {

using Mono = std::chrono::steady_clock;

constexpr int32_t kAuthId = 1;
constexpr int32_t kCommandId = 2;
constexpr int32_t kTypeAuth = 3;
constexpr int32_t kTypeCommand = 2;
constexpr int32_t kTypeResponse = 0;

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

int msUntil(Mono::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Mono::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false on time-out.
Result<bool> waitFor(int fd, short events, Mono::time_point deadline) {
  for (;;) {
    int ms = msUntil(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) continue;  // re-check the clock: poll may wake a little early
    if (errno == EINTR) continue;
    return fail(errnoText(errno));
  }
}

// "host:port", with brackets around an IPv6 host.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return fail(fmt::format("address {}: missing port in address", address));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return fail(fmt::format("address {}: too many colons in address", address));
  return std::pair{std::string(host), std::string(port)};
}

Result<Socket> dial(std::string_view address, std::chrono::milliseconds timeout) {
  auto deadline = Mono::now() + timeout;
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(),
                          &hints, &list);
  if (gai != 0) return fail(fmt::format("lookup {}: {}", address, ::gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  Error last("no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      last = Error(fmt::format("socket: {}", errnoText(errno)));
      continue;
    }
    // Each packet goes out at once; the server answers packet by packet.
    int one = 1;
    ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = Error(fmt::format("connect: {}", errnoText(errno)));
      continue;
    }
    auto ready = waitFor(s.fd(), POLLOUT, deadline);
    if (!ready) return fail(ready.error().wrap("connect"));
    if (!*ready) return fail("connect: i/o timeout", ErrorKind::Timeout);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return s;
    last = Error(fmt::format("connect: {}", errnoText(err)));
  }
  return fail(last);
}

class Conn {
 public:
  Conn(Socket s, std::string address) : sock_(std::move(s)), address_(std::move(address)) {}

  void setDeadline(Mono::time_point d) { deadline_ = d; }

  Status writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(sock_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto ready = waitFor(sock_.fd(), POLLOUT, deadline_);
        if (!ready) return fail(ready.error().wrap(fmt::format("write to {}", address_)));
        if (!*ready) return fail(fmt::format("write to {}: i/o timeout", address_), ErrorKind::Timeout);
        continue;
      }
      return fail(fmt::format("write to {}: {}", address_, errnoText(errno)));
    }
    return ok();
  }

  // Exactly n bytes before the deadline.
  Status readFull(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(sock_.fd(), out + got, n - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) {
        if (got == 0 && !midPacket_)
          return fail(fmt::format("read from {}: connection closed", address_));
        return fail(fmt::format("read from {}: connection closed mid-packet", address_));
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto ready = waitFor(sock_.fd(), POLLIN, deadline_);
        if (!ready) return fail(ready.error().wrap(fmt::format("read from {}", address_)));
        if (!*ready) return fail(fmt::format("read from {}: i/o timeout", address_), ErrorKind::Timeout);
        continue;
      }
      return fail(fmt::format("read from {}: {}", address_, errnoText(errno)));
    }
    return ok();
  }

  void setMidPacket(bool v) { midPacket_ = v; }

 private:
  Socket sock_;
  std::string address_;
  Mono::time_point deadline_{};
  bool midPacket_ = false;
};

void putLE32(std::string& out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

int32_t getLE32(const char* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

struct Packet {
  int32_t id = 0;
  int32_t type = 0;
  std::string body;
};

// Size and payload in one write: some servers mis-read a packet whose size arrives alone.
Status writePacket(Conn& c, int32_t id, int32_t type, std::string_view body) {
  std::string buf;
  buf.reserve(4 + 8 + body.size() + 2);
  putLE32(buf, static_cast<int32_t>(4 + 4 + body.size() + 2));
  putLE32(buf, id);
  putLE32(buf, type);
  buf.append(body);
  buf.append(2, '\0');
  return c.writeAll(buf);
}

Result<Packet> readPacket(Conn& c) {
  char head[4];
  c.setMidPacket(false);
  if (auto r = c.readFull(head, 4); !r) return fail(r.error());
  int32_t size = getLE32(head);
  if (size < kMinPacketSize || size > kMaxPacketSize)
    return fail(fmt::format("invalid RCON packet size {}", size));
  std::string rest(static_cast<size_t>(size), '\0');
  c.setMidPacket(true);
  if (auto r = c.readFull(rest.data(), rest.size()); !r) return fail(r.error());
  Packet p;
  p.id = getLE32(rest.data());
  p.type = getLE32(rest.data() + 4);
  // The two terminator bytes are dropped unchecked: servers disagree on them.
  p.body = rest.substr(8, rest.size() - 10);
  return p;
}

std::string trimReply(std::string_view s) {
  auto junk = [](char ch) {
    return ch == '\0' || ch == ' ' || ch == '\r' || ch == '\n' || ch == '\t';
  };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::string> Exec(std::string_view address, std::string_view password,
                         std::string_view command, const Timeouts& timeouts) {
  auto sock = dial(address, timeouts.connect);
  if (!sock)
    return fail(fmt::format("cannot reach RCON at {}: {}", address, sock.error().message),
                sock.error().kind);
  Conn conn(std::move(*sock), std::string(address));
  conn.setDeadline(Mono::now() + timeouts.exchange);

  if (auto w = writePacket(conn, kAuthId, kTypeAuth, password); !w) return fail(w.error());

  auto answer = readPacket(conn);
  if (!answer) return fail(answer.error());
  int32_t authId = answer->id;
  // Source servers send an empty response value ahead of the authentication answer.
  if (answer->type == kTypeResponse || (authId != kAuthId && authId != -1)) {
    auto next = readPacket(conn);
    if (!next) return fail(next.error());
    authId = next->id;
  }
  if (authId == -1) return fail("RCON authentication failed \u2014 wrong password?");

  if (auto w = writePacket(conn, kCommandId, kTypeCommand, command); !w) return fail(w.error());
  conn.setDeadline(Mono::now() + timeouts.exchange);

  // The reply may span several packets and has no end marker: it ends with a pause.
  std::string reply;
  bool gotReply = false;
  Error ended;
  for (;;) {
    auto p = readPacket(conn);
    if (!p) {
      ended = p.error();
      break;
    }
    if (p->id != kCommandId) continue;
    reply += p->body;
    gotReply = true;
    if (reply.size() >= kMaxReplyBytes) break;
    conn.setDeadline(Mono::now() + timeouts.quiet);
  }
  if (gotReply) return trimReply(reply);
  return fail(ended);
}

}  // namespace mavol::rcon
