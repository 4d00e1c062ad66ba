/*
 * Gives database tests two views of one SQLite file: the store under test, and a plain connection
 * that can seed rows or read back what the store wrote. The fixture makes a new folder per test
 * and opens the store only when a test first asks for it, so a test can still choose open options
 * or prepare the file. The store reads its time from the fixture's fake clock, unless the options
 * bring their own, so stored times are exact and move only when a test advances the clock.
 * Teardown drops the handle before the folder.
 */
#pragma once
// A database file in a fresh temporary folder, a fixed clock, and raw SQLite access for
// building old files and inspecting what the store wrote.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "support/fake_clock.hpp"

namespace mavol::database::testing {

// Direct SQLite access, bypassing DB.
class Raw {
 public:
  explicit Raw(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~Raw() { sqlite3_close(db_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  void exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (msg ? msg : "?");
      sqlite3_free(msg);
    }
  }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    // A query that does not prepare fails the test and gives an empty list.
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.push_back(sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : std::string(t ? t : ""));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }

  // The whole content of every table, for before/after comparisons.
  std::string dump() {
    std::string out;
    for (auto& t : rows("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name")) {
      out += "[" + t[0] + "]\n";
      // Sorting tables by name and rows by rowid makes two dumps of equal content compare equal.
      // It needs tables that have a rowid.
      for (auto& r : rows("SELECT * FROM \"" + t[0] + "\" ORDER BY rowid")) {
        for (auto& c : r) out += c + "|";
        out += "\n";
      }
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class DbTest : public ::testing::Test {
 protected:
  DbTest() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavol-db-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    path_ = dir_ + "/mavol.db";
  }
  ~DbTest() override {
    db_.reset();
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<DB> open(OpenOptions o = {}) {
    if (!o.clock) o.clock = &clock_;
    auto r = DB::Open(path_, o);
    if (!r) {
      ADD_FAILURE() << "Open: " << r.error().message;
      return nullptr;
    }
    return *r;
  }
  // The test's handle, opened on first use.
  DB& db() {
    if (!db_) db_ = open();
    return *db_;
  }
  void reopen(OpenOptions o = {}) {
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
    db_ = open(o);
    ASSERT_TRUE(db_);
  }
  void closeDb() {
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
    db_.reset();
  }

  int64_t now() { return unixSeconds(clock_.now()); }

  std::string dir_;
  std::string path_;
  mavol::testing::FakeClock clock_;
  std::shared_ptr<DB> db_;
};

}  // namespace mavol::database::testing
