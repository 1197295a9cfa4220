#include "core/db_init.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "ostrel/db.h"
#include "ostrel/db_init.h"
#include "ostrel/fatal.h"
#include "ostrel/settings.h"

namespace kivo::core {
namespace {

// The application's schema versions: 1 the table of opened files, 2 the time
// of each file's last open (milliseconds since the Unix epoch; rows from
// before it have none).
constexpr const char* kQuickCheck = "pragma quick_check";
constexpr const char* kOpenHistoryTable = "create table OpenHistory(File text primary key )";
constexpr const char* kOpenHistoryLastOpen = "alter table OpenHistory add column LastOpen integer";

// Closes the handle on every way out of DbInit, including a stop.
struct CloseOnExit {
  ostrel::Db& db;
  ~CloseOnExit() { db.Close(); }
};

void InitSchema() {
  auto opened = ostrel::NewDb();
  // Only an unknown driver makes NewDb fail (it has logged why); there is no
  // database to set up then, which is as fatal as an unreadable one.
  if (!opened.value) throw ostrel::FatalError("数据库错误！！！");
  ostrel::Db& db = *opened.value;
  CloseOnExit closer{db};

  // A file that cannot be read, or is damaged, is left exactly as it is:
  // nothing is written into it.
  const std::vector<std::string> check = db.StringArray(kQuickCheck);
  if (check.empty()) throw ostrel::FatalError("数据库错误！！！");
  if (check[0] != "ok") throw ostrel::FatalError("数据库文件已损坏: " + check[0]);

  ostrel::DbStep step = ostrel::DbInitFunc(db);
  step(1, {kOpenHistoryTable});
  step(2, {kOpenHistoryLastOpen});

  const ostrel::Int64Result version = db.Int64(ostrel::kDbVersionQuery);
  log::Info("初始化数据库End.DbVersion=", version.value);
}

}  // namespace

void DbInit(const std::function<void(const std::string& message)>& show) {
  log::Info("初始化数据库... dsn=" + ostrel::DbDsn);
  auto stop = [&](const ostrel::FatalError& fault) {
    if (show) {
      log::Flush();
      show("无法打开数据库 " + ostrel::DbDsn + "\n\n" + fault.what() +
           "\n\n文件没有被修改。请检查该文件，或将其移走后重新启动。");
    }
    ostrel::StopProgram(fault);
  };
  try {
    InitSchema();
  } catch (const ostrel::FatalError& fault) {
    stop(fault);
  } catch (const std::exception& e) {
    stop(ostrel::FatalError(e.what()));
  }
}

}  // namespace kivo::core
