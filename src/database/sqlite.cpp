#include "database/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

namespace mavol::database::sql {

namespace {
Error errorOf(sqlite3* db, int rc) {
  if (db) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}
}  // namespace

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Error Stmt::lastError() const { return Error(sqlite3_errmsg(db_)); }

Status Stmt::bind(int idx, int64_t v) {
  if (sqlite3_bind_int64(st_, idx, v) != SQLITE_OK) return std::unexpected(lastError());
  return {};
}

Status Stmt::bind(int idx, double v) {
  if (sqlite3_bind_double(st_, idx, v) != SQLITE_OK) return std::unexpected(lastError());
  return {};
}

Status Stmt::bind(int idx, std::string_view v) {
  // A non-null pointer even for "" so the value binds as empty text, never NULL.
  const char* p = v.data() ? v.data() : "";
  if (sqlite3_bind_text64(st_, idx, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(lastError());
  return {};
}

Status Stmt::bind(int idx, std::nullptr_t) {
  if (sqlite3_bind_null(st_, idx) != SQLITE_OK) return std::unexpected(lastError());
  return {};
}

Status Stmt::bind(int idx, const std::optional<int64_t>& v) {
  return v ? bind(idx, *v) : bind(idx, nullptr);
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(lastError());
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Stmt::reset() { sqlite3_reset(st_); }

int64_t Stmt::int64(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::optional<int64_t> Stmt::optInt64(int col) const {
  if (isNull(col)) return std::nullopt;
  return int64(col);
}

// ---- Conn ----

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

// The connection, or the error that kept it from opening.
Result<Conn> Conn::openWith(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX: DB serialises every use of the connection itself.
  int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = errorOf(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  Conn c;
  c.db_ = db;
  return c;
}

Result<Conn> Conn::open(const std::string& path) {
  // The file holds password hashes and the activity log: a new one is readable by its owner
  // alone. SQLite gives its journal files the mode of the database file; an existing file keeps
  // its mode.
  if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  return openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Conn> Conn::openImmutable(const std::string& path) {
  // A path in a URI: every byte but the plain ones escaped, so that "?", "#" and "%" in a folder's
  // name stay part of it.
  std::string uri = "file:";
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '.' || ch == '_' || ch == '~') uri += static_cast<char>(ch);
    else uri += fmt::format("%{:02X}", ch);
  }
  return openWith(uri + "?mode=ro&immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

Status Conn::close() {
  if (!db_) return {};
  // Every Stmt is scoped to one call under the DB lock, so none is left to finalize here.
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return std::unexpected(Error(sqlite3_errstr(rc)));
  return {};
}

Error Conn::lastError() const { return errorOf(db_, SQLITE_MISUSE); }

Status Conn::exec(const char* script) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, script, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return std::unexpected(e);
  }
  return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    Error e = lastError();
    if (st) sqlite3_finalize(st);
    return std::unexpected(e);
  }
  return Stmt(db_, st);
}

int64_t Conn::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Conn& conn, const char* mode) {
  if (auto s = conn.exec(mode); !s) return std::unexpected(s.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_ && conn_->isOpen()) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Conn* c = conn_;
  auto s = c->exec("COMMIT");
  // A failed COMMIT may leave the transaction open (SQLITE_BUSY); the destructor rolls it back.
  if (s) conn_ = nullptr;
  return s;
}

}  // namespace mavol::database::sql
