// Helpers of the ostrel tests: direct SQLite access to check and prepare
// database files without the library, saved settings, and a "sqlite-traced"
// driver that records the statements it runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/db.h"

namespace ostrel_test {

using RawRow = std::vector<std::optional<std::string>>;

// Runs `sql` (one or more statements) on the SQLite file at `path` with
// libsqlite3 itself and returns the rows of the last statement, every value as
// text (NULL as nullopt). Adds a test failure on any error.
std::vector<RawRow> Raw(const std::string& path, const std::string& sql);

// Names of the tables in the file at `path`, sorted.
std::vector<std::string> Tables(const std::string& path);

// A Db over the SQLite file at `path`.
std::unique_ptr<ostrel::Db> OpenDb(const std::string& path);

// Restores DbDriver and DbDsn when destroyed.
class SettingsGuard {
 public:
  SettingsGuard() : driver_(ostrel::DbDriver), dsn_(ostrel::DbDsn) {}
  ~SettingsGuard() {
    ostrel::DbDriver = driver_;
    ostrel::DbDsn = dsn_;
  }

 private:
  std::string driver_, dsn_;
};

// Registers the driver "sqlite-traced": the "sqlite" driver, recording every
// statement text it runs (see TracedStatements) and writing
// "ostrel-test: pool closed" and a line feed to the standard error stream when
// the pool is closed.
void RegisterTracedDriver();
// The statements run through "sqlite-traced" pools since the last call, in
// order; clears the record.
std::vector<std::string> TakeTracedStatements();

// The log lines (without time stamps) whose level tag is `level`.
std::vector<std::string> WithLevel(const std::vector<std::string>& messages,
                                   const std::string& level);

}  // namespace ostrel_test
