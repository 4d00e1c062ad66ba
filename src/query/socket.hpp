#pragma once
// Sockets of the probes: dial with a time-out, then every read and write under one deadline.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace mavol::query {

// "host:port" (brackets around an IPv6 host), like the address every probe takes.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

class Conn {
 public:
  enum class Kind { Tcp, Udp };
  using Mono = std::chrono::steady_clock;

  // TCP: connects within the time-out. UDP: a connected socket, so replies from any other
  // address are dropped by the kernel and an ICMP refusal shows up as an error.
  static Result<Conn> dial(Kind kind, std::string_view address, std::chrono::milliseconds timeout);

  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  void setDeadline(Mono::time_point d) { deadline_ = d; }

  Status writeAll(std::string_view bytes);
  // Some bytes (a stream read) or one datagram, cut to `cap`; 0 means the peer closed (TCP).
  Result<std::size_t> readSome(char* out, std::size_t cap);

 private:
  Conn(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  Status wait(short events, const char* op);

  int fd_ = -1;
  std::string address_;
  Mono::time_point deadline_{};
};

}  // namespace mavol::query
