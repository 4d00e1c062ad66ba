#pragma once
// What the DB's source files share: the handle's state and the row readers.

#include <mutex>
#include <type_traits>
#include <utility>

#include "common/time.hpp"
#include "database/db.hpp"
#include "database/sqlite.hpp"

namespace mavol::database {

inline Error closedError() { return Error("database is closed", ErrorKind::Closed); }

struct DB::Impl {
  std::mutex mu;  // serialises every statement and transaction on `conn`
  sql::Conn conn;
  Clock* clock = nullptr;
  std::string valheimPassword;

  int64_t now() const { return unixSeconds(clock->now()); }

  // Runs f(conn) under the lock, or answers "database is closed".
  template <class F>
  auto with(F&& f) -> decltype(f(conn)) {
    std::lock_guard lock(mu);
    if (!conn.isOpen()) return std::unexpected(closedError());
    return f(conn);
  }
};

// Collects every row of a prepared statement through read(stmt) -> T; a failing step ends the
// list with its error.
template <class T, class F>
Result<std::vector<T>> collect(Result<sql::Stmt> st, F read) {
  if (!st) return std::unexpected(st.error());
  std::vector<T> out;
  for (;;) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
    out.push_back(read(*st));
  }
  return out;
}

// Reads the single row of a prepared statement; none: ErrRecordNotFound.
template <class T, class F>
Result<T> single(Result<sql::Stmt> st, F read) {
  if (!st) return std::unexpected(st.error());
  auto r = st->step();
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(ErrRecordNotFound);
  return read(*st);
}

}  // namespace mavol::database
