#pragma once
// Failures are values: every fallible operation returns Result<T>.

#include <expected>
#include <string>
#include <utility>

namespace mavol {

// What a caller may compare on; most errors are just a message.
enum class ErrorKind {
  Generic,
  NotFound,     // a single-row getter or a settings key with no row
  RateLimited,
  Timeout,
  Cancelled,
  Closed,       // the handle was closed
  Unsupported,  // the file system refuses the operation (locks, say)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Generic;

  Error() = default;
  Error(std::string msg, ErrorKind k = ErrorKind::Generic) : message(std::move(msg)), kind(k) {}
  Error(const char* msg, ErrorKind k = ErrorKind::Generic) : message(msg), kind(k) {}

  // "context: cause", keeping the cause's kind.
  Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message, kind);
  }
  bool is(ErrorKind k) const { return kind == k; }
  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> shorthand for operations that only succeed or fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// A literal would otherwise match both overloads above through Error's converting constructor.
inline std::unexpected<Error> fail(const char* message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error(message, kind));
}

inline Status ok() { return {}; }

}  // namespace mavol
