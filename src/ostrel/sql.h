// The platform SQL layer under ostrel::Db: a registry of drivers by name and,
// per opened data source, a pool of connections (SqlDb) that runs statements
// with positional "?" arguments and hands back result sets (Rows) whose
// columns are read as nullable text.
//
// The only registered driver is "sqlite" (libsqlite3): its data source is the
// path of the database file, which is opened, and created when missing, when
// the first statement needs a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/value.h"

namespace ostrel {

// Statement arguments: the n-th value binds to the n-th "?" of the statement.
// Null, booleans (as 1 / 0), integers, reals and texts can be bound; a list or
// a map cannot (the statement then fails before it runs).
using Args = kivo::ValueList;

// One column value read as text; std::nullopt for SQL NULL.
using NullText = std::optional<std::string>;

// What a statement that changes rows reports.
struct ExecOutcome {
  int64_t rows_affected = 0;   // rows changed by the (last) statement
  int64_t last_insert_id = 0;  // rowid of the last row inserted on that connection
};

// An open result set: one prepared statement holding one pooled connection
// until it is closed. The first row has already been fetched when Query
// returns, so a failure of the query's first step is reported by Query.
// Not thread-safe: one thread uses a Rows at a time.
class Rows {
 public:
  virtual ~Rows() = default;  // closes

  // The column names in result order (empty for a statement without columns).
  virtual const std::vector<std::string>& Columns() const = 0;

  // Moves to the next row; true when there is one. The first call moves to
  // the first row. On the end of the rows or a failure returns false; Err()
  // then tells which.
  virtual bool Next() = 0;

  // Reads every column of the current row into `slots` (resized to the
  // number of columns): integers as decimal digits, reals by
  // kivo::FormatReal, text and blobs as their bytes, NULL as std::nullopt.
  // Fails when there is no current row; the slots are then all null.
  virtual kivo::Error Scan(std::vector<NullText>* slots) = 0;

  // The failure that ended the iteration, if any.
  virtual kivo::Error Err() const = 0;

  // Finalises the statement and gives the connection back to its pool.
  // Safe to call more than once.
  virtual void Close() = 0;
};

// One statement and its arguments, for SqlDb::ExecAll.
struct Statement {
  std::string sql;
  Args args;
};

// A pool of connections to one database. Every function may be called from
// several threads at once; connections are opened lazily and kept for reuse.
class SqlDb {
 public:
  virtual ~SqlDb() = default;  // closes every connection that is not in use

  // Runs the statement(s) of `sql`, binding `args` in order across them, and
  // reports the outcome of the last one. Fails on a connection, preparation,
  // binding or execution failure, with the engine's message.
  virtual kivo::Result<ExecOutcome> Exec(std::string_view sql, const Args& args) = 0;

  // Runs `statements` in order on one connection inside one write
  // transaction: either all of them take effect or none does (a crash at any
  // point leaves the database as it was before). On success returns no error.
  // On failure rolls the transaction back, sets `*failed` to the index of the
  // statement that failed (statements.size() when the commit itself failed)
  // and returns the engine's message.
  virtual kivo::Error ExecAll(const std::vector<Statement>& statements, size_t* failed) = 0;

  // Prepares one statement, binds `args`, and fetches its first row. On
  // success the caller owns the result set and must close (or destroy) it.
  virtual kivo::Result<std::unique_ptr<Rows>> Query(std::string_view sql, const Args& args) = 0;

  // Closes the idle connections; connections still in use are closed when
  // their result set closes. Later statements fail with
  // "sql: database is closed". Safe to call more than once.
  virtual void Close() = 0;
};

// Opens a pool for a data source. Must not touch the database itself.
using DriverOpenFunc = std::function<kivo::Result<std::unique_ptr<SqlDb>>(const std::string& dsn)>;

// Registers `open` under `name`, replacing an earlier registration. Any thread.
void RegisterDriver(const std::string& name, DriverOpenFunc open);

// Opens a pool with the driver registered under `driver`. Fails with
// `sql: unknown driver "<driver>"` when there is none. Any thread.
kivo::Result<std::unique_ptr<SqlDb>> OpenSql(const std::string& driver, const std::string& dsn);

// The "sqlite" driver: a pool over the SQLite database file at `dsn`. Never
// fails; a file that cannot be opened or created makes the first statement
// fail with SQLite's message ("unable to open database file").
kivo::Result<std::unique_ptr<SqlDb>> OpenSqlite(const std::string& dsn);

}  // namespace ostrel
