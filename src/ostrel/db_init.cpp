#include "ostrel/db_init.h"

#include <memory>

#include "common/log.h"
#include "ostrel/fatal.h"

namespace ostrel {
namespace {

bool IsBlank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

}  // namespace

DbStep DbInitFunc(Db& db) {
  db.Exec(kKeyValTable);  // a failure is logged and shows in the next query
  Int64Result stored = db.Int64(kDbVersionQuery);
  if (stored.error) throw FatalError("数据库错误！！！");
  auto current = std::make_shared<int64_t>(stored.found ? stored.value : -1);

  return [&db, current](int64_t version, const std::vector<std::string>& statements) {
    if (*current >= version || statements.empty()) return false;
    std::vector<Statement> batch;
    for (const std::string& sql : statements) {
      if (!IsBlank(sql)) batch.push_back({sql, {}});
    }
    batch.push_back({kVersionWrite, {version}});
    // The step's statements and its version row commit together, so a crash
    // never leaves a step applied without its version (which the next start
    // would run again, failing on the tables it already made).
    size_t failed = 0;
    if (db.ExecAll(batch, &failed)) {
      kivo::log::Error("sql node fail,", version, "; ", statements);
      kivo::log::Flush();
      throw FatalError("exec sql fail.\n" +
                       (failed < batch.size() ? batch[failed].sql : std::string("commit")));
    }
    *current = version;
    return true;
  };
}

}  // namespace ostrel
