// ostrel::Db: a thin layer over one pooled SQL database handle. It runs
// statements with positional "?" arguments, shapes query results into plain
// values and logs every failure with the statement that caused it.
//
// Most operations report a failure by logging it and returning an empty
// result; only Exec, ExecAll, Insert, Int64 and NewDb hand an error back.
//
// Every column is read as nullable text (see Rows::Scan): integers as decimal
// digits, reals in the shortest form that reads back as the same double,
// texts and blobs as their bytes, NULL told apart.
//
// Thread safety: a Db may be used from several threads at once (each
// statement takes its own pooled connection); Close must not race with
// statements still running.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"
#include "ostrel/settings.h"
#include "ostrel/sql.h"

namespace ostrel {

// A row as column name -> text (SQL NULL as empty text).
using TextMap = std::map<std::string, std::string>;

struct Int64Result {
  int64_t value = 0;
  bool found = false;
  kivo::Error error;
};

struct StringResult {
  std::string value;
  bool found = false;
};

struct MapInterfaceResult {
  kivo::MapRef value;  // null when not found
  bool found = false;
};

class Db {
 public:
  // Takes ownership of `conn`, which may be null (a handle without a
  // connection: every statement then raises NilConnError, which the guarded
  // operations catch).
  explicit Db(std::unique_ptr<SqlDb> conn) : Conn(std::move(conn)) {}

  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Closes Conn and ignores the outcome; logs Warn "db connet is nil?" when
  // there is no Conn. Statements after Close fail ("sql: database is closed").
  void Close();

  // Runs `sql` and returns the number of rows it changed. On failure logs
  // Error "exec sql fail.", FmtSql(sql, args) and the error, and returns 0
  // with the error. Throws NilConnError when Conn is null.
  kivo::Result<int64_t> Exec(const std::string& sql, const Args& args = {});

  // Runs `statements` in one transaction (see SqlDb::ExecAll): all of them
  // take effect or none does. On failure logs Error "exec sql fail.",
  // FmtSql of the failing statement (or "commit") and the error, and returns
  // the error with `*failed` (when given) set to the failing index. Throws
  // NilConnError when Conn is null.
  kivo::Error ExecAll(const std::vector<Statement>& statements, size_t* failed = nullptr);

  // As Exec, but returns the rowid of the last row the statement inserted
  // (0 when it inserted none).
  kivo::Result<int64_t> Insert(const std::string& sql, const Args& args = {});

  // First column of the first row as an integer. No row: 0, not found, no
  // error. A value whose text is not a decimal integer (NULL, 1.5, "abc")
  // gives 0 with found set. A failed query is logged (Error
  // "QueryInt64 error." and the error), the log flushed, and returned as
  // 0, not found, error. Never throws: an unexpected failure is logged with a
  // stack trace and gives 0, not found, no error.
  Int64Result Int64(const std::string& sql, const Args& args = {});

  // First column of the first row as text (NULL as empty text), found set; no
  // row gives empty text, not found. Failures are logged (and the log
  // flushed) and give empty text, not found. Never throws.
  StringResult String(const std::string& sql, const Args& args = {});

  // With exactly one column: that column of every row. Otherwise the values
  // of the first row in column order. NULL reads as empty text. Failures are
  // logged and give an empty list. Never throws.
  std::vector<std::string> StringArray(const std::string& sql, const Args& args = {});

  // Every row as a value map (see RowToMapInterface). A failed query is
  // logged at Info level and gives an empty list. Throws NilConnError when
  // Conn is null.
  std::vector<kivo::MapRef> List(const std::string& sql, const Args& args = {});

  // Every row as a text map (see RowToMap). Failures are logged and give an
  // empty list. Never throws.
  std::vector<TextMap> ListMap(const std::string& sql, const Args& args = {});

  // The first row as a value map, found set. No row: logs Warn
  // "not match Data?" and the arguments, returns none, not found. Failures are
  // logged and give none, not found. Never throws.
  MapInterfaceResult MapInterface(const std::string& sql, const Args& args = {});

  // The platform handle; owned, closed by Close, may be null.
  std::unique_ptr<SqlDb> Conn;

 private:
  SqlDb& conn();
};

// Raised by a Db whose Conn is null.
class NilConnError : public std::runtime_error {
 public:
  NilConnError() : std::runtime_error("ostrel: Db has no connection (Conn is nil)") {}
};

// A new Db for the driver DbDriver and the data source DbDsn. Opening only
// prepares the pool: the database is opened on the first statement. Fails only
// when no driver of that name is registered: then logs Error
// "数据库连接错误", the error and DbDsn, and returns no handle and the error.
kivo::Result<std::unique_ptr<Db>> NewDb();

// The statement with its arguments written in, for log lines only: each
// argument in turn replaces the first "?" of the text built so far with a
// single quote, its default text form and a single quote (quotes inside are
// not escaped). Extra arguments change nothing; extra "?" stay.
std::string FmtSql(std::string_view sql, const Args& args);

// The current row of `rows` as column name -> text, NULL as empty text; of two
// columns with one name the later wins.
TextMap RowToMap(Rows& rows, const std::vector<std::string>& columns);

// The current row of `rows` as column name -> value: NULL as null; a column
// whose name contains "AsMap" is stored under the name without its last 5
// characters as the JSON object it holds (a nil map when empty or not an
// object); otherwise a name containing "AsList" is stored without its last 6
// characters as the JSON array it holds (a nil list likewise); any other
// column as text. JSON numbers decode as reals.
kivo::MapRef RowToMapInterface(Rows& rows, const std::vector<std::string>& columns);

}  // namespace ostrel
