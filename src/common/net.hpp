#pragma once
// Sockets of the game-server clients: dial with a time-out, then every read and write under one
// deadline.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace mavol::net {

using Mono = std::chrono::steady_clock;

// "host:port" (brackets around an IPv6 host). Errors: "address <a>: missing port in address",
// "address <a>: too many colons in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

enum class Kind { Tcp, Udp };

struct DialOptions {
  // UDP: a connected socket, so replies from any other address are dropped by the kernel and an
  // ICMP refusal shows up as an error.
  Kind kind = Kind::Tcp;
  // TCP_NODELAY, for protocols whose small packets are answered one by one.
  bool noDelay = false;
  // What a failed connect is reported under; empty means "dial <address>".
  std::string connectContext;
};

class Conn {
 public:
  // Connects within the time-out. Errors: the address error, "lookup <a>: <cause>",
  // "socket: <cause>", "<context>: <cause>" and "<context>: i/o timeout" (kind Timeout).
  static Result<Conn> dial(std::string_view address, std::chrono::milliseconds timeout,
                           const DialOptions& options = {});

  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  void setDeadline(Mono::time_point d) { deadline_ = d; }

  // Errors: "write to <a>: <cause>", "write to <a>: i/o timeout" (kind Timeout).
  Status writeAll(std::string_view bytes);
  // Some bytes (a stream read) or one datagram, cut to `cap`; 0 means the peer closed (TCP).
  // Errors: "read from <a>: <cause>", "read from <a>: i/o timeout" (kind Timeout).
  Result<std::size_t> readSome(char* out, std::size_t cap);

  const std::string& address() const { return address_; }
  // The socket, for a library that speaks its own protocol over it (SSH).
  int fd() const { return fd_; }

 private:
  Conn(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  Status wait(short events, const char* op);

  int fd_ = -1;
  std::string address_;
  Mono::time_point deadline_{};
};

}  // namespace mavol::net
