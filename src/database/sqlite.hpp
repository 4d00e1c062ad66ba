#pragma once
// A thin RAII layer over the SQLite C API: a connection and prepared statements with bound
// parameters. Errors are returned, never thrown. Not thread-safe by itself: DB serialises use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace mavol::database::sql {

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in SQLite.
  Status bind(int idx, int64_t v);
  Status bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Status bind(int idx, bool v) { return bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Status bind(int idx, double v);
  Status bind(int idx, std::string_view v);
  Status bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Status bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Status bind(int idx, std::nullptr_t);
  Status bind(int idx, const std::optional<int64_t>& v);

  template <class... A>
  Status bindAll(const A&... args) {
    int idx = 0;
    Status st;
    ((st = st ? bind(++idx, args) : st), ...);
    return st;
  }

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Readies the statement to run again; its bindings stay until bound anew.
  void reset();

  int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  bool isNull(int col) const;
  std::optional<int64_t> optInt64(int col) const;

 private:
  Error lastError() const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

class Conn {
 public:
  Conn() = default;
  Conn(Conn&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  // Opens read-write, creating the file when missing.
  static Result<Conn> open(const std::string& path);
  // Opens an existing file to read it as it stands, writing nothing anywhere: the file is opened
  // read-only, takes no locks, and neither its -wal nor its -shm is read, made or mapped (SQLite's
  // immutable URI). What is still only in the -wal is not seen, nor what others change later.
  static Result<Conn> openImmutable(const std::string& path);

  bool isOpen() const { return db_ != nullptr; }
  Status close();

  // Runs a script of statements without parameters (schema, pragmas, BEGIN/COMMIT).
  Status exec(const char* script);
  Result<Stmt> prepare(std::string_view sql);

  template <class... A>
  Result<Stmt> query(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    if (auto b = st->bindAll(args...); !b) return std::unexpected(b.error());
    return st;
  }
  // Prepares, binds and runs one statement.
  template <class... A>
  Status run(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return std::unexpected(st.error());
    return st->run();
  }

  int64_t lastInsertRowId() const;
  int64_t changes() const;

 private:
  static Result<Conn> openWith(const std::string& name, int flags);
  Error lastError() const;
  sqlite3* db_ = nullptr;
};

// Rolls back unless committed.
class Transaction {
 public:
  // mode: "BEGIN" or "BEGIN IMMEDIATE".
  static Result<Transaction> begin(Conn& conn, const char* mode = "BEGIN");
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Conn* c) : conn_(c) {}
  Conn* conn_ = nullptr;
};

}  // namespace mavol::database::sql
