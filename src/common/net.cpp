#include "common/net.hpp"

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

namespace mavol::net {
namespace {

// Lower-case first letter, but acronyms ("I/O") stay as they are.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int msUntil(Mono::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Mono::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// True when ready, false at the deadline.
Result<bool> pollUntil(int fd, short events, Mono::time_point deadline) {
  for (;;) {
    int ms = msUntil(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) continue;  // poll may wake a little early; the clock decides
    if (errno == EINTR) continue;
    return fail(errnoText(errno));
  }
}

}  // namespace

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

Result<Conn> Conn::dial(std::string_view address, std::chrono::milliseconds timeout,
                        const DialOptions& options) {
  auto deadline = Mono::now() + timeout;
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = options.kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(),
                          &hints, &list);
  if (gai != 0) return fail(fmt::format("lookup {}: {}", address, ::gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

  const std::string context = options.connectContext.empty() ? fmt::format("dial {}", address)
                                                             : options.connectContext;
  Error last("no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error(fmt::format("socket: {}", errnoText(errno)));
      continue;
    }
    Conn c(fd, std::string(address));
    if (options.noDelay && options.kind == Kind::Tcp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return c;
    if (errno != EINPROGRESS) {
      last = Error(fmt::format("{}: {}", context, errnoText(errno)));
      continue;
    }
    auto ready = pollUntil(fd, POLLOUT, deadline);
    if (!ready) return fail(ready.error().wrap(context));
    if (!*ready) return fail(fmt::format("{}: i/o timeout", context), ErrorKind::Timeout);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return c;
    last = Error(fmt::format("{}: {}", context, errnoText(err)));
  }
  return fail(last);
}

Conn::Conn(Conn&& o) noexcept
    : fd_(o.fd_), address_(std::move(o.address_)), deadline_(o.deadline_) {
  o.fd_ = -1;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  std::swap(fd_, o.fd_);
  std::swap(address_, o.address_);
  std::swap(deadline_, o.deadline_);
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Status Conn::wait(short events, const char* op) {
  auto ready = pollUntil(fd_, events, deadline_);
  if (!ready) return fail(ready.error().wrap(fmt::format("{} {}", op, address_)));
  if (!*ready) return fail(fmt::format("{} {}: i/o timeout", op, address_), ErrorKind::Timeout);
  return ok();
}

Status Conn::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto w = wait(POLLOUT, "write to"); !w) return w;
      continue;
    }
    return fail(fmt::format("write to {}: {}", address_, errnoText(errno)));
  }
  return ok();
}

Result<std::size_t> Conn::readSome(char* out, std::size_t cap) {
  for (;;) {
    ssize_t n = ::recv(fd_, out, cap, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto w = wait(POLLIN, "read from"); !w) return fail(w.error());
      continue;
    }
    return fail(fmt::format("read from {}: {}", address_, errnoText(errno)));
  }
}

}  // namespace mavol::net
