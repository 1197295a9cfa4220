// The "sqlite" driver: a small pool of libsqlite3 connections to one file.
//
// Each connection is used by one thread at a time (it is taken from the pool
// for one statement or one open result set), so connections are opened with
// SQLITE_OPEN_NOMUTEX. A busy timeout lets statements on different
// connections wait for each other's locks instead of failing at once.

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "ostrel/sql.h"

namespace ostrel {
namespace {

// Idle connections kept for reuse; more are opened when all are busy and
// closed again when they come back to a full pool.
constexpr size_t kMaxIdle = 4;
constexpr int kBusyTimeoutMs = 10000;

kivo::Error ErrorOf(sqlite3* conn) { return kivo::Error(sqlite3_errmsg(conn)); }

struct PoolState {
  explicit PoolState(std::string d) : dsn(std::move(d)) {}
  ~PoolState() {
    for (sqlite3* c : idle) sqlite3_close_v2(c);
  }

  kivo::Result<sqlite3*> Acquire() {
    {
      std::lock_guard lock(mu);
      if (closed) return {nullptr, kivo::Error("sql: database is closed")};
      if (!idle.empty()) {
        sqlite3* c = idle.back();
        idle.pop_back();
        return {c, {}};
      }
    }
    sqlite3* c = nullptr;
    const int rc = sqlite3_open_v2(
        dsn.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      kivo::Error err(c ? sqlite3_errmsg(c) : sqlite3_errstr(rc));
      sqlite3_close_v2(c);
      return {nullptr, err};
    }
    sqlite3_busy_timeout(c, kBusyTimeoutMs);
    return {c, {}};
  }

  void Release(sqlite3* c) {
    {
      std::lock_guard lock(mu);
      if (!closed && idle.size() < kMaxIdle) {
        idle.push_back(c);
        return;
      }
    }
    sqlite3_close_v2(c);
  }

  void Close() {
    std::vector<sqlite3*> to_close;
    {
      std::lock_guard lock(mu);
      closed = true;
      to_close.swap(idle);
    }
    for (sqlite3* c : to_close) sqlite3_close_v2(c);
  }

  const std::string dsn;
  std::mutex mu;
  std::vector<sqlite3*> idle;
  bool closed = false;
};

// A connection taken from the pool, given back when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<PoolState> pool, sqlite3* conn) : pool_(std::move(pool)), conn_(conn) {}
  ~Lease() { Reset(); }
  Lease(Lease&& other) noexcept
      : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;

  sqlite3* get() const { return conn_; }
  void Reset() {
    if (conn_) pool_->Release(conn_);
    conn_ = nullptr;
  }

 private:
  std::shared_ptr<PoolState> pool_;
  sqlite3* conn_;
};

// Finalises a statement on every way out.
struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

const char* KindName(const kivo::Value& v) {
  switch (v.kind()) {
    case kivo::Value::Kind::List:
      return "list";
    case kivo::Value::Kind::Map:
      return "map";
    default:
      return "value";
  }
}

kivo::Error ArgCountError(size_t expected, size_t got) {
  return kivo::Error("sql: expected " + std::to_string(expected) + " arguments, got " +
                     std::to_string(got));
}

// Binds args[first, first + count) to parameters 1..count of `st`.
kivo::Error Bind(sqlite3* conn, sqlite3_stmt* st, const Args& args, size_t first, int count) {
  for (int i = 0; i < count; ++i) {
    const kivo::Value& v = args[first + i];
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case kivo::Value::Kind::Null:
        rc = sqlite3_bind_null(st, i + 1);
        break;
      case kivo::Value::Kind::Bool:
        rc = sqlite3_bind_int64(st, i + 1, *v.as_bool() ? 1 : 0);
        break;
      case kivo::Value::Kind::Int:
        rc = sqlite3_bind_int64(st, i + 1, *v.as_int());
        break;
      case kivo::Value::Kind::Real:
        rc = sqlite3_bind_double(st, i + 1, *v.as_real());
        break;
      case kivo::Value::Kind::Text: {
        const std::string& s = *v.as_text();
        rc = sqlite3_bind_text64(st, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case kivo::Value::Kind::List:
      case kivo::Value::Kind::Map:
        return kivo::Error("sql: converting argument $" + std::to_string(first + i + 1) +
                           " type: unsupported type " + KindName(v));
    }
    if (rc != SQLITE_OK) return ErrorOf(conn);
  }
  return {};
}

// Prepares the first statement of `sql`; `*rest` receives the text after it.
// A null statement (no error) means `sql` holds only blanks or comments.
kivo::Result<StmtPtr> Prepare(sqlite3* conn, std::string_view sql, std::string_view* rest) {
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  StmtPtr stmt(st);
  if (rc != SQLITE_OK) return {nullptr, ErrorOf(conn)};
  if (rest) *rest = tail ? sql.substr(tail - sql.data()) : std::string_view();
  return {std::move(stmt), {}};
}

// True when `rest` holds no further statement (only blanks and semicolons).
bool IsBlankTail(std::string_view rest) {
  return rest.find_first_not_of(" \t\n\v\f\r;") == std::string_view::npos;
}

class SqliteRows final : public Rows {
 public:
  SqliteRows(Lease&& lease, StmtPtr&& stmt, bool has_first_row)
      : lease_(std::move(lease)),
        stmt_(std::move(stmt)),
        state_(has_first_row ? State::kFirstPending : State::kEnded) {
    const int n = sqlite3_column_count(stmt_.get());
    columns_.reserve(n);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_.get(), i);
      columns_.emplace_back(name ? name : "");
    }
    if (state_ == State::kEnded) Close();
  }
  ~SqliteRows() override { Close(); }

  const std::vector<std::string>& Columns() const override { return columns_; }

  bool Next() override {
    switch (state_) {
      case State::kFirstPending:
        state_ = State::kOnRow;
        return true;
      case State::kEnded:
        return false;
      case State::kOnRow:
        break;
    }
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) err_ = ErrorOf(lease_.get());
    Close();
    return false;
  }

  kivo::Error Scan(std::vector<NullText>* slots) override {
    const int n = static_cast<int>(columns_.size());
    slots->assign(n, std::nullopt);
    if (state_ != State::kOnRow) return kivo::Error("sql: Scan called without calling Next");
    sqlite3_stmt* st = stmt_.get();
    for (int i = 0; i < n; ++i) {
      NullText& slot = (*slots)[i];
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
          break;
        case SQLITE_INTEGER: {
          char buf[24];
          auto res = std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(st, i));
          slot.emplace(buf, res.ptr);
          break;
        }
        case SQLITE_FLOAT:
          slot.emplace(kivo::FormatReal(sqlite3_column_double(st, i)));
          break;
        case SQLITE_BLOB: {
          const void* p = sqlite3_column_blob(st, i);
          const int len = sqlite3_column_bytes(st, i);
          slot.emplace(static_cast<const char*>(p), p ? len : 0);
          break;
        }
        default: {  // SQLITE_TEXT
          const unsigned char* p = sqlite3_column_text(st, i);
          const int len = sqlite3_column_bytes(st, i);
          slot.emplace(reinterpret_cast<const char*>(p), p ? len : 0);
          break;
        }
      }
    }
    return {};
  }

  kivo::Error Err() const override { return err_; }

  void Close() override {
    state_ = State::kEnded;
    stmt_.reset();
    lease_.Reset();
  }

 private:
  enum class State { kFirstPending, kOnRow, kEnded };

  // Declared first so the statement is finalised before the connection goes back.
  Lease lease_;
  StmtPtr stmt_;
  State state_;
  std::vector<std::string> columns_;
  kivo::Error err_;
};

// Runs the statement(s) of `sql` on `c`, binding `args` in order across
// them; the outcome of the last one.
kivo::Result<ExecOutcome> ExecOn(sqlite3* c, std::string_view sql, const Args& args) {
  // A statement that inserts nothing reports 0, not a rowid left behind on
  // this pooled connection by an earlier statement.
  sqlite3_set_last_insert_rowid(c, 0);
  ExecOutcome out;
  size_t used = 0;
  std::string_view rest = sql;
  for (;;) {
    auto prepared = Prepare(c, rest, &rest);
    if (prepared.error) return {{}, prepared.error};
    sqlite3_stmt* st = prepared.value.get();
    if (!st) break;
    const int count = sqlite3_bind_parameter_count(st);
    if (used + count > args.size() || (IsBlankTail(rest) && used + count != args.size())) {
      return {{}, ArgCountError(used + count, args.size())};
    }
    if (kivo::Error err = Bind(c, st, args, used, count)) return {{}, err};
    used += count;
    const int64_t total_before = sqlite3_total_changes64(c);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return {{}, ErrorOf(c)};
    // sqlite3_changes64 keeps the count of the last row-changing statement,
    // so a statement that changed nothing (DDL, a select) reports 0.
    out.rows_affected = sqlite3_total_changes64(c) == total_before ? 0 : sqlite3_changes64(c);
    out.last_insert_id = sqlite3_last_insert_rowid(c);
  }
  if (used != args.size()) return {{}, ArgCountError(used, args.size())};
  return {out, {}};
}

class SqlitePool final : public SqlDb {
 public:
  explicit SqlitePool(const std::string& dsn) : state_(std::make_shared<PoolState>(dsn)) {}
  ~SqlitePool() override { state_->Close(); }

  kivo::Result<ExecOutcome> Exec(std::string_view sql, const Args& args) override {
    auto conn = state_->Acquire();
    if (conn.error) return {{}, conn.error};
    Lease lease(state_, conn.value);
    return ExecOn(lease.get(), sql, args);
  }

  kivo::Error ExecAll(const std::vector<Statement>& statements, size_t* failed) override {
    *failed = 0;
    auto conn = state_->Acquire();
    if (conn.error) return conn.error;
    Lease lease(state_, conn.value);
    sqlite3* c = lease.get();
    if (sqlite3_exec(c, "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return ErrorOf(c);
    }
    for (size_t i = 0; i < statements.size(); ++i) {
      auto r = ExecOn(c, statements[i].sql, statements[i].args);
      if (r.error) {
        *failed = i;
        sqlite3_exec(c, "rollback", nullptr, nullptr, nullptr);
        return r.error;
      }
    }
    if (sqlite3_exec(c, "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
      kivo::Error err = ErrorOf(c);
      *failed = statements.size();
      sqlite3_exec(c, "rollback", nullptr, nullptr, nullptr);
      return err;
    }
    return {};
  }

  kivo::Result<std::unique_ptr<Rows>> Query(std::string_view sql, const Args& args) override {
    auto conn = state_->Acquire();
    if (conn.error) return {nullptr, conn.error};
    Lease lease(state_, conn.value);
    sqlite3* c = lease.get();
    std::string_view rest;
    auto prepared = Prepare(c, sql, &rest);
    if (prepared.error) return {nullptr, prepared.error};
    if (!prepared.value) return {nullptr, kivo::Error("sql: query holds no statement")};
    if (!rest.empty()) {
      // Only blanks and comments may follow the statement.
      auto next = Prepare(c, rest, nullptr);
      if (next.error || next.value) {
        return {nullptr, kivo::Error("sql: query holds more than one statement")};
      }
    }
    sqlite3_stmt* st = prepared.value.get();
    const int count = sqlite3_bind_parameter_count(st);
    if (static_cast<size_t>(count) != args.size()) {
      return {nullptr, ArgCountError(count, args.size())};
    }
    if (kivo::Error err = Bind(c, st, args, 0, count)) return {nullptr, err};
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return {nullptr, ErrorOf(c)};
    // The rows take over the connection and give it back when they close.
    return {
        std::make_unique<SqliteRows>(std::move(lease), std::move(prepared.value), rc == SQLITE_ROW),
        {}};
  }

  void Close() override { state_->Close(); }

 private:
  std::shared_ptr<PoolState> state_;
};

}  // namespace

kivo::Result<std::unique_ptr<SqlDb>> OpenSqlite(const std::string& dsn) {
  return {std::make_unique<SqlitePool>(dsn), {}};
}

}  // namespace ostrel
