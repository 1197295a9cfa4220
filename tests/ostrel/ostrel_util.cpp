/*
 * Reads and prepares SQLite files through the C API, apart from the library under test, and wraps
 * the library's own SQLite pool so tests can see what it ran. Raw walks a statement list and
 * Tables is built on it. TracedDb notes statement texts in a list guarded by one mutex, then
 * forwards the call; TakeTracedStatements empties that list, so a test calls it once beforehand to
 * drop earlier entries.
 */
#include "ostrel/ostrel_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace ostrel_test {

std::vector<RawRow> Raw(const std::string& path, const std::string& sql) {
  std::vector<RawRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db);
    // A failed open normally still yields a handle, which holds the error text and must be closed,
    // so the message is read first.
    sqlite3_close(db);
    return rows;
  }
  const char* rest = sql.c_str();
  while (*rest) {
    sqlite3_stmt* st = nullptr;
    // SQLite compiles one statement and moves rest to the first byte after it, which is how the
    // loop advances.
    if (sqlite3_prepare_v2(db, rest, -1, &st, &rest) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
      break;
    }
    // Trailing blanks or a comment compile to no statement; stopping here keeps the rows of the
    // real statement before them.
    if (!st) break;
    rows.clear();
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      RawRow row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          // The byte count is taken after the text conversion, so it measures the text form and
          // keeps embedded zero bytes.
          row.emplace_back(std::string(p, sqlite3_column_bytes(st, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> Tables(const std::string& path) {
  std::vector<std::string> names;
  for (const RawRow& r :
       Raw(path, "select name from sqlite_master where type='table' order by 1")) {
    names.push_back(r[0].value_or(""));
  }
  return names;
}

std::unique_ptr<ostrel::Db> OpenDb(const std::string& path) {
  auto pool = ostrel::OpenSqlite(path);
  return std::make_unique<ostrel::Db>(std::move(pool.value));
}

namespace {

std::mutex traced_mu;
std::vector<std::string> traced;

void Record(std::string_view sql) {
  std::lock_guard lock(traced_mu);
  traced.emplace_back(sql);
}

class TracedDb final : public ostrel::SqlDb {
 public:
  explicit TracedDb(std::unique_ptr<ostrel::SqlDb> inner) : inner_(std::move(inner)) {}
  kivo::Result<ostrel::ExecOutcome> Exec(std::string_view sql, const ostrel::Args& args) override {
    Record(sql);
    return inner_->Exec(sql, args);
  }
  kivo::Error ExecAll(const std::vector<ostrel::Statement>& statements, size_t* failed) override {
    // Texts are noted before the batch runs, so statements after a failing one are in the record
    // too.
    for (const ostrel::Statement& st : statements) Record(st.sql);
    return inner_->ExecAll(statements, failed);
  }
  kivo::Result<std::unique_ptr<ostrel::Rows>> Query(std::string_view sql,
                                                    const ostrel::Args& args) override {
    Record(sql);
    return inner_->Query(sql, args);
  }
  void Close() override {
    inner_->Close();
    std::fputs("ostrel-test: pool closed\n", stderr);
    std::fflush(stderr);
  }

 private:
  std::unique_ptr<ostrel::SqlDb> inner_;
};

}  // namespace

void RegisterTracedDriver() {
  ostrel::RegisterDriver("sqlite-traced", [](const std::string& dsn) {
    auto inner = ostrel::OpenSqlite(dsn);
    return kivo::Result<std::unique_ptr<ostrel::SqlDb>>{
        std::make_unique<TracedDb>(std::move(inner.value)), {}};
  });
}

std::vector<std::string> TakeTracedStatements() {
  std::lock_guard lock(traced_mu);
  return std::exchange(traced, {});
}

std::vector<std::string> WithLevel(const std::vector<std::string>& messages,
                                   const std::string& level) {
  std::vector<std::string> out;
  const std::string tag = "[" + level + "] ";
  for (const std::string& m : messages) {
    if (m.starts_with(tag)) out.push_back(m);
  }
  return out;
}

}  // namespace ostrel_test
